/*
 * Keeps one process-wide set of hooks behind a mutex; readers get a copy, so hooks run outside the
 * lock and a later install leaves that copy unchanged.
 */
#include "summary/local_models.h"

#include <mutex>

namespace corvane::summary {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}

LocalModelHooks& hooks() {
  static LocalModelHooks installed;
  return installed;
}

}  // namespace

void install_local_model_hooks(LocalModelHooks installed) {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(installed);
}

LocalModelHooks local_model_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks();
}

}  // namespace corvane::summary
