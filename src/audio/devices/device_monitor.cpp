/*
 * Watches the microphone and system audio device in use and sends `DeviceEvent`s when they vanish
 * or return and when the defaults change. Starting the monitor picks one of two loops. With a
 * catalog, `observer_loop` feeds snapshots to `ObserverCore`, which judges absence by elapsed
 * time; without one, `legacy_loop` lists device names at intervals and `MonitorCore` counts missed
 * checks, with PulseAudio events prompting extra ones. Each loop owns its core alone. Callers
 * reach a running loop through `Shared`: atomic flags, a mutex-guarded mailbox for device swaps,
 * and a channel that carries the events out.
 */
#include "audio/devices/device_monitor.h"

#include <algorithm>
#include <cctype>

#include "audio/devices/pulse_connection.h"
#include "config/feature_flags.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::devices {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::devices::monitor";
// Both loops and `stop_monitoring` sleep in steps of this length, so it sets how quickly a waiting
// loop notices a stop request, a wake-up or a deadline.
constexpr std::chrono::milliseconds TICK{20};

// Whole seconds are written as seconds, the rest as milliseconds: 5000 gives "5s", 1500 gives
// "1500ms", 0 gives "0s".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

DeviceType kind_of(DeviceMonitorType type) {
  return type == DeviceMonitorType::Microphone ? DeviceType::Input : DeviceType::Output;
}

}  // namespace

std::string_view debug_name(DeviceMonitorType type) {
  return type == DeviceMonitorType::Microphone ? "Microphone" : "SystemAudio";
}

std::string_view debug_name(DefaultRole role) {
  return role == DefaultRole::CommunicationsInput ? "CommunicationsInput" : "CommunicationsOutput";
}

// A guess from the name, ignoring case: "AirPods Pro" matches through "airpods". The legacy poll
// depends on it because its listing holds names alone; `ObserverCore` goes by the catalog's
// transport instead.
bool MonitoredDevice::name_looks_bluetooth(std::string_view name) {
  std::string lower(name);
  // The `unsigned char` parameter matters: `std::tolower` is undefined for negative values, which
  // the bytes of non-ASCII names become where `char` is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("airpods") != std::string::npos || lower.find("bluetooth") != std::string::npos ||
         lower.find("wireless") != std::string::npos;
}

MonitoredDevice MonitoredDevice::make(std::string name, DeviceMonitorType type) {
  // Has to run before `name` is moved into the result.
  bool bluetooth = name_looks_bluetooth(name);
  return {std::move(name), 0, type, bluetooth};
}

// ---- Catalog observer ---------------------------------------------------------------------------------------

ObserverCore::ObserverCore(const std::vector<MonitoredDevice>& devices, const CatalogSnapshot& start)
    : defaults_(start.default_ids()), generation_(start.generation) {
  // Devices start without a uid, so the first `step` looks them up by name. The generation and
  // defaults of `start` are the baseline: a first `step` on that same generation sends no list or
  // default event.
  for (const auto& d : devices) devices_.push_back({d.name, std::nullopt, std::nullopt, d.type, false, false});
}

// A notice may name a microphone, a system device or both; a device whose type it leaves out keeps
// its state.
void ObserverCore::apply_mailbox(const SwapNotice& notice) {
  for (auto& d : devices_) {
    const std::string* next = nullptr;
    if (d.type == DeviceMonitorType::Microphone && notice.microphone) next = &*notice.microphone;
    if (d.type == DeviceMonitorType::SystemAudio && notice.system) next = &*notice.system;
    if (!next) continue;
    CZ_INFO("[DEVICE_MONITOR] Updated tracked device: '{}' → '{}' (hot-swap)", util::redact_device(d.name),
            util::redact_device(*next));
    // Drops what was learnt about the old device: the uid, so the new name is resolved afresh, and
    // the missing time, so an absence of the old device does not count against the new one.
    d = Observed{*next, std::nullopt, std::nullopt, d.type, false, false};
  }
}

// Compares a snapshot with the remembered state and returns the events in a fixed order: list
// change, defaults, reconnections, disconnections. It also has work to do when the generation is
// unchanged, because a grace period can run out without any change in the catalog.
std::vector<DeviceEvent> ObserverCore::step(const CatalogSnapshot& snapshot, MonitorInstant now) {
  std::vector<DeviceEvent> list_and_defaults, reconnections, disconnections;
  // Leaves before any state is touched, so no device starts to count as missing on a generation 0
  // snapshot.
  if (snapshot.generation == 0) return {};
  if (snapshot.generation != generation_) {
    generation_ = snapshot.generation;
    list_and_defaults.push_back(DeviceEvent::list_changed());
    auto ids = snapshot.default_ids();
    // Runs parallel to `default_ids()`: 0 is input, 1 output, 2 communications input, 3
    // communications output.
    static constexpr DeviceType kinds[] = {DeviceType::Input, DeviceType::Output, DeviceType::Input,
                                           DeviceType::Output};
    for (std::size_t role = 0; role < ids.size(); ++role) {
      // A role without a default sends nothing, but the gap is remembered below: a default that
      // goes from A to none and back to a living A is announced again.
      if (!ids[role] || ids[role] == defaults_[role]) continue;
      const auto* entry = snapshot.alive_entry(*ids[role], kinds[role]);
      if (!entry) continue;
      bool communications = role >= 2;
      CZ_INFO("[DEVICE_MONITOR] Default {} (communications: {}) is now '{}'", device_type_name(kinds[role]),
              communications, util::redact_device(entry->name));
      DeviceEvent event;
      if (communications) {
        event.kind = DeviceEvent::Kind::DefaultRoleChanged;
        event.role = role == 2 ? DefaultRole::CommunicationsInput : DefaultRole::CommunicationsOutput;
      } else {
        event.kind = role == 0 ? DeviceEvent::Kind::DefaultInputDeviceChanged
                               : DeviceEvent::Kind::DefaultOutputDeviceChanged;
      }
      event.device_name = entry->name;
      list_and_defaults.push_back(std::move(event));
    }
    defaults_ = ids;
  }
  for (auto& d : devices_) {
    auto kind = kind_of(d.type);
    std::optional<std::string> key = d.uid;
    // Looked up by name until the device is first seen, then by uid, so another device with the
    // same name does not take its place.
    if (!key) {
      if (auto resolved = snapshot.resolve(d.name, kind)) key = resolved->first;
    }
    const CatalogEntry* entry = key ? snapshot.alive_entry(*key, kind) : nullptr;
    if (!entry) {
      // Set on the first miss alone, so the grace period counts from there however many steps
      // follow. `bluetooth` keeps its value from the last sighting and later picks the grace
      // period.
      if (!d.missing_since) d.missing_since = now;
      continue;
    }
    d.uid = entry->uid;
    d.bluetooth = entry->transport == Transport::Bluetooth || entry->transport == Transport::BluetoothLe;
    d.reported = false;
    // An absence shorter than the grace period also ends in this event, so a listener can receive
    // a reconnection without a disconnection before it.
    if (std::exchange(d.missing_since, std::nullopt)) {
      CZ_INFO("[DEVICE_MONITOR] Device '{}' is back in the catalog", util::redact_device(d.name));
      reconnections.push_back(DeviceEvent::reconnected(d.name, d.type));
    }
  }
  for (auto& d : devices_) {
    if (!d.missing_since || d.reported) continue;
    auto grace = d.bluetooth ? GRACE_BLUETOOTH : GRACE;
    // `next_deadline` computes the same sum and `observer_loop` wakes at `>=`, so the exact
    // deadline must count as expired here. Otherwise the loop would repeat `step` without sleeping
    // until the clock moved on.
    if (now < *d.missing_since + grace) continue;
    // Limits an absence to one event; a sighting or a swap clears the flag again.
    d.reported = true;
    CZ_WARN("Device '{}' ({}) disconnected!", util::redact_device(d.name), debug_name(d.type));
    disconnections.push_back(DeviceEvent::disconnected(d.name, d.type));
  }
  auto out = std::move(list_and_defaults);
  out.insert(out.end(), reconnections.begin(), reconnections.end());
  out.insert(out.end(), disconnections.begin(), disconnections.end());
  return out;
}

std::optional<MonitorInstant> ObserverCore::next_deadline() const {
  std::optional<MonitorInstant> earliest;
  for (const auto& d : devices_) {
    // Devices already reported are left out: their deadline has passed and would end the wait in
    // `observer_loop` at once, again and again.
    if (!d.missing_since || d.reported) continue;
    auto at = *d.missing_since + (d.bluetooth ? GRACE_BLUETOOTH : GRACE);
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

// ---- Legacy poll --------------------------------------------------------------------------------------------

void MonitorCore::apply_mailbox(const SwapNotice& notice) {
  for (auto& d : devices_) {
    if (d.type == DeviceMonitorType::Microphone) {
      if (!notice.microphone) continue;
      CZ_INFO("[DEVICE_MONITOR] Updated tracked mic: '{}' → '{}' (hot-swap)", util::redact_device(d.name),
              util::redact_device(*notice.microphone));
      // `make` also sets `missing_checks` back to 0 and guesses Bluetooth from the new name, which
      // decides the threshold in `observe`.
      d = MonitoredDevice::make(*notice.microphone, d.type);
    } else if (notice.system) {
      CZ_INFO("[DEVICE_MONITOR] Updated tracked system audio: '{}' → '{}' (hot-swap)", util::redact_device(d.name),
              util::redact_device(*notice.system));
      d = MonitoredDevice::make(*notice.system, d.type);
    }
  }
}

std::vector<DeviceEvent> MonitorCore::observe(const std::vector<std::string>& names) {
  std::vector<DeviceEvent> out;
  // Compares counts, not names: one device replaced by another between two checks leaves the size
  // equal and sends no list event.
  if (names.size() != last_count_) {
    CZ_DEBUG("Device list changed: {} -> {} devices", last_count_, names.size());
    out.push_back(DeviceEvent::list_changed());
    last_count_ = names.size();
  }
  for (auto& d : devices_) {
    bool present = std::find(names.begin(), names.end(), d.name) != names.end();
    if (present) {
      if (d.missing_checks > 0) {
        CZ_INFO("Device '{}' reconnected after {} missing checks", util::redact_device(d.name), d.missing_checks);
        out.push_back(DeviceEvent::reconnected(d.name, d.type));
        d.missing_checks = 0;
      }
      continue;
    }
    ++d.missing_checks;
    std::uint32_t threshold = d.looks_bluetooth ? 3 : 2;
    CZ_DEBUG("Device '{}' missing for {} checks (threshold: {})", util::redact_device(d.name), d.missing_checks,
             threshold);
    // Equality keeps this to one event per absence: with a threshold of 2, misses 1, 2, 3 report
    // at 2 and stay silent at 3. The count itself goes on, so the return is still noticed.
    if (d.missing_checks == threshold) {
      CZ_WARN("Device '{}' ({}) disconnected!", util::redact_device(d.name), debug_name(d.type));
      out.push_back(DeviceEvent::disconnected(d.name, d.type));
    }
  }
  return out;
}

// Stays true after a disconnection was reported, until the device returns or is swapped;
// `legacy_loop` keeps to `legacy_fast` for that long.
bool MonitorCore::any_missing() const {
  return std::any_of(devices_.begin(), devices_.end(), [](const MonitoredDevice& d) { return d.missing_checks > 0; });
}

// ---- The platform source ------------------------------------------------------------------------------------

namespace {

// Watches the server for the legacy loop: any sink or source change wakes it; a change of the default source or
// sink is also reported with the new default's name.
class PulseWatch {
 public:
  struct State {
    std::function<void()> wake;
    std::function<void(DeviceEvent)> event;
    std::string default_source, default_sink;
    std::string pending_source, pending_sink;
  };

  // Returns null when no connection can be made; `legacy_loop` then carries on with its timed
  // checks alone.
  static std::shared_ptr<PulseWatch> start(std::function<void()> wake, std::function<void(DeviceEvent)> event) {
    auto connection = pulse::Connection::connect("Corvane Zyle device monitor");
    if (!connection) {
      CZ_ERROR("Failed to register the PulseAudio device listener: {}", connection.error());
      return nullptr;
    }
    auto watch = std::shared_ptr<PulseWatch>(new PulseWatch());
    watch->state_ = std::make_unique<State>();
    watch->state_->wake = std::move(wake);
    watch->state_->event = std::move(event);
    // These defaults are the baseline for `on_server`. If the inventory cannot be read they stay
    // empty, and the first server event announces the current defaults as changes.
    if (auto inventory = pulse::read_inventory(**connection)) {
      watch->state_->default_source = inventory->default_source;
      watch->state_->default_sink = inventory->default_sink;
    }
    watch->connection_ = std::move(*connection);
    pulse::Connection::Lock lock(*watch->connection_);
    pa_context* c = watch->connection_->context();
    pa_context_set_subscribe_callback(c, &PulseWatch::on_event, watch->state_.get());
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SERVER);
    // Gives up our reference to the operation without cancelling it; the request still completes.
    // The same holds for the queries in the callbacks below.
    if (auto* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
    CZ_INFO("Registered the PulseAudio device listener");
    return watch;
  }

  ~PulseWatch() {
    if (!connection_) return;
    {
      // Clearing the callback first keeps further events away from `state_`. The lock sits in its
      // own scope because it refers to the connection, which the reset after it may destroy.
      pulse::Connection::Lock lock(*connection_);
      pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
      pa_context_disconnect(connection_->context());
    }
    connection_.reset();
    CZ_INFO("PulseAudio device listener removed");
  }

 private:
  PulseWatch() = default;

  static void on_event(pa_context* c, pa_subscription_event_type_t type, uint32_t, void* self) {
    auto* s = static_cast<State*>(self);
    // Sink and source events just wake the loop, which lists the devices anew. A server event does
    // not carry the names of the defaults, so they are queried.
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) {
      CZ_DEBUG("PulseAudio device list changed — waking monitor loop");
      s->wake();
      return;
    }
    if (auto* op = pa_context_get_server_info(c, &PulseWatch::on_server, s)) pa_operation_unref(op);
  }

  static void on_server(pa_context* c, const pa_server_info* info, void* self) {
    auto* s = static_cast<State*>(self);
    if (!info) return;
    std::string source = info->default_source_name ? info->default_source_name : "";
    std::string sink = info->default_sink_name ? info->default_sink_name : "";
    // An empty name is ignored and the old default kept. Storing the new name before the lookup
    // answers keeps a second server event from asking for the same device again.
    if (source != s->default_source && !source.empty()) {
      s->default_source = source;
      if (auto* op = pa_context_get_source_info_by_name(c, source.c_str(), &PulseWatch::on_source, s)) {
        pa_operation_unref(op);
      }
    }
    if (sink != s->default_sink && !sink.empty()) {
      s->default_sink = sink;
      if (auto* op = pa_context_get_sink_info_by_name(c, sink.c_str(), &PulseWatch::on_sink, s)) {
        pa_operation_unref(op);
      }
    }
  }

  static void announce(State* s, DeviceEvent::Kind kind, const char* description) {
    DeviceEvent event;
    event.kind = kind;
    event.device_name = description && *description ? description : "Unknown";
    CZ_INFO("[DEVICE_MONITOR] Default {} device changed to: '{}'",
            kind == DeviceEvent::Kind::DefaultInputDeviceChanged ? "input" : "output",
            util::redact_device(event.device_name));
    // Sent before the wake-up, so the default change is in the channel ahead of what the prompted
    // check reports.
    s->event(std::move(event));
    s->wake();
  }
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* self) {
    // PulseAudio passes the entry with `eol` 0, then calls once more with a positive value to mark
    // the end; a negative value means the query failed. `info` can be used in the first case
    // alone.
    if (eol == 0 && info) announce(static_cast<State*>(self), DeviceEvent::Kind::DefaultInputDeviceChanged,
                                   info->description);
  }
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    if (eol == 0 && info) announce(static_cast<State*>(self), DeviceEvent::Kind::DefaultOutputDeviceChanged,
                                   info->description);
  }

  std::unique_ptr<State> state_;  // outlives the connection, whose end cancels what still points at it
  std::shared_ptr<pulse::Connection> connection_;
};

class PlatformMonitorSource final : public MonitorSource {
 public:
  util::Result<std::vector<std::string>> names() override {
    auto listed = list_audio_devices_blocking();
    if (!listed) return util::fail(listed.error());
    std::vector<std::string> out;
    for (const auto& d : *listed) out.push_back(d.name);
    return out;
  }

  std::shared_ptr<Catalog> catalog() override {
    auto flags = config::feature_flags::load();
    auto word = flags.effective.get_word(config::feature_flags::FlagName::DeviceObserver);
    // An unset flag counts as "observer"; any other word yields no catalog and so selects the
    // legacy poll.
    if (word.empty()) word = "observer";
    auto catalog = word == "observer" ? process_catalog_impl() : nullptr;
    CZ_INFO("[DEVICE_MONITOR] device_observer={} catalog={}", word, catalog ? "on" : "off (legacy poll)");
    return catalog;
  }

  std::shared_ptr<void> watch(std::function<void()> wake, std::function<void(DeviceEvent)> event) override {
    return PulseWatch::start(std::move(wake), std::move(event));
  }
};

}  // namespace

std::shared_ptr<MonitorSource> platform_monitor_source() { return std::make_shared<PlatformMonitorSource>(); }

// ---- The monitor --------------------------------------------------------------------------------------------

struct AudioDeviceMonitor::Shared {
  // A plain pointer without ownership: the runtime has to outlive a legacy loop, which calls it
  // for each listing.
  shell::Runtime* runtime = nullptr;
  std::shared_ptr<MonitorSource> source;
  MonitorTimings timings;
  std::shared_ptr<shell::Channel<DeviceEvent>> channel = std::make_shared<shell::Channel<DeviceEvent>>();
  std::atomic<bool> stop{false};
  std::atomic<bool> wake{false};
  // `running` is the caller's side, set on start and cleared by `stop_monitoring`; `done` is the
  // loop's side, set when its coroutine ends.
  std::atomic<bool> running{false};
  std::atomic<bool> done{false};
  std::mutex mailbox_mutex;
  std::optional<SwapNotice> mailbox;

  MonitorInstant now() const { return timings.now ? timings.now() : std::chrono::steady_clock::now(); }
  // Reads and empties the mailbox under one lock, so a notice is applied once and one posted just
  // afterwards waits for the next pass.
  std::optional<SwapNotice> take_mailbox() {
    std::lock_guard lock(mailbox_mutex);
    return std::exchange(mailbox, std::nullopt);
  }
  void send(const std::vector<DeviceEvent>& events) {
    for (const auto& e : events) channel->send(e);  // a closed channel drops them
  }
};

namespace {

// Sets `done` however a loop ends, by `co_return` or by an exception, so `stop_monitoring` need
// not wait out its limit. The reference holds because the coroutine's parameter `s` is destroyed
// after its locals.
struct DoneMark {
  std::atomic<bool>& done;
  ~DoneMark() { done.store(true); }
};

}  // namespace

static shell::Task<void> observer_loop(std::shared_ptr<AudioDeviceMonitor::Shared> s, ObserverCore core,
                                       std::shared_ptr<Catalog> catalog) {
  DoneMark mark{s->done};
  for (;;) {
    // Applied before `step`, so a device that was swapped away is not reported as disconnected in
    // this pass. A notice does not end the wait below by itself.
    if (auto notice = s->take_mailbox()) core.apply_mailbox(*notice);
    auto snapshot = catalog->snapshot();
    s->send(core.step(*snapshot, s->now()));
    // Taken from the snapshot, not read afresh from the catalog: a change published while `step`
    // ran then ends the wait at once.
    const auto seen = snapshot->generation;
    for (;;) {
      if (s->stop.load()) {
        CZ_INFO("Device monitor received stop signal");
        co_return;
      }
      if (catalog->generation() != seen) break;
      if (auto deadline = core.next_deadline(); deadline && s->now() >= *deadline) break;
      co_await shell::sleep_for(TICK);
    }
  }
}

static shell::Task<void> legacy_loop(std::shared_ptr<AudioDeviceMonitor::Shared> s, MonitorCore core) {
  DoneMark mark{s->done};
  // Must be held for the whole loop, since destroying the PulseAudio watch removes its listener.
  auto watch = s->source->watch([s] { s->wake.store(true); }, [s](DeviceEvent e) { s->channel->send(std::move(e)); });
  auto interval = s->timings.legacy_fast;
  auto next = s->now() + interval;
  for (;;) {
    for (;;) {
      if (s->stop.load()) {
        CZ_INFO("Device monitor received stop signal");
        co_return;
      }
      // Cleared before the listing starts, so an event that arrives during the listing causes
      // another check. Several events before a check merge into one.
      if (s->wake.exchange(false)) {
        CZ_DEBUG("Device monitor woken by a PulseAudio event — checking devices immediately");
        break;
      }
      if (s->now() >= next) break;
      co_await shell::sleep_for(TICK);
    }
    // The blocking call owns the source through its own pointer, so the source stays alive until
    // the listing returns.
    auto source = s->source;
    auto listing = [source] { return source->names(); };
    util::Result<std::vector<std::string>> names = co_await s->runtime->spawn_blocking(std::move(listing));
    // Leads back to the stop test above, which ends the loop without sending the result.
    if (s->stop.load()) continue;
    // A failed listing is not treated as an empty one: no missed check is counted, and a waiting
    // notice stays in the mailbox.
    if (!names) {
      CZ_ERROR("Failed to list audio devices: {}", names.error());
      next = s->now() + interval;
      continue;
    }
    // Read after the listing, so a swap made while it ran is in place before the names are
    // compared.
    if (auto notice = s->take_mailbox()) core.apply_mailbox(*notice);
    s->send(core.observe(*names));
    auto wanted = core.any_missing() ? s->timings.legacy_fast : s->timings.legacy_slow;
    if (wanted != interval) {
      CZ_DEBUG("Adjusting monitor interval to {}", duration_text(wanted));
      interval = wanted;
    }
    next = s->now() + interval;
  }
}

AudioDeviceMonitor::AudioDeviceMonitor(shell::Runtime& runtime, std::shared_ptr<MonitorSource> source,
                                       MonitorTimings timings)
    : runtime_(runtime), shared_(std::make_shared<Shared>()) {
  shared_->runtime = &runtime;
  shared_->source = source ? std::move(source) : platform_monitor_source();
  shared_->timings = std::move(timings);
  receiver_ = shared_->channel;
}

// Asks the loop to stop but does not wait for it; the loop keeps `Shared` alive through its own
// pointer.
AudioDeviceMonitor::~AudioDeviceMonitor() { shared_->stop.store(true); }

util::Status AudioDeviceMonitor::start_monitoring(std::shared_ptr<const AudioDevice> microphone,
                                                  std::shared_ptr<const AudioDevice> system) {
  // A start while running reports success but ignores the devices passed in.
  if (shared_->running.load()) {
    CZ_WARN("Device monitor already running");
    return util::ok();
  }
  std::vector<MonitoredDevice> devices;
  if (microphone) {
    devices.push_back(MonitoredDevice::make(microphone->name, DeviceMonitorType::Microphone));
    CZ_INFO("Monitoring microphone: '{}' (Bluetooth: {})", util::redact_device(microphone->name),
            devices.back().looks_bluetooth);
  }
  if (system) {
    devices.push_back(MonitoredDevice::make(system->name, DeviceMonitorType::SystemAudio));
    CZ_INFO("Monitoring system audio: '{}' (Bluetooth: {})", util::redact_device(system->name),
            devices.back().looks_bluetooth);
  }
  if (devices.empty()) return util::fail("No devices to monitor");
  // Set before the loop is spawned: a leftover `stop` would end it at once, and resetting `done`
  // later could erase the mark of a loop that had already finished.
  shared_->stop.store(false);
  shared_->done.store(false);
  shared_->running.store(true);
  auto s = shared_;
  if (auto catalog = shared_->source->catalog()) {
    catalog->request_resync();
    ObserverCore core(devices, *catalog->snapshot());
    // The loop takes its arguments by value, so they live in the coroutine and do not depend on
    // this lambda. `core` is moved out, so the lambda is good for one call.
    runtime_.spawn_task([s, core = std::move(core), catalog]() mutable { return observer_loop(s, std::move(core), catalog); });
  } else {
    runtime_.spawn_task([s, core = MonitorCore(std::move(devices))]() mutable { return legacy_loop(s, std::move(core)); });
  }
  CZ_INFO("Device monitor started");
  return util::ok();
}

void AudioDeviceMonitor::notify_mic_swapped(std::string microphone, std::optional<std::string> system) {
  std::lock_guard lock(shared_->mailbox_mutex);
  // Keeps a system device still waiting: "B" posted by `notify_system_followed`, then a swap to
  // microphone "M" without a system, leaves {M, B}. A waiting microphone is replaced.
  if (!system && shared_->mailbox) system = std::move(shared_->mailbox->system);
  shared_->mailbox = SwapNotice{std::move(microphone), std::move(system)};
}

void AudioDeviceMonitor::notify_system_followed(std::string system) {
  std::lock_guard lock(shared_->mailbox_mutex);
  // A swap still waiting keeps its microphone.
  if (!shared_->mailbox) shared_->mailbox.emplace();
  // If no swap was waiting, the notice has no microphone and the loop leaves the tracked one
  // alone.
  shared_->mailbox->system = std::move(system);
}

shell::Task<void> AudioDeviceMonitor::stop_monitoring() {
  CZ_INFO("Stopping device monitor");
  auto s = shared_;
  s->stop.store(true);
  // The exchange lets one caller do the waiting; a further call, or one without a start, goes
  // straight to the log lines. The limit is measured on the real clock, not on `timings.now`.
  if (s->running.exchange(false)) {
    auto deadline = std::chrono::steady_clock::now() + s->timings.stop_limit;
    while (!s->done.load() && std::chrono::steady_clock::now() < deadline) co_await shell::sleep_for(TICK);
    if (!s->done.load()) {
      CZ_WARN("[DEVICE_MONITOR] monitor task still busy after {} (a device scan is stuck): detached",
              duration_text(s->timings.stop_limit));
    }
  }
  CZ_INFO("[DEVICE_CATALOG] {}", process_counters_line());
  CZ_INFO("Device monitor stopped");
}

// Hands the channel out once; later calls return null.
std::shared_ptr<shell::Channel<DeviceEvent>> AudioDeviceMonitor::take_events() { return std::exchange(receiver_, nullptr); }

}  // namespace corvane::audio::devices
