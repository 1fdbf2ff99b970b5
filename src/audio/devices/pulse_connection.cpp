/*
 * Runs a PulseAudio context on its own loop thread and turns the server's asynchronous answers
 * into blocking calls. A caller takes the lock, starts an operation and sleeps in a wait; the
 * callback stores its result on the loop thread and signals, and the woken caller checks the state
 * again. Connecting, waiting for operations and reading the inventory all follow this pattern. The
 * state callback wakes the same waiters when the context changes, so a lost connection ends a wait
 * instead of leaving it asleep.
 */
#include "audio/devices/pulse_connection.h"

#include <map>
#include <string_view>
#include <utility>

namespace corvane::audio::devices::pulse {

util::Result<std::shared_ptr<Connection>> Connection::connect(const char* client_name) {
  return connect_until(client_name, std::nullopt);
}

// The limit becomes a fixed point in time once, so wake-ups along the way do not extend it.
util::Result<std::shared_ptr<Connection>> Connection::connect(const char* client_name,
                                                              std::chrono::steady_clock::duration limit) {
  return connect_until(client_name, std::chrono::steady_clock::now() + limit);
}

util::Result<std::shared_ptr<Connection>> Connection::connect_until(
    const char* client_name, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The constructor is private, which rules out make_shared. From here each early return runs the
  // destructor, which copes with a loop or context that was not created.
  auto connection = std::shared_ptr<Connection>(new Connection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (!connection->loop_) return util::fail("Failed to create the PulseAudio main loop");
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name);
  if (!connection->context_) return util::fail("Failed to create the PulseAudio context");
  // Registered before connecting so that no state change is missed. The loop thread does not run
  // yet, so no lock is needed up to the start below.
  pa_context_set_state_callback(connection->context_, &Connection::on_state, connection.get());
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return util::fail("Failed to connect to PulseAudio: " + connection->error_text());
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0) return util::fail("Failed to start the PulseAudio main loop");
  // Tells the destructor that there is a running loop to lock and stop.
  connection->started_ = true;
  // Declared after the connection and so released before it on an early return; the destructor
  // must stop the loop without the lock held.
  Lock lock(*connection);
  for (;;) {
    // Read before the first wait, since the context may have become ready before the lock was
    // taken and that signal is already gone.
    auto state = pa_context_get_state(connection->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return util::fail("Failed to connect to PulseAudio: " + connection->error_text());
    if (!deadline) {
      connection->wait();
      continue;
    }
    // Tested after the state, so a context that became ready just at the deadline still counts as
    // connected.
    if (std::chrono::steady_clock::now() >= *deadline) {
      return util::fail(std::string("Failed to connect to PulseAudio: ") + pa_strerror(PA_ERR_TIMEOUT));
    }
    connection->wait_until(*deadline);
  }
  // From now on on_state treats a failure as a loss and tells the listeners; until here it is
  // reported as the error of connect.
  connection->ready_ = true;
  return connection;
}

// Must not run on the loop's own thread, because it locks the loop and then waits for that thread
// to end.
Connection::~Connection() {
  if (loop_ && started_) pa_threaded_mainloop_lock(loop_);
  if (context_) {
    // Cleared before the disconnect, which itself changes the state and would otherwise call back
    // into an object being destroyed.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ && started_) {
    // Unlocked before the stop, since the loop thread needs the lock to finish. The loop is freed
    // last because the context was built on its API.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

// Remembers whether it locked, so that a Lock inside a callback does not release the lock that the
// loop holds. It keeps only the loop pointer, so the connection must outlive it.
Connection::Lock::Lock(const Connection& c) : loop_(c.loop_), locked_(!pa_threaded_mainloop_in_thread(c.loop_)) {
  if (locked_) pa_threaded_mainloop_lock(loop_);
}

Connection::Lock::~Lock() {
  if (locked_) pa_threaded_mainloop_unlock(loop_);
}

// Also true while the context is still connecting, so it does not mean ready.
bool Connection::alive() const { return !lost_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

std::string Connection::error_text() const {
  return context_ ? pa_strerror(pa_context_errno(context_)) : "PulseAudio context unavailable";
}

// Ids start at 1 and are not reused. A listener added after the loss is not called, because
// on_state reports the loss once.
std::uint64_t Connection::add_on_lost(std::function<void()> listener) {
  auto id = next_listener_++;
  on_lost_.emplace_back(id, std::move(listener));
  return id;
}

void Connection::remove_on_lost(std::uint64_t id) {
  std::erase_if(on_lost_, [id](const auto& entry) { return entry.first == id; });
}

bool Connection::wait_for(pa_operation* op) const {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && alive()) wait();
  // Done means that the exchange finished, not that the server agreed: a refused query also ends
  // this way, and its callback has to record the error.
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done && alive();
}

void Connection::wait_until(std::chrono::steady_clock::time_point deadline) const {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  // Also keeps a negative remainder from turning into a huge unsigned timeout below.
  if (left.count() <= 0) return;
  // A timer on the loop wakes this wait at the deadline; any other signal wakes it earlier.
  auto wake = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    static_cast<const Connection*>(self)->signal();
  };
  // Only the remaining time is passed on, so the two clocks need not share a starting point.
  pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(left.count()),
                                               wake, const_cast<Connection*>(this));
  wait();
  // Frees the timer while the loop is locked, so it cannot fire after an earlier signal has ended
  // the wait.
  if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
}

Connection::WaitEnd Connection::wait_until(pa_operation* op, std::chrono::steady_clock::time_point deadline) const {
  if (!op) return WaitEnd::Lost;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && alive()) {
    // Checked only while the operation is running, so an answer that arrives right at the deadline
    // is still Done.
    if (std::chrono::steady_clock::now() >= deadline) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
      return WaitEnd::TimedOut;
    }
    wait_until(deadline);
  }
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done && alive() ? WaitEnd::Done : WaitEnd::Lost;
}

void Connection::on_state(pa_context* context, void* self) {
  auto* connection = static_cast<Connection*>(self);
  auto state = pa_context_get_state(context);
  if (connection->ready_ && !connection->lost_ && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)) {
    // Set before the listeners run, so they see alive() as false, and a second final state does
    // not call them again.
    connection->lost_ = true;
    // A listener may remove itself (or others) while it runs.
    auto listeners = connection->on_lost_;
    // Iterates over the copy, so a listener removed by an earlier one still runs in this round.
    for (auto& [id, listener] : listeners) {
      if (listener) listener();
    }
  }
  // Signals on each state change, which is what wakes connect_until and the operation waits.
  connection->signal();
}

// The pointer refers into `devices` and is valid only while that vector stays unchanged. Null when
// no device has both this id and this type.
const DeviceInfo* Inventory::find(std::string_view id, DeviceType type) const {
  for (const auto& device : devices) {
    if (device.type == type && device.id == id) return &device;
  }
  return nullptr;
}

// The bus decides before the class: "pci" with class "monitor" is BuiltIn, while an empty bus with
// class "abstract" is Virtual. Unknown needs both values empty; an empty bus with class "sound" is
// Other.
capture::Transport transport_from(std::string_view bus, std::string_view device_class) {
  using capture::Transport;
  if (bus == "bluetooth") return Transport::Bluetooth;
  if (bus == "usb") return Transport::Usb;
  if (bus == "pci" || bus == "isa" || bus == "platform" || bus == "firewire") return Transport::BuiltIn;
  if (device_class == "abstract" || device_class == "monitor" || device_class == "filter") return Transport::Virtual;
  if (bus.empty() && device_class.empty()) return Transport::Unknown;
  return Transport::Other;
}

capture::Transport transport_of(pa_proplist* properties) {
  auto read = [properties](const char* key) -> std::string_view {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? value : "";
  };
  return transport_from(read(PA_PROP_DEVICE_BUS), read(PA_PROP_DEVICE_CLASS));
}

// Keeps the length and order of the input, which read_inventory relies on to match names by
// position. For example, ("Null Output", "a"), ("Null Output", "b"), ("Mic", "m"), ("", "x")
// become "Null Output (a)", "Null Output (b)", "Mic", "x".
std::vector<std::string> unique_names(const std::vector<std::pair<std::string, std::string>>& described) {
  std::map<std::string, int> uses;
  // Counted in a pass of its own so that the first of two equal descriptions gets its suffix too.
  for (const auto& [description, id] : described) ++uses[description];
  std::vector<std::string> out;
  out.reserve(described.size());
  for (const auto& [description, id] : described) {
    if (description.empty()) {
      out.push_back(id);
    } else if (uses[description] > 1) {
      out.push_back(description + " (" + id + ")");
    } else {
      out.push_back(description);
    }
  }
  return out;
}

namespace {

// Building a std::string from a null pointer is undefined, and the server's text fields can be
// null.
std::string text(const char* value) { return value ? value : ""; }

// Gathers the answers for one read_inventory call, on whose stack it lives. Each names vector runs
// parallel to its device vector, so an entry must be added to both or to neither.
struct Reading {
  const Connection* connection;
  std::vector<DeviceInfo> sources;
  std::vector<std::pair<std::string, std::string>> source_names;
  std::vector<DeviceInfo> sinks;
  std::vector<std::pair<std::string, std::string>> sink_names;
  std::string default_sink;
  std::string default_source;
  std::optional<std::string> error;

  static void on_source(pa_context* context, const pa_source_info* info, int eol, void* self) {
    auto* r = static_cast<Reading*>(self);
    if (eol < 0) r->error = pa_strerror(pa_context_errno(context));
    // Called once per source with eol 0, then once more with a positive value at the end or a
    // negative one on failure; only that last call wakes the waiter.
    if (eol != 0) return r->connection->signal();
    // A valid monitor_of_sink marks a source that records a sink's output, which is not offered as
    // an input.
    if (!info || info->monitor_of_sink != PA_INVALID_INDEX) return;
    DeviceInfo d;
    d.id = text(info->name);
    d.type = DeviceType::Input;
    d.index = info->index;
    d.sample_format = info->sample_spec;
    d.transport = transport_of(info->proplist);
    // Copies the id before the next line moves the device away.
    r->source_names.emplace_back(text(info->description), d.id);
    r->sources.push_back(std::move(d));
  }

  static void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* self) {
    auto* r = static_cast<Reading*>(self);
    if (eol < 0) r->error = pa_strerror(pa_context_errno(context));
    if (eol != 0) return r->connection->signal();
    if (!info) return;
    DeviceInfo d;
    d.id = text(info->name);
    d.type = DeviceType::Output;
    d.index = info->index;
    d.sample_format = info->sample_spec;
    d.transport = transport_of(info->proplist);
    d.monitor_source = text(info->monitor_source_name);
    d.monitor_index = info->monitor_source;
    r->sink_names.emplace_back(text(info->description), d.id);
    r->sinks.push_back(std::move(d));
  }

  // Called once, so it signals at once. A null info leaves both defaults empty.
  static void on_server(pa_context*, const pa_server_info* info, void* self) {
    auto* r = static_cast<Reading*>(self);
    if (info) {
      r->default_sink = text(info->default_sink_name);
      r->default_source = text(info->default_source_name);
    }
    r->connection->signal();
  }
};

}  // namespace

// Must not be called from a callback: the Lock would accept it, but waiting on the loop's own
// thread would block the thread that delivers the answers.
util::Result<Inventory> read_inventory(const Connection& connection) {
  Reading r{&connection, {}, {}, {}, {}, {}, {}, {}};
  Connection::Lock lock(connection);
  auto lost = [&] { return util::fail("PulseAudio connection lost: " + connection.error_text()); };
  if (!connection.alive()) return lost();
  pa_context* c = connection.context();
  if (!connection.wait_for(pa_context_get_server_info(c, &Reading::on_server, &r))) return lost();
  if (!connection.wait_for(pa_context_get_source_info_list(c, &Reading::on_source, &r))) return lost();
  if (!connection.wait_for(pa_context_get_sink_info_list(c, &Reading::on_sink, &r))) return lost();
  // A query that the server refused still passes wait_for, so its error is picked up here.
  if (r.error) return util::fail(*r.error);
  Inventory out;
  // Made unique per direction, so an input and an output may still share a name. This has to wait
  // for the full lists, since a duplicate may arrive last.
  auto source_names = unique_names(r.source_names);
  auto sink_names = unique_names(r.sink_names);
  for (std::size_t i = 0; i < r.sources.size(); ++i) r.sources[i].name = source_names[i];
  for (std::size_t i = 0; i < r.sinks.size(); ++i) r.sinks[i].name = sink_names[i];
  out.devices = std::move(r.sources);
  out.devices.insert(out.devices.end(), std::make_move_iterator(r.sinks.begin()),
                     std::make_move_iterator(r.sinks.end()));
  out.default_sink = std::move(r.default_sink);
  out.default_source = std::move(r.default_source);
  return out;
}

std::vector<AudioDevice> audio_devices(const Inventory& inventory) {
  std::vector<AudioDevice> out;
  out.reserve(inventory.devices.size());
  for (const auto& d : inventory.devices) out.push_back(AudioDevice{d.name, d.type, d.id});
  return out;
}

}  // namespace corvane::audio::devices::pulse
