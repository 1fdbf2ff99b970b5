// The registry of live operating-system resources of a recording (audio streams, the system-audio capture and its
// parts, child processes): each resource is entered while it exists, so that two of a kind that must be unique
// cannot coexist, and whatever is still live when a recording stops or ends is named in the log.
//
// Registering returns a ResourceGuard; dropping the guard removes the entry (and logs its end). A registry is a
// shared handle: it lives while its owner, any guard or a SessionEndCheck holds it. `strict` decides whether a
// second exclusive registration of a kind is refused (ResourceRefused) or only warned about; the recording
// manager sets it at each start. Leak reports name each entry at most once. Details of the device kinds (0 to 4)
// reach the log only as "dev#" tokens.
//
// Concurrency: every operation may be called from any thread; the map is behind one mutex, and an exclusive
// registration looks up and inserts under one hold of it, so two racing callers cannot both win.
//
//   ResourceRegistry registry;                                  // strict
//   auto tap = registry.register_exclusive(ResourceKind::Tap, "core_audio", uid);
//   if (!tap) return tap.error().message();
//   auto lines = registry.report_leaks("stop");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/process.h"
#include "util/result.h"

namespace corvane::audio::capture {

enum class ResourceKind : std::uint8_t {
  InputStream = 0,
  OutputStream = 1,
  Tap = 2,
  Aggregate = 3,
  IoProc = 4,
  ChildProcess = 5,
  File = 6,
  Thread = 7,
};

// "input_stream", "output_stream", "tap", "aggregate", "io_proc", "child_process", "file", "thread".
std::string_view resource_kind_name(ResourceKind kind);

// A second exclusive registration refused by a strict registry.
struct ResourceRefused {
  ResourceKind kind;
  std::string owner;        // the refused requester
  std::string live_detail;  // detail of the entry that is live
  // "a <kind> is already live (<live detail>); <owner> was refused a second one"
  std::string message() const;
};

class ResourceGuard;

class ResourceRegistry {
 public:
  struct Entry {
    ResourceKind kind;
    std::string owner;
    std::string detail;
  };

  explicit ResourceRegistry(bool strict = true);

  // Never refuses.
  ResourceGuard register_resource(ResourceKind kind, std::string_view owner, std::string detail);
  // Refuses (strict) or warns about (lenient) a registration while an entry of the same kind is live.
  std::expected<ResourceGuard, ResourceRefused> register_exclusive(ResourceKind kind, std::string_view owner,
                                                                   std::string detail);

  // Names every live entry not named before, one line each, logged at Warn after the lock is released:
  // "[RESOURCE_LEAK] <kind> <owner> age_ms=<ms> scope=<label> detail=<detail>".
  std::vector<std::string> report_leaks(std::string_view label);

  void set_strict(bool strict);
  bool strict() const;
  // Lines reported by report_leaks so far.
  std::uint64_t leaks_reported() const;
  // The live entries in registration order.
  std::vector<Entry> live() const;

 private:
  friend class ResourceGuard;
  struct State;
  std::shared_ptr<State> state_;
};

// Removes its entry when dropped, logging "[RESOURCE] end <kind> <owner> age_ms=<ms> detail=<detail>".
class ResourceGuard {
 public:
  ResourceGuard() = default;
  ResourceGuard(ResourceGuard&& other) noexcept;
  ResourceGuard& operator=(ResourceGuard&& other) noexcept;
  ResourceGuard(const ResourceGuard&) = delete;
  ResourceGuard& operator=(const ResourceGuard&) = delete;
  ~ResourceGuard();

  // Removes the entry now; a second call does nothing.
  void release();
  bool active() const { return state_ != nullptr; }

 private:
  friend class ResourceRegistry;
  ResourceGuard(std::shared_ptr<ResourceRegistry::State> state, std::uint64_t id);
  std::shared_ptr<ResourceRegistry::State> state_;
  std::uint64_t id_ = 0;
};

// Holds a registry; when dropped, reports its leaks with the label "session_end".
class SessionEndCheck {
 public:
  explicit SessionEndCheck(ResourceRegistry registry) : registry_(std::move(registry)) {}
  SessionEndCheck(SessionEndCheck&&) = default;
  SessionEndCheck& operator=(SessionEndCheck&&) = delete;
  SessionEndCheck(const SessionEndCheck&) = delete;
  SessionEndCheck& operator=(const SessionEndCheck&) = delete;
  ~SessionEndCheck() {
    if (registry_) registry_->report_leaks("session_end");
  }

 private:
  std::optional<ResourceRegistry> registry_;
};

// A playing output stream (the one that wakes the audio route) with its registration. `end` pauses the stream
// (a failed pause is ignored), releases it and drops the registration; a second call does nothing; dropping the
// guard ends it. `Stream` needs a `pause()` member.
template <class Stream>
class WakeGuard {
 public:
  WakeGuard() = default;
  WakeGuard(Stream stream, ResourceGuard registration)
      : stream_(std::move(stream)), registration_(std::move(registration)) {}
  WakeGuard(WakeGuard&& other) noexcept
      : stream_(std::move(other.stream_)), registration_(std::move(other.registration_)) {
    other.stream_.reset();
    other.registration_.reset();
  }
  WakeGuard& operator=(WakeGuard&& other) noexcept {
    if (this != &other) {
      end();
      stream_ = std::move(other.stream_);
      registration_ = std::move(other.registration_);
      other.stream_.reset();
      other.registration_.reset();
    }
    return *this;
  }
  ~WakeGuard() { end(); }

  void end() {
    if (stream_) {
      (void)stream_->pause();
      stream_.reset();
    }
    registration_.reset();
  }
  bool ended() const { return !stream_ && !registration_; }

 private:
  std::optional<Stream> stream_;
  std::optional<ResourceGuard> registration_;
};

// The registry of resources that live outside any recording (the converter processes of import and decoding).
ResourceRegistry& process_registry();

// Enters a freshly spawned child in `registry` as ChildProcess with detail "pid=<pid>" and hands the registration
// to the child's guard, which releases it once the child is reaped. Owners: "import", "decoder".
void register_child(ResourceRegistry& registry, util::ChildGuard& child, std::string_view owner);

// Spawns `argv` (see util::ChildGuard::spawn) and registers the child as register_child does.
util::Result<util::ChildGuard> spawn_registered(ResourceRegistry& registry, std::string_view owner,
                                                const std::vector<std::string>& argv,
                                                util::SpawnOptions options = {});

}  // namespace corvane::audio::capture
