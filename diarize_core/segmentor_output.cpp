/*
 * Sends progress lines to an installed hook or else to stderr, after redacting paths, with one
 * mutex guarding the hook.
 */
#include "diarize_core/segmentor_output.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "util/log_redact.h"

namespace corvane::diarize_core {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

SegmentorPrintHook& installed_hook() {
  static SegmentorPrintHook hook;
  return hook;
}

}  // namespace

SegmentorPrintHook set_segmentor_print_hook(SegmentorPrintHook hook) {
  std::lock_guard lock(hook_mutex());
  return std::exchange(installed_hook(), std::move(hook));
}

void segmentor_print(std::string_view line) {
  const std::string shown = util::redact_paths_in_text(line);
  // The lock is held while the hook runs, so a replaced hook is no longer running once
  // set_segmentor_print_hook returns. A hook must not call either function itself, because the
  // mutex is not recursive.
  std::lock_guard lock(hook_mutex());
  if (installed_hook()) {
    installed_hook()(shown);
    return;
  }
  std::string out = shown + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace corvane::diarize_core
