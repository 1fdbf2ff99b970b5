#include "audio/devices/device_catalog.h"

#include "audio/devices/device_discovery.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/feature_flags.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::devices {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::devices::catalog";

std::string pa_error_text(pa_context* context) {
  return context ? pa_strerror(pa_context_errno(context)) : "PulseAudio context unavailable";
}

// A threaded main loop with one connected context. Every use of the context happens with the loop locked.
class PulseConnection {
 public:
  static util::Result<std::unique_ptr<PulseConnection>> connect(const char* client_name) {
    auto connection = std::unique_ptr<PulseConnection>(new PulseConnection());
    connection->loop_ = pa_threaded_mainloop_new();
    if (!connection->loop_) return util::fail("Failed to create the PulseAudio main loop");
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name);
    if (!connection->context_) return util::fail("Failed to create the PulseAudio context");
    pa_context_set_state_callback(connection->context_, &PulseConnection::on_state, connection.get());
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return util::fail("Failed to connect to PulseAudio: " + pa_error_text(connection->context_));
    }
    if (pa_threaded_mainloop_start(connection->loop_) < 0) return util::fail("Failed to start the PulseAudio main loop");
    connection->started_ = true;
    Lock lock(*connection);
    for (;;) {
      auto state = pa_context_get_state(connection->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        return util::fail("Failed to connect to PulseAudio: " + pa_error_text(connection->context_));
      }
      connection->wait();
    }
    return connection;
  }

  ~PulseConnection() {
    if (loop_ && started_) pa_threaded_mainloop_lock(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ && started_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  class Lock {
   public:
    explicit Lock(PulseConnection& c) : c_(c) { pa_threaded_mainloop_lock(c_.loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(c_.loop_); }

   private:
    PulseConnection& c_;
  };

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  void wait() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Called with the loop locked when the context fails or ends after it was ready.
  std::function<void()> on_lost;

 private:
  PulseConnection() = default;
  static void on_state(pa_context* context, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    auto state = pa_context_get_state(context);
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && connection->on_lost) connection->on_lost();
    connection->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

struct RawDevice {
  std::string description;
  std::string host_id;
  DeviceType type;
};

// Names shown to the user: the description, made unique within its type by the server's name where two
// devices share one (two null sinks are both "Null Output").
std::vector<AudioDevice> name_devices(const std::vector<RawDevice>& raw) {
  std::map<std::pair<DeviceType, std::string>, int> uses;
  for (const auto& d : raw) ++uses[{d.type, d.description}];
  std::vector<AudioDevice> out;
  for (const auto& d : raw) {
    std::string name = d.description.empty() ? d.host_id : d.description;
    if (uses[{d.type, d.description}] > 1 || d.description.empty()) {
      if (!d.description.empty()) name = d.description + " (" + d.host_id + ")";
    }
    out.push_back(AudioDevice{std::move(name), d.type, d.host_id});
  }
  return out;
}

// One enumeration of sources and sinks; `done` runs (loop locked) once both lists have ended.
struct Enumeration {
  std::vector<RawDevice> inputs;
  std::vector<RawDevice> outputs;
  int pending = 2;
  std::optional<std::string> error;
  std::function<void(Enumeration&)> done;

  void finish_one() {
    if (--pending == 0 && done) done(*this);
  }
  std::vector<AudioDevice> devices() const {
    std::vector<RawDevice> all = inputs;
    all.insert(all.end(), outputs.begin(), outputs.end());
    return name_devices(all);
  }

  static void on_source(pa_context* context, const pa_source_info* info, int eol, void* self) {
    auto* e = static_cast<Enumeration*>(self);
    if (eol < 0) e->error = pa_error_text(context);
    if (eol != 0) return e->finish_one();
    if (info && info->monitor_of_sink == PA_INVALID_INDEX) {
      e->inputs.push_back({info->description ? info->description : "", info->name ? info->name : "", DeviceType::Input});
    }
  }
  static void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* self) {
    auto* e = static_cast<Enumeration*>(self);
    if (eol < 0) e->error = pa_error_text(context);
    if (eol != 0) return e->finish_one();
    if (info) {
      e->outputs.push_back({info->description ? info->description : "", info->name ? info->name : "", DeviceType::Output});
    }
  }

  // Starts both requests; the loop must be locked. False when a request could not be sent.
  bool start(pa_context* context) {
    pa_operation* sources = pa_context_get_source_info_list(context, &Enumeration::on_source, this);
    if (!sources) {
      error = pa_error_text(context);
      pending = 0;
      return false;
    }
    pa_operation_unref(sources);
    pa_operation* sinks = pa_context_get_sink_info_list(context, &Enumeration::on_sink, this);
    if (!sinks) {
      error = pa_error_text(context);
      --pending;  // the sources answer still arrives
      return false;
    }
    pa_operation_unref(sinks);
    return true;
  }
};

class PulseCatalog final : public DeviceCatalog {
 public:
  explicit PulseCatalog(std::unique_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

  ~PulseCatalog() override {
    {
      PulseConnection::Lock lock(*connection_);
      connection_->on_lost = nullptr;
      pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
      stopping_ = true;
    }
    connection_.reset();
  }

  // Subscribes and takes the first snapshot. Loop must not be locked.
  void begin() {
    PulseConnection::Lock lock(*connection_);
    connection_->on_lost = [this] {
      std::lock_guard guard(mutex_);
      closed_ = true;
      if (!devices_) error_ = "PulseAudio connection lost: " + pa_error_text(connection_->context());
    };
    pa_context_set_subscribe_callback(connection_->context(), &PulseCatalog::on_event, this);
    if (auto* op = pa_context_subscribe(connection_->context(),
                                        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                            PA_SUBSCRIPTION_MASK_SOURCE |
                                                                            PA_SUBSCRIPTION_MASK_SERVER),
                                        nullptr, nullptr)) {
      pa_operation_unref(op);
    }
    refresh_locked();
  }

  void request_resync() override {
    PulseConnection::Lock lock(*connection_);
    refresh_locked();
  }

  bool has_snapshot() const override {
    std::lock_guard guard(mutex_);
    return devices_.has_value();
  }

  bool closed() const override {
    std::lock_guard guard(mutex_);
    return closed_;
  }

  util::Result<std::vector<AudioDevice>> list() const override {
    std::lock_guard guard(mutex_);
    if (devices_) return *devices_;
    return util::fail(error_.empty() ? std::string("no device snapshot yet") : error_);
  }

 private:
  static void on_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
    static_cast<PulseCatalog*>(self)->refresh_locked();
  }

  // With the loop locked: one enumeration at a time; a request during one runs another after it.
  void refresh_locked() {
    if (stopping_) return;
    if (running_) {
      again_ = true;
      return;
    }
    running_ = std::make_unique<Enumeration>();
    running_->done = [this](Enumeration& e) {
      {
        std::lock_guard guard(mutex_);
        if (e.error) {
          error_ = *e.error;
          CZ_WARN("[DEVICE_CATALOG] device enumeration failed: {}", *e.error);
        } else {
          devices_ = e.devices();
        }
      }
      // Destroyed after the callback returns, from the loop's deferred work.
      finished_ = std::move(running_);
      if (std::exchange(again_, false)) refresh_locked();
    };
    if (!running_->start(connection_->context()) && running_->pending == 0) {
      std::lock_guard guard(mutex_);
      error_ = running_->error.value_or("enumeration failed");
      running_.reset();
    }
  }

  std::unique_ptr<PulseConnection> connection_;
  // Loop-locked state.
  std::unique_ptr<Enumeration> running_;
  std::unique_ptr<Enumeration> finished_;
  bool again_ = false;
  bool stopping_ = false;
  // Reader state.
  mutable std::mutex mutex_;
  std::optional<std::vector<AudioDevice>> devices_;
  std::string error_;
  bool closed_ = false;
};

std::mutex process_mutex;
std::shared_ptr<DeviceCatalog> process_instance;
bool process_started = false;

}  // namespace

util::Result<std::shared_ptr<DeviceCatalog>> open_pulse_catalog() {
  auto connection = PulseConnection::connect("Corvane Zyle device catalog");
  if (!connection) return util::fail(connection.error());
  auto catalog = std::make_shared<PulseCatalog>(std::move(*connection));
  catalog->begin();
  return std::shared_ptr<DeviceCatalog>(catalog);
}

void start_process_catalog() {
  std::lock_guard lock(process_mutex);
  if (process_started) return;
  process_started = true;
  auto flags = config::feature_flags::load();
  if (flags.effective.get_word(config::feature_flags::FlagName::DeviceObserver) == "legacy") {
    CZ_INFO("[DEVICE_CATALOG] device_observer=legacy: no catalog, the legacy listing serves every reader");
    return;
  }
  auto catalog = open_pulse_catalog();
  if (!catalog) {
    CZ_WARN("[DEVICE_CATALOG] catalog thread did not start, readers fall back to the legacy listing: {}",
            catalog.error());
    return;
  }
  process_instance = std::move(*catalog);
  CZ_INFO("[DEVICE_CATALOG] process catalog started");
}

std::shared_ptr<DeviceCatalog> process_catalog() {
  std::lock_guard lock(process_mutex);
  return process_instance;
}

util::Result<std::vector<AudioDevice>> list_audio_devices_blocking() {
  auto connection = PulseConnection::connect("Corvane Zyle device list");
  if (!connection) return util::fail(connection.error());
  auto& c = **connection;
  Enumeration e;
  bool finished = false;
  bool lost = false;
  PulseConnection::Lock lock(c);
  c.on_lost = [&] { lost = true; };
  e.done = [&](Enumeration&) {
    finished = true;
    c.signal();
  };
  if (!e.start(c.context()) && e.pending == 0) return util::fail(e.error.value_or("enumeration failed"));
  while (!finished && !lost) c.wait();
  c.on_lost = nullptr;
  if (!finished) return util::fail("PulseAudio connection lost: " + pa_error_text(c.context()));
  if (e.error) return util::fail(*e.error);
  return e.devices();
}

util::Status trigger_audio_permission() {
  if (auto host = capture::process_host()) return trigger_audio_permission(*host);
  auto connection = PulseConnection::connect("Corvane Zyle microphone check");
  if (!connection) return util::fail(connection.error());
  auto& c = **connection;
  PulseConnection::Lock lock(c);

  struct ServerAnswer {
    PulseConnection* c;
    bool done = false;
    std::string default_source;
  } server{&c, false, {}};
  pa_operation* op = pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* info, void* self) {
        auto* s = static_cast<ServerAnswer*>(self);
        if (info && info->default_source_name) s->default_source = info->default_source_name;
        s->done = true;
        s->c->signal();
      },
      &server);
  if (!op) return util::fail(pa_error_text(c.context()));
  while (!server.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) c.wait();
  pa_operation_unref(op);
  if (server.default_source.empty()) return util::fail("No default input device found");

  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 1};
  pa_stream* stream = pa_stream_new(c.context(), "microphone check", &format, nullptr);
  if (!stream) return util::fail(pa_error_text(c.context()));
  struct StreamWatch {
    PulseConnection* c;
  } watch{&c};
  pa_stream_set_state_callback(
      stream, [](pa_stream*, void* self) { static_cast<StreamWatch*>(self)->c->signal(); }, &watch);
  // Samples are read and dropped.
  pa_stream_set_read_callback(
      stream,
      [](pa_stream* s, size_t, void*) {
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && (data || bytes)) {
          pa_stream_drop(s);
        }
      },
      nullptr);
  util::Status result;
  if (pa_stream_connect_record(stream, server.default_source.c_str(), nullptr, PA_STREAM_NOFLAGS) < 0) {
    result = util::fail(pa_error_text(c.context()));
  } else {
    for (;;) {
      auto state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        std::string text = pa_error_text(c.context());
        CZ_ERROR("Error in audio stream: {}", text);
        result = util::fail(text);
        break;
      }
      c.wait();
    }
    if (result) {
      pa_threaded_mainloop_unlock(c.loop());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pa_threaded_mainloop_lock(c.loop());
    }
    pa_stream_disconnect(stream);
  }
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_unref(stream);
  return result;
}

}  // namespace corvane::audio::devices
