/*
 * Watches the PulseAudio server and reports when sound starts or stops on the default output. A
 * sink or server event triggers a fresh read: the default sink's name, then that sink's state,
 * which the tracker turns into a decision. A start needs one more request, for the playing
 * streams, before the callback runs; a stop is reported at once. Requests are asynchronous, so
 * their state travels in heap objects freed by the last reply. The detector's start waits for the
 * first reading, and its stop ends the loop thread before freeing what the replies point to.
 */
#include "audio/capture/system_audio_detector.h"

#include <charconv>
#include <cstring>

#include <fmt/ranges.h>

#include "audio/devices/pulse_connection.h"
#include "util/log.h"

namespace corvane::audio::capture {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::system_detector";

// Accepts a string only if all of it is a number that fits 32 bits: "1234" gives 1234, while null,
// "", "12a" and "4294967296" give nullopt.
std::optional<std::uint32_t> parse_pid(const char* text) {
  if (!text) return std::nullopt;
  std::uint32_t pid = 0;
  auto end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || p != end) return std::nullopt;
  return pid;
}

}  // namespace

// Turns one reading into at most one event. The first reading only sets the baseline, so sound
// that is already playing then gives no Started.
SystemAudioDecision SystemAudioTracker::observe(const std::optional<std::string>& default_output, bool running,
                                                Clock::time_point now) {
  bool value = default_output.has_value() && running;
  if (!initialised_) {
    initialised_ = true;
    followed_ = default_output;
    running_ = value;
    return SystemAudioDecision::None;
  }
  bool moved = default_output != followed_;
  followed_ = default_output;
  // A change inside the debounce window is not stored: running_ keeps its old value, so a later
  // reading is still compared with the last accepted state.
  if (value == running_ || now - last_change_ < SYSTEM_AUDIO_DEBOUNCE) return SystemAudioDecision::None;
  running_ = value;
  last_change_ = now;
  if (value) return SystemAudioDecision::Started;
  // Going quiet because the default output changed is not a stop. If A was running and the default
  // becomes an idle B, running_ turns false without an event, and sound on B can later give
  // Started.
  return moved ? SystemAudioDecision::None : SystemAudioDecision::Stopped;
}

// Names come in stream order and repeats are kept. A paused (corked) stream is skipped; an unnamed
// one with pid 42 becomes "Process 42"; one with neither name nor pid is left out, so the list can
// be empty while sound plays.
std::vector<std::string> playing_app_names(const std::vector<PlaybackStream>& streams) {
  std::vector<std::string> names;
  for (const auto& s : streams) {
    if (s.corked) continue;
    if (s.app_name && !s.app_name->empty()) {
      names.push_back(*s.app_name);
    } else if (s.pid) {
      names.push_back("Process " + std::to_string(*s.pid));
    }
  }
  return names;
}

// Everything below runs on the client's loop thread with the loop locked, except start and stop.
struct SystemAudioDetector::Impl {
  std::shared_ptr<devices::pulse::Connection> client;
  SystemAudioCallback callback;
  std::function<SystemAudioTracker::Clock::time_point()> now;
  // Must stay declared after now: members are initialised in declaration order, and the
  // constructor calls now() to build the tracker.
  SystemAudioTracker tracker;
  // Set by stop under the loop lock. refresh, on_server, apply and deliver_started check it, so a
  // reply handled after that delivers no event.
  bool stopped = false;
  // Tells the waiting start that it may go on. It is also set when a reading fails, so it does not
  // mean that the tracker has its baseline.
  bool initialised = false;

  Impl(std::shared_ptr<devices::pulse::Connection> c, SystemAudioCallback cb,
       std::function<SystemAudioTracker::Clock::time_point()> clock)
      : client(std::move(c)), callback(std::move(cb)), now(std::move(clock)), tracker(now()) {}

  // Carries one reading from on_server to on_sink; found stays false if the reply ends without a
  // sink.
  struct SinkRead {
    Impl* impl;
    std::optional<std::string> default_sink;
    bool found = false;
    bool running = false;
  };

  struct Listing {
    Impl* impl;
    std::vector<PlaybackStream> streams;
  };

  void refresh() {
    if (stopped) return;
    if (auto* op = pa_context_get_server_info(client->context(), &Impl::on_server, this)) {
      pa_operation_unref(op);
    } else {
      release_start();
    }
  }

  // The start waits for the first reading; a reading that cannot be made must not keep it waiting.
  void release_start() {
    if (initialised) return;
    initialised = true;
    client->signal();
  }

  static void on_server(pa_context* context, const pa_server_info* info, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->stopped || !info) return;
    if (!info->default_sink_name || !*info->default_sink_name) {
      if (!impl->initialised) CZ_WARN("[SYSTEM_AUDIO] no_default_output_device_found");
      // With no default sink there is nothing to ask for, so an idle reading is applied directly.
      // It can live on the stack because apply finishes with it before returning.
      SinkRead none{impl, std::nullopt};
      impl->apply(none);
      return;
    }
    // The name is copied because the server info is valid only during this callback. From here
    // on_sink owns the object, unless the request cannot be made.
    auto* read = new SinkRead{impl, std::string(info->default_sink_name)};
    auto* op = pa_context_get_sink_info_by_name(context, info->default_sink_name, &Impl::on_sink, read);
    if (!op) {
      delete read;
      impl->release_start();
      return;
    }
    // Drops only this reference to the operation; the request goes on and still calls on_sink.
    pa_operation_unref(op);
  }

  // PulseAudio calls this with eol 0 for the sink and then once more with a positive eol, or with
  // a negative one on error. Only that last call takes ownership of the read and frees it.
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* read = static_cast<SinkRead*>(userdata);
    if (eol == 0 && info) {
      read->found = true;
      read->running = info->state == PA_SINK_RUNNING;
      return;
    }
    std::unique_ptr<SinkRead> done(read);
    // A failed read drops this notification (the default sink may have just gone).
    if (eol < 0 || !done->found) {
      done->impl->release_start();
      return;
    }
    done->impl->apply(*done);
  }

  void apply(const SinkRead& read) {
    if (stopped) return;
    auto decision = tracker.observe(read.default_sink, read.running, now());
    // Comes after observe, so when a reading succeeds the waiting start returns with the baseline
    // already set.
    release_start();
    if (decision == SystemAudioDecision::Stopped) {
      CZ_INFO("[SYSTEM_AUDIO] detected: SystemAudioStopped");
      if (callback) callback(SystemAudioEvent{SystemAudioEvent::Kind::Stopped, {}});
    } else if (decision == SystemAudioDecision::Started) {
      auto* listing = new Listing{this, {}};
      auto* op = pa_context_get_sink_input_info_list(client->context(), &Impl::on_input, listing);
      if (!op) {
        delete listing;
        // The start is already recorded in the tracker and would not be decided again, so it is
        // delivered without names when the listing cannot be requested.
        deliver_started({});
        return;
      }
      pa_operation_unref(op);
    }
  }

  // Collects one stream per call with eol 0; the closing call frees the listing and delivers the
  // start. Missing properties come back as null, leaving app_name or pid unset.
  static void on_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* listing = static_cast<Listing*>(userdata);
    if (eol == 0 && info) {
      PlaybackStream stream;
      stream.corked = info->corked != 0;
      if (const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME)) stream.app_name = name;
      stream.pid = parse_pid(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
      listing->streams.push_back(std::move(stream));
      return;
    }
    std::unique_ptr<Listing> done(listing);
    // A failed listing gives an empty list, never a lost start.
    done->impl->deliver_started(eol < 0 ? std::vector<std::string>{} : playing_app_names(done->streams));
  }

  void deliver_started(std::vector<std::string> names) {
    if (stopped) return;
    CZ_INFO("[SYSTEM_AUDIO] detected: SystemAudioStarted by {}", names);
    if (callback) callback(SystemAudioEvent{SystemAudioEvent::Kind::Started, std::move(names)});
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
    // The mask strips the new, change or remove part of the type. A server event covers a change
    // of default sink, a sink event a change of its state.
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      static_cast<Impl*>(self)->refresh();
    }
  }
};

// An empty function is replaced by the real clock here, so Impl can call now without a check.
SystemAudioDetector::SystemAudioDetector(std::function<SystemAudioTracker::Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return SystemAudioTracker::Clock::now(); }) {}

SystemAudioDetector::~SystemAudioDetector() { stop(); }

bool SystemAudioDetector::running() const {
  std::lock_guard lock(mutex_);
  return impl_ != nullptr;
}

util::Status SystemAudioDetector::start(SystemAudioCallback callback) {
  std::lock_guard lock(mutex_);
  // Starting a running detector succeeds but changes nothing: the new callback is dropped and the
  // first one stays in use.
  if (impl_) return {};
  auto client = devices::pulse::Connection::connect("Corvane Zyle system audio");
  if (!client) return util::fail(client.error());
  auto impl = std::make_unique<Impl>(std::move(*client), std::move(callback), now_);
  {
    devices::pulse::Connection::Lock loop(*impl->client);
    auto* context = impl->client->context();
    // Installed before the subscription is requested, so no event can arrive without a handler.
    pa_context_set_subscribe_callback(context, &Impl::on_event, impl.get());
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
    if (!impl->client->wait_for(pa_context_subscribe(
            context, mask, [](pa_context*, int, void* c) { static_cast<devices::pulse::Connection*>(c)->signal(); },
            impl->client.get()))) {
      auto error = impl->client->error_text();
      CZ_ERROR("[SYSTEM_AUDIO] adding_system_listener_failed: {}", error);
      // The callback points into impl, which is freed on return, so it is removed first.
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      return util::fail("Failed to watch the sound server: " + error);
    }
    CZ_INFO("[SYSTEM_AUDIO] adding_system_listener_success");
    impl->refresh();
    while (!impl->initialised && impl->client->alive()) impl->client->wait();
    // No default output, or its first read failed: the next change sets the state.
    impl->initialised = true;
  }
  // Reached only on success; a failed start leaves the detector stopped. Moving the unique_ptr
  // does not move the Impl, so the raw pointers held by PulseAudio callbacks stay valid.
  impl_ = std::move(impl);
  return {};
}

// Does nothing when not running, so the destructor can call it after an explicit stop. The Impl is
// taken out under mutex_ and shut down after that mutex is released, so running() is already false
// and does not wait for the shutdown.
void SystemAudioDetector::stop() {
  std::unique_ptr<Impl> impl;
  {
    std::lock_guard lock(mutex_);
    impl = std::move(impl_);
  }
  if (!impl) return;
  {
    devices::pulse::Connection::Lock loop(*impl->client);
    impl->stopped = true;
    pa_context_set_subscribe_callback(impl->client->context(), nullptr, nullptr);
  }
  // Pending replies hold pointers into `impl`; the client (and its loop thread) ends before `impl` is freed.
  impl->client.reset();
}

}  // namespace corvane::audio::capture
