// Named threads. Linux keeps at most 15 bytes of a thread's name (16 with the terminating NUL) and refuses a
// longer one outright, so `cut_thread_name` shortens a name to 15 bytes without splitting a UTF-8 sequence, and
// `spawn_named_thread` starts a thread that names itself (the cut name) before it runs its function.
//
// A thread that cannot be started (the system is out of threads) comes back as an error text, never as an
// exception. An exception escaping the function is caught and logged on the thread; it never ends the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "util/result.h"

namespace corvane::util {

inline constexpr std::size_t THREAD_NAME_MAX = 15;

// `name` cut to at most 15 bytes at a UTF-8 character boundary.
std::string cut_thread_name(std::string_view name);

// Names the calling thread (cut to 15 bytes); failures are ignored (the name is only a diagnostic aid).
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system holds it ("" when it cannot be read).
std::string current_thread_name();

// Starts `run` on a new thread named `name`. The caller joins or detaches the returned thread.
Result<std::thread> spawn_named_thread(std::string_view name, std::function<void()> run);

// The same, detached.
Result<void> spawn_detached_thread(std::string_view name, std::function<void()> run);

}  // namespace corvane::util
