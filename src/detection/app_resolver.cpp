/*
 * Each stream passes through resolve_stream, which tries the cache first, then the stream's own
 * properties, then the process table. Whichever source answers, the result goes through the same
 * filter before it is returned, and newly accepted results are stored for later polls. Resolve
 * then drops repeated bundle ids and sweeps old cache entries. Process-table queries run outside
 * the lock, so cached data is copied out before it is checked.
 */
#include "detection/app_resolver.h"

#include <mutex>
#include <set>

#include "detection/app_rules.h"
#include "util/log.h"

namespace corvane::detection {
namespace {

constexpr std::string_view kLogTarget = "corvane::detection::platform::linux";

// An empty string counts as absent: with value "" and fallback "firefox" the result is "firefox",
// and `last` is used only when both are missing or empty.
std::string non_empty_or(const std::optional<std::string>& value, const std::optional<std::string>& fallback,
                         std::string last) {
  if (value && !value->empty()) return *value;
  if (fallback && !fallback->empty()) return *fallback;
  return last;
}

bool names_nothing(const MicStream& s) {
  auto blank = [](const std::optional<std::string>& v) { return !v || v->empty(); };
  return blank(s.app_id) && blank(s.binary) && blank(s.app_name);
}

// The filter with its trace line for a dropped application; `how` is "" or " (cached)".
bool accepted(const std::string& bundle_id, const std::string& name, std::span<const std::string> patterns,
              std::string_view how) {
  switch (judge_app(bundle_id, name, patterns)) {
    case AppVerdict::OwnProcess:
      CZ_TRACE("  Skipping Corvane process{}: {} ({})", how, name, bundle_id);
      return false;
    case AppVerdict::Ignored:
      CZ_TRACE("  Skipping ignored app{}: {} ({})", how, name, bundle_id);
      return false;
    case AppVerdict::Accepted:
      break;
  }
  return true;
}

}  // namespace

// An empty Clock is replaced here because calling an empty std::function throws, and now_ is
// called without a check elsewhere.
AppResolver::AppResolver(std::shared_ptr<ProcessTable> table, Clock now, std::chrono::steady_clock::duration ttl)
    : table_(std::move(table)),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }),
      ttl_(ttl) {}

// Works in two steps: copy the entry under the shared lock, then compare start times with the lock
// released. The copy is needed because another thread may erase or replace the map entry
// meanwhile.
std::optional<AppResolver::Metadata> AppResolver::lookup(std::int32_t pid) {
  std::optional<Metadata> entry;
  {
    std::shared_lock lock(mutex_);
    auto it = cache_.find(pid);
    // An entry aged exactly ttl_ still counts. An older one is only reported as a miss, since
    // erasing needs the exclusive lock; the sweep in resolve removes it.
    if (it == cache_.end() || now_() - it->second.cached_at > ttl_) return std::nullopt;
    entry = it->second;
  }
  if (table_->process_start_time(pid) != entry->start_time) {
    CZ_TRACE("  Cache entry for PID {} is stale (start_time mismatch, likely PID reuse)", pid);
    // A shared lock cannot be upgraded, so the exclusive one is taken separately. If another
    // thread stored a new entry in between, that one is erased too, which costs one more lookup.
    std::unique_lock lock(mutex_);
    cache_.erase(pid);
    return std::nullopt;
  }
  return entry;
}

void AppResolver::store(std::int32_t pid, std::string bundle_id, std::string name) {
  // The process table is queried while building the entry, before the lock is taken. The values
  // follow the field order of Metadata.
  Metadata entry{table_->process_start_time(pid), std::move(bundle_id), std::move(name), now_()};
  std::unique_lock lock(mutex_);
  cache_.insert_or_assign(pid, std::move(entry));
}

std::optional<DetectedApp> AppResolver::resolve_from_process_table(std::int32_t pid,
                                                                   std::span<const std::string> patterns) {
  CZ_WARN("Recording stream of PID {} names no application - trying fallback detection", pid);
  auto process = table_->process_name(pid);
  if (!process) {
    CZ_WARN("  Fallback failed - could not find process info for PID {}", pid);
    store(pid, "", "");
    return std::nullopt;
  }
  CZ_TRACE("  Fallback found process name: {}", *process);
  // Only the process name is available here. "Zoom Helper" yields us.zoom.xos, while a name of
  // exactly "Zoom" has no parent and is stored as unresolvable.
  auto parent = resolve_helper_to_parent("", *process);
  if (!parent) {
    CZ_TRACE("  Unknown helper process, skipping: {}", *process);
    store(pid, "", *process);
    return std::nullopt;
  }
  auto& [bundle_id, name] = *parent;
  CZ_TRACE("  Mapped helper process '{}' to: {} [{}]", *process, name, bundle_id);
  if (!accepted(bundle_id, name, patterns, "")) return std::nullopt;
  CZ_INFO("  Detected microphone usage via helper: {} ({})", name, bundle_id);
  store(pid, bundle_id, name);
  return DetectedApp{bundle_id, name, std::nullopt};
}

std::optional<DetectedApp> AppResolver::resolve_stream(const MicStream& stream,
                                                       std::span<const std::string> patterns) {
  const std::int32_t pid = stream.pid;
  if (auto cached = lookup(pid)) {
    CZ_TRACE("  Using cached metadata for PID {}: {} [{}]", pid, cached->name, cached->bundle_id);
    if (cached->bundle_id.empty()) {
      CZ_TRACE("  Skipping known-unresolvable PID {} ({})", pid, cached->name);
      return std::nullopt;
    }
    // Patterns may have changed since the entry was stored, so a cached application is judged
    // again on each hit.
    if (!accepted(cached->bundle_id, cached->name, patterns, " (cached)")) return std::nullopt;
    CZ_INFO("  Detected microphone usage (cached): {} ({})", cached->name, cached->bundle_id);
    return DetectedApp{cached->bundle_id, cached->name, std::nullopt};
  }

  CZ_TRACE("  Cache miss for PID {}, performing lookup", pid);
  if (names_nothing(stream)) return resolve_from_process_table(pid, patterns);

  // With PID 4321 and only app_name "Recorder" set, the id becomes "unknown.pid.4321" and the name
  // stays "Recorder".
  std::string bundle_id = non_empty_or(stream.app_id, stream.binary, "unknown.pid." + std::to_string(pid));
  std::string name = non_empty_or(stream.app_name, stream.binary, "Unknown App (" + std::to_string(pid) + ")");
  if (auto parent = resolve_helper_to_parent(bundle_id, name)) {
    CZ_TRACE("  Resolved helper '{}' [{}] -> '{}' [{}]", name, bundle_id, parent->second, parent->first);
    bundle_id = std::move(parent->first);
    name = std::move(parent->second);
  }
  CZ_TRACE("  PID {} = {} [{}]", pid, name, bundle_id);
  if (!accepted(bundle_id, name, patterns, "")) return std::nullopt;
  CZ_INFO("  Detected microphone usage: {} ({})", name, bundle_id);
  // Stores copies, and must precede the return, which moves both strings away.
  store(pid, bundle_id, name);
  return DetectedApp{std::move(bundle_id), std::move(name), std::nullopt};
}

std::vector<DetectedApp> AppResolver::resolve(std::span<const MicStream> streams,
                                              std::span<const std::string> patterns) {
  std::vector<DetectedApp> apps;
  std::set<std::string, std::less<>> seen;
  for (const auto& stream : streams) {
    auto app = resolve_stream(stream, patterns);
    if (!app) continue;
    // The set keeps its own copy of the id, so the application can be moved into the result below.
    // Rejected streams never reach this point and so reserve no id.
    if (!seen.insert(app->bundle_id).second) {
      CZ_TRACE("  Deduplicating {} (same bundle_id: {})", app->name, app->bundle_id);
      continue;
    }
    apps.push_back(std::move(*app));
  }
  const auto now = now_();
  std::unique_lock lock(mutex_);
  // An entry stored by another thread after `now` was read has a negative age and is kept.
  std::erase_if(cache_, [&](const auto& entry) { return now - entry.second.cached_at > ttl_; });
  return apps;
}

void AppResolver::clear() {
  std::unique_lock lock(mutex_);
  cache_.clear();
}

// Includes known-unresolvable processes and expired entries that no sweep has removed yet.
std::size_t AppResolver::cached_entries() const {
  std::shared_lock lock(mutex_);
  return cache_.size();
}

}  // namespace corvane::detection
