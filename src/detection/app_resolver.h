// Turns the recording streams of one probe into the applications to report, remembering per process id what it
// learned for 60 seconds so that later polls are cheap and a process that names no application is not looked up
// again on every poll.
//
// A stream names its application through the sound server's properties: bundle id = "application.id", else
// "application.process.binary", else "unknown.pid.{pid}"; name = "application.name", else the binary, else
// "Unknown App ({pid})". A stream that carries none of the three is looked up in the process table: its executable
// name is folded to a parent application by the name rows of resolve_helper_to_parent, and a process without a
// parent is remembered as known-unresolvable. Helpers are folded to their parents; this program's own processes and
// the ignored applications are dropped (and never remembered, so a changed ignore list applies at the next poll);
// duplicates by bundle id keep the first stream's application.
//
// The cache: an entry counts while it is at most `ttl` old and the process's start time still equals the one
// stored with it (both absent counting as equal), so a process id reused by a new process is looked up afresh.
// Entries older than `ttl` are swept at the end of each resolve; clear() empties the cache.
//
// Concurrency: resolve may run on several threads at once (the detector loop, an immediate probe, a probe that
// overran its watchdog); the cache sits behind a reader-writer lock held only for one lookup, insert, removal or
// sweep, never across a process-table query.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "detection/process_table.h"
#include "detection/types.h"

namespace corvane::detection {

// One recording stream that counts as microphone use, with the properties that name its application.
struct MicStream {
  std::int32_t pid = 0;
  std::optional<std::string> app_id;    // "application.id"
  std::optional<std::string> binary;    // "application.process.binary"
  std::optional<std::string> app_name;  // "application.name"
};

inline constexpr std::chrono::seconds METADATA_CACHE_TTL{60};

class AppResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` unset: the steady clock.
  explicit AppResolver(std::shared_ptr<ProcessTable> table, Clock now = {},
                       std::chrono::steady_clock::duration ttl = METADATA_CACHE_TTL);

  // The applications of `streams`, in stream order, after folding, filtering and removal of duplicates.
  std::vector<DetectedApp> resolve(std::span<const MicStream> streams, std::span<const std::string> patterns);

  void clear();
  std::size_t cached_entries() const;

 private:
  struct Metadata {
    std::optional<std::uint64_t> start_time;
    std::string bundle_id;  // empty: no application found for this process id
    std::string name;
    std::chrono::steady_clock::time_point cached_at;
  };

  std::optional<Metadata> lookup(std::int32_t pid);
  void store(std::int32_t pid, std::string bundle_id, std::string name);
  std::optional<DetectedApp> resolve_stream(const MicStream& stream, std::span<const std::string> patterns);
  std::optional<DetectedApp> resolve_from_process_table(std::int32_t pid, std::span<const std::string> patterns);

  std::shared_ptr<ProcessTable> table_;
  Clock now_;
  std::chrono::steady_clock::duration ttl_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::int32_t, Metadata> cache_;
};

}  // namespace corvane::detection
