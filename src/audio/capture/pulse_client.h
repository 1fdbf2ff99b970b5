// A small PulseAudio client for the watchers of this folder (the system-audio detector, the input level source
// and the system-audio probe): one threaded main loop with one connected context. It connects to the default
// server (PULSE_SERVER when set) and never spawns one.
//
// Concurrency: every use of the context happens with the loop locked (`Lock`); callbacks run on the loop's
// thread with the lock held and must not take it again. Destroying the client disconnects and stops the loop
// thread; callers clear their callbacks (under the lock) before that.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

#include "util/result.h"

namespace corvane::audio::capture::pulse_client {

class Client {
 public:
  // Errors: "Failed to connect to PulseAudio: {why}" and the main loop's set-up failures.
  static util::Result<std::unique_ptr<Client>> connect(const char* client_name);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  class Lock {
   public:
    explicit Lock(const Client& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return context_; }
  // Loop locked, never on the loop's thread: waits for a signal.
  void wait() const { pa_threaded_mainloop_wait(loop_); }
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }
  // Loop locked: the context is still connected.
  bool alive() const;
  std::string error_text() const;
  // Loop locked: waits until `op` is done (its callback signals) or the connection is lost; unrefs it. False
  // when `op` is null or the connection was lost first.
  bool wait_for(pa_operation* op) const;

 private:
  Client() = default;
  static void on_state(pa_context* context, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

}  // namespace corvane::audio::capture::pulse_client
