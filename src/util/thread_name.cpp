/*
 * Starts threads that carry a shortened name and keep exceptions inside. The name is cut first,
 * the new thread applies it to itself and then runs the function; the detached form builds on the
 * joinable one and passes its start error on.
 */
#include "util/thread_name.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "util/log.h"

namespace corvane::util {
namespace {
constexpr std::string_view kLogTarget = "corvane::util::thread_name";
}

std::string cut_thread_name(std::string_view name) {
  if (name.size() <= THREAD_NAME_MAX) return std::string(name);
  // name[end] is the first byte dropped, and it exists because the name is longer than the limit.
  // With 14 ASCII bytes and then a two-byte character, end goes from 15 to 14.
  std::size_t end = THREAD_NAME_MAX;
  // Step back over continuation bytes (10xxxxxx) so that a multi-byte character is dropped whole.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void set_current_thread_name(std::string_view name) {
  const std::string cut = cut_thread_name(name);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buffer[THREAD_NAME_MAX + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

Result<std::thread> spawn_named_thread(std::string_view name, std::function<void()> run) {
  try {
    // The capture copies the cut name on the calling thread, so the viewed text need not outlive
    // this call.
    return std::thread([cut = cut_thread_name(name), run = std::move(run)]() {
      set_current_thread_name(cut);
      try {
        run();
      } catch (const std::exception& e) {
        CZ_ERROR("thread {} ended by an exception: {}", cut, e.what());
      } catch (...) {
        CZ_ERROR("thread {} ended by an unknown exception", cut);
      }
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

Result<void> spawn_detached_thread(std::string_view name, std::function<void()> run) {
  auto thread = spawn_named_thread(name, std::move(run));
  if (!thread) return fail(thread.error());
  thread->detach();
  return {};
}

}  // namespace corvane::util
