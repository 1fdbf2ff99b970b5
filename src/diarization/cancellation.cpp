/*
 * Keeps one map from meeting id to a shared atomic flag, and every function locks it for its whole
 * access. The run holds the same atomic as the map, so a cancel request reaches it without any
 * call into the run.
 */
#include "diarization/cancellation.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace corvane::diarization {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, CancelFlag, std::less<>> flags;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

util::Result<CancelFlag> register_cancellation(const std::string& meeting_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.flags.contains(meeting_id)) {
    return util::fail(fmt::format("diarization already running for meeting {}", meeting_id));
  }
  CancelFlag flag = make_cancel_flag();
  r.flags.emplace(meeting_id, flag);
  return flag;
}

void clear_cancellation(const std::string& meeting_id, const CancelFlag& flag) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.flags.find(meeting_id);
  // Compares pointers, not values: a late clear with run A's flag finds run B's flag under the
  // same id and leaves it registered.
  if (it != r.flags.end() && it->second == flag) r.flags.erase(it);
}

bool request_cancellation(const std::string& meeting_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.flags.find(meeting_id);
  if (it == r.flags.end()) return false;
  it->second->store(true);
  return true;
}

}  // namespace corvane::diarization
