/*
 * Answers device queries from an immutable snapshot that one background thread replaces. A change
 * noticed by the reader, or a caller's request, sets dirty_ under mutex_ and wakes run(), which
 * waits out the debounce, reads without holding the lock and publishes the next generation.
 * list_devices and is_listed use the process-wide instance, and enumerate the sound server
 * directly when there is none or its first snapshot is late. Until start_process_catalog has run,
 * readers take that direct route.
 */
#include "audio/devices/device_catalog.h"

#include <algorithm>
#include <cctype>

#include "audio/capture/pulse_host.h"
#include "audio/devices/device_discovery.h"
#include "audio/devices/pulse_connection.h"
#include "config/feature_flags.h"
#include "util/log.h"
#include "util/thread_name.h"
#include "util/utf8.h"

namespace corvane::audio::devices {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::devices::catalog";

// Lifts a high-water mark without a lock: a failed exchange reloads `seen`, so the loop ends once
// this value is stored or another thread has stored one at least as high.
void raise_to(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  auto seen = target.load();
  while (seen < value && !target.compare_exchange_weak(seen, value)) {
  }
}

// A duration in its debug form: "2s", "250ms".
std::string duration_debug(std::chrono::milliseconds d) {
  // Only whole seconds take the short form: 2000 gives "2s", while 1500 stays "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Reads the server through its own connection; a lost connection is made again at the next read.
class PulseReader final : public HalReader {
 public:
  ~PulseReader() override { drop(); }

  util::Result<std::vector<CatalogEntry>> read() override {
    // Connecting is left to the read, so a failed attempt leaves connection_ null and the next
    // rebuild simply tries again. Subscribing comes before the inventory, so that a change during
    // the enumeration asks for another rebuild.
    if (!connection_ || !connection_->alive()) {
      drop();
      auto connected = pulse::Connection::connect("Corvane Zyle device catalog");
      if (!connected) return util::fail(connected.error());
      connection_ = std::move(*connected);
      subscribe();
    }
    auto inventory = pulse::read_inventory(*connection_);
    if (!inventory) return util::fail(inventory.error());
    std::vector<CatalogEntry> entries;
    entries.reserve(inventory->devices.size());
    for (const auto& d : inventory->devices) {
      // Sources and sinks have separate defaults, so an id is compared only with the default of
      // its own direction.
      const auto& default_id = d.type == DeviceType::Input ? inventory->default_source : inventory->default_sink;
      entries.push_back(CatalogEntry{d.id, d.name, d.type, d.id == default_id, false, true, d.transport});
    }
    return entries;
  }

  // Stored before any connection exists, since only read() connects; no notification can run while
  // the function is being assigned.
  void watch(std::function<void()> on_change) override { on_change_ = std::move(on_change); }

  // A live connection reports changes itself, so no polling is needed; without one nothing would
  // wake the catalogue, hence the one-second retry.
  std::optional<std::chrono::milliseconds> retry_after() const override {
    if (connection_ && connection_->alive()) return std::nullopt;
    return std::chrono::seconds(1);
  }

 private:
  void subscribe() {
    pulse::Connection::Lock lock(*connection_);
    pa_context* c = connection_->context();
    // A lost server is a change too: the next rebuild reconnects.
    connection_->add_on_lost([this] { notify(); });
    // PulseAudio takes a plain function pointer, so the lambda captures nothing and gets the
    // reader through the user-data argument. That raw pointer is why drop() clears the callback.
    pa_context_set_subscribe_callback(
        c, [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) { static_cast<PulseReader*>(self)->notify(); },
        this);
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SERVER);
    // Unreferencing only gives up our handle; the subscription request still completes.
    if (auto* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
  }

  void notify() {
    if (on_change_) on_change_();
  }

  void drop() {
    if (!connection_) return;
    {
      // The inner scope releases the lock before the reset below, because the lock refers to the
      // connection that may be destroyed there.
      pulse::Connection::Lock lock(*connection_);
      pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    }
    connection_.reset();
  }

  std::shared_ptr<pulse::Connection> connection_;
  std::function<void()> on_change_;
};

std::mutex process_mutex;
// Never destroyed: the process catalogue's thread runs until the process exits.
std::shared_ptr<Catalog>& process_instance = *new std::shared_ptr<Catalog>();
bool process_started = false;

}  // namespace

std::unique_ptr<HalReader> make_pulse_reader() { return std::make_unique<PulseReader>(); }

std::optional<std::pair<std::string, std::string>> CatalogSnapshot::resolve(std::string_view name,
                                                                              DeviceType kind) const {
  // Names need not be unique: with two live inputs of the same name, the first in the reader's
  // order wins.
  for (const auto& e : entries) {
    if (e.alive && e.kind == kind && e.name == name) return std::make_pair(e.uid, e.name);
  }
  return std::nullopt;
}

const CatalogEntry* CatalogSnapshot::alive_entry(std::string_view uid, DeviceType kind) const {
  for (const auto& e : entries) {
    // The pointer leads into this snapshot's own vector, so the caller must hold the snapshot for
    // as long as it uses the entry.
    if (e.alive && e.kind == kind && e.uid == uid) return &e;
  }
  return nullptr;
}

DefaultIds CatalogSnapshot::default_ids() const {
  DefaultIds ids;
  auto first = [&](DeviceType kind, bool communications) -> std::optional<std::string> {
    for (const auto& e : entries) {
      if (e.alive && e.kind == kind && (communications ? e.is_communications_default : e.is_default)) return e.uid;
    }
    return std::nullopt;
  };
  ids[0] = first(DeviceType::Input, false);
  ids[1] = first(DeviceType::Output, false);
  ids[2] = first(DeviceType::Input, true);
  ids[3] = first(DeviceType::Output, true);
  return ids;
}

Catalog::Catalog(std::string name, std::unique_ptr<HalReader> reader, std::chrono::milliseconds debounce)
    : name_(std::move(name)),
      reader_(std::move(reader)),
      debounce_(debounce),
      current_(std::make_shared<const CatalogSnapshot>()) {}

util::Result<std::shared_ptr<Catalog>> Catalog::start(std::string name, std::unique_ptr<HalReader> reader,
                                                      std::chrono::milliseconds debounce) {
  auto catalog = std::shared_ptr<Catalog>(new Catalog(std::move(name), std::move(reader), debounce));
  try {
    catalog->thread_ = std::thread([raw = catalog.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return util::fail(std::string("could not start the catalog thread: ") + e.what());
  }
  // Marks the catalogue dirty so that the first build happens without waiting for an event; run()
  // does not build on its own before a request.
  catalog->request_resync();
  return catalog;
}

// The order matters: the thread uses the reader, so it is joined first. The reader is then
// released here in the body, while mutex_ and wake_ still exist, because its change callback may
// call on_os_event until it is gone.
Catalog::~Catalog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  reader_.reset();
}

void Catalog::request_resync() {
  {
    std::lock_guard lock(mutex_);
    // Pending work is a single flag, so however many requests arrive during a rebuild, the queued
    // maximum never exceeds 1.
    if (in_flight_.load() != 0) raise_to(queued_max_, 1);
    dirty_ = true;
  }
  wake_.notify_one();
}

void Catalog::on_os_event() {
  os_events_.fetch_add(1);
  request_resync();
}

void Catalog::run() {
  util::set_current_thread_name("device-catalog-" + name_);
  reader_->watch([this] { on_os_event(); });
  std::unique_lock lock(mutex_);
  for (;;) {
    auto retry = reader_->retry_after();
    auto ready = [&] { return dirty_ || stopping_; };
    // Before the first rebuild a reader without a connection also reports a retry time, so the
    // count keeps that from being taken for a failure.
    if (retry && rebuilds_.load() > 0) {
      // The source is unreachable: try again on our own as well.
      if (!wake_.wait_for(lock, *retry, ready)) dirty_ = true;
    } else {
      wake_.wait(lock, ready);
    }
    if (stopping_) return;
    // Requests during the debounce only set dirty again.
    if (wake_.wait_for(lock, debounce_, [&] { return stopping_; })) return;
    // Cleared before the read, not after: a request arriving while rebuild() runs sets it again
    // and gets a rebuild of its own, instead of being wiped out.
    dirty_ = false;
    lock.unlock();
    rebuild();
    lock.lock();
  }
}

// Called without mutex_, so readers can copy the old snapshot during a slow read; the lock is
// taken only to publish. Failed reads count in rebuilds_ too, but wake nobody in published_.
void Catalog::rebuild() {
  raise_to(in_flight_max_, in_flight_.fetch_add(1) + 1);
  auto entries = reader_->read();
  in_flight_.fetch_sub(1);
  rebuilds_.fetch_add(1);
  std::lock_guard lock(mutex_);
  if (!entries) {
    CZ_WARN("[DEVICE_CATALOG] {} rebuild failed, keeping generation {}: {}", name_, current_->generation,
            entries.error());
    return;
  }
  // A new object replaces the old one and nothing is edited in place, so readers still holding
  // generation 4 can go on iterating it after 5 is published.
  current_ = std::make_shared<const CatalogSnapshot>(CatalogSnapshot{std::move(*entries), current_->generation + 1});
  published_.notify_all();
}

std::shared_ptr<const CatalogSnapshot> Catalog::snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::uint64_t Catalog::generation() const { return snapshot()->generation; }

std::shared_ptr<const CatalogSnapshot> Catalog::wait_changed(std::uint64_t seen,
                                                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  published_.wait_for(lock, limit, [&] { return current_->generation != seen || stopping_; });
  return current_;
}

bool Catalog::first_built(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mutex_);
    // Returns at once when a snapshot exists. The generation is tested again because the wait can
    // also end through stopping_.
    if (published_.wait_for(lock, limit, [&] { return current_->generation >= 1 || stopping_; }) &&
        current_->generation >= 1) {
      return true;
    }
  }
  device_opens_.fetch_add(1);
  CZ_WARN("[DEVICE_CATALOG] no catalog snapshot within {}", duration_debug(limit));
  return false;
}

util::Result<std::vector<AudioDevice>> Catalog::list() const {
  auto current = snapshot();
  // Generation 0 is an error, whereas a built snapshot without live devices gives an empty list.
  if (current->generation == 0) return util::fail("no device snapshot yet");
  std::vector<AudioDevice> out;
  for (const auto& e : current->entries) {
    if (e.alive) out.push_back(AudioDevice{e.name, e.kind, e.uid});
  }
  return out;
}

Catalog::Counters Catalog::counters() const {
  // Each counter is loaded on its own, so the values may come from slightly different moments.
  return {os_events_.load(), rebuilds_.load(), in_flight_max_.load(), queued_max_.load(), device_opens_.load()};
}

std::string Catalog::counters_line() const {
  auto c = counters();
  return "device_opens{source=catalog}=" + std::to_string(c.device_opens) +
         " catalog_rebuilds_in_flight_max=" + std::to_string(c.rebuilds_in_flight_max) +
         " catalog_rebuilds_queued_max=" + std::to_string(c.rebuilds_queued_max) +
         " rebuilds=" + std::to_string(c.rebuilds) + " os_events=" + std::to_string(c.os_events) +
         " generation=" + std::to_string(generation());
}

void start_process_catalog() {
  std::lock_guard lock(process_mutex);
  if (process_started) return;
  // Set before the flag is read, so the "legacy" choice or a failed thread start holds for the
  // rest of the process.
  process_started = true;
  auto flags = config::feature_flags::load();
  if (flags.effective.get_word(config::feature_flags::FlagName::DeviceObserver) == "legacy") {
    CZ_INFO("[DEVICE_CATALOG] device_observer=legacy: no catalog, the legacy listing serves every reader");
    return;
  }
  auto catalog = Catalog::start("process", make_pulse_reader(), std::chrono::milliseconds(250));
  if (!catalog) {
    CZ_WARN("[DEVICE_CATALOG] catalog thread did not start, readers fall back to the legacy listing: {}",
            catalog.error());
    return;
  }
  process_instance = std::move(*catalog);
  CZ_INFO("[DEVICE_CATALOG] process catalog started");
}

std::shared_ptr<Catalog> process_catalog_impl() {
  std::lock_guard lock(process_mutex);
  return process_instance;
}

std::shared_ptr<DeviceCatalog> process_catalog() { return process_catalog_impl(); }

std::string process_counters_line() {
  auto catalog = process_catalog_impl();
  return catalog ? catalog->counters_line() : "catalog=off";
}

std::shared_ptr<const CatalogSnapshot> observer_snapshot() {
  auto catalog = process_catalog_impl();
  if (!catalog) return nullptr;
  auto current = catalog->snapshot();
  return current->generation == 0 ? nullptr : current;
}

util::Result<std::vector<AudioDevice>> list_devices() {
  if (auto catalog = process_catalog_impl(); catalog && catalog->first_built()) return catalog->list();
  return list_audio_devices_blocking();
}

util::Result<std::vector<AudioDevice>> list_devices_and_resync() {
  // The rebuild only starts after the debounce, so an already built catalogue normally answers
  // with its existing snapshot; the fresh one serves later calls.
  if (auto catalog = process_catalog_impl()) catalog->request_resync();
  return list_devices();
}

util::Result<bool> is_listed(std::string_view name, DeviceType kind) {
  if (auto catalog = process_catalog_impl(); catalog && catalog->first_built()) {
    return catalog->snapshot()->resolve(name, kind).has_value();
  }
  auto listed = list_audio_devices_blocking();
  if (!listed) return util::fail(listed.error());
  return std::any_of(listed->begin(), listed->end(),
                     [&](const AudioDevice& d) { return d.name == name && d.device_type == kind; });
}

// Three passes give the order: outputs "Speakers" and "HDMI" with input "Mic" come out as Mic,
// HDMI, Speakers.
std::vector<AudioDevice> legacy_order(const std::vector<AudioDevice>& devices) {
  std::vector<AudioDevice> out;
  for (const auto& d : devices) {
    if (d.device_type == DeviceType::Input) out.push_back(d);
  }
  for (const auto& d : devices) {
    if (d.device_type == DeviceType::Output && util::ascii_lower(d.name).find("speakers") == std::string::npos) out.push_back(d);
  }
  // Leftovers: every name not listed yet, as an output.
  for (const auto& d : devices) {
    // The first pass took every input, so whatever is left is an output. Comparing with the
    // growing result lists a repeated leftover name once.
    bool seen = std::any_of(out.begin(), out.end(), [&](const AudioDevice& o) { return o.name == d.name; });
    if (!seen) out.push_back(AudioDevice{d.name, DeviceType::Output, d.host_id});
  }
  return out;
}

util::Result<std::vector<AudioDevice>> list_audio_devices_blocking() {
  auto connection = pulse::Connection::connect("Corvane Zyle device list");
  if (!connection) return util::fail(connection.error());
  auto inventory = pulse::read_inventory(**connection);
  if (!inventory) return util::fail(inventory.error());
  return legacy_order(pulse::audio_devices(*inventory));
}

util::Status trigger_audio_permission() {
  if (auto host = capture::process_host()) return trigger_audio_permission(*host);
  // This temporary host stays in scope until the capture call has returned.
  auto host = capture::PulseHost::connect();
  if (!host) return util::fail(host.error());
  return trigger_audio_permission(**host);
}

}  // namespace corvane::audio::devices
