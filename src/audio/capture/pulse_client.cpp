/*
 * Brings up a PulseAudio context on its own loop thread and tears it down again. `connect` waits
 * under the loop lock until the context is ready or has failed; `on_state` signals on state
 * changes, which wakes that wait and also `wait_for` when the connection is lost.
 */
#include "audio/capture/pulse_client.h"

namespace corvane::audio::capture::pulse_client {

util::Result<std::unique_ptr<Client>> Client::connect(const char* client_name) {
  auto client = std::unique_ptr<Client>(new Client());
  client->loop_ = pa_threaded_mainloop_new();
  if (!client->loop_) return util::fail("Failed to create the PulseAudio main loop");
  client->context_ = pa_context_new(pa_threaded_mainloop_get_api(client->loop_), client_name);
  if (!client->context_) return util::fail("Failed to create the PulseAudio context");
  // The client lives on the heap, so this pointer stays valid when the unique_ptr is moved to the
  // caller.
  pa_context_set_state_callback(client->context_, &Client::on_state, client.get());
  if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return util::fail("Failed to connect to PulseAudio: " + client->error_text());
  }
  // Declared after `client`, so a failed return releases the lock before the destructor runs and
  // takes it itself. Taking it before the thread starts keeps a state change from slipping between
  // the check and the wait.
  Lock lock(*client);
  if (pa_threaded_mainloop_start(client->loop_) < 0) return util::fail("Failed to start the PulseAudio main loop");
  client->started_ = true;
  for (;;) {
    auto state = pa_context_get_state(client->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return util::fail("Failed to connect to PulseAudio: " + client->error_text());
    client->wait();
  }
  return client;
}

Client::~Client() {
  if (loop_ && started_) pa_threaded_mainloop_lock(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ && started_) {
    // The lock must be released before the stop, which waits for the loop thread to end and would
    // deadlock otherwise.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

bool Client::alive() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string Client::error_text() const {
  return context_ ? pa_strerror(pa_context_errno(context_)) : "PulseAudio context unavailable";
}

bool Client::wait_for(pa_operation* op) const {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && alive()) wait();
  // An operation cancelled by a lost connection is not DONE, so it answers false.
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

void Client::on_state(pa_context*, void* self) {
  auto* client = static_cast<Client*>(self);
  pa_threaded_mainloop_signal(client->loop_, 0);
}

}  // namespace corvane::audio::capture::pulse_client
