#include "audio/capture/resource_registry.h"

#include <fmt/format.h>

#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::capture {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::capture::resource_registry";

using Clock = std::chrono::steady_clock;

// Device-related details are logged only as their tokens.
std::string logged_detail(ResourceKind kind, const std::string& detail) {
  return static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(ResourceKind::IoProc)
             ? util::hash_and_remember(detail)
             : detail;
}

long long age_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

struct ResourceRegistry::State {
  struct Live {
    ResourceKind kind;
    std::string owner;
    std::string detail;
    Clock::time_point registered;
    bool reported = false;
  };

  explicit State(bool strict) : strict(strict) {}

  // Inserts under the caller's hold of `mutex`.
  std::uint64_t insert_locked(ResourceKind kind, std::string_view owner, std::string detail) {
    std::uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
    entries.emplace(id, Live{kind, std::string(owner), std::move(detail), Clock::now()});
    return id;
  }

  void remove(std::uint64_t id) {
    std::optional<Live> gone;
    {
      std::lock_guard lock(mutex);
      auto it = entries.find(id);
      if (it == entries.end()) return;
      gone = std::move(it->second);
      entries.erase(it);
    }
    CZ_INFO("[RESOURCE] end {} {} age_ms={} detail={}", resource_kind_name(gone->kind), gone->owner,
            age_ms(gone->registered), logged_detail(gone->kind, gone->detail));
  }

  mutable std::mutex mutex;
  std::map<std::uint64_t, Live> entries;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> leak_total{0};
  std::atomic<bool> strict;
};

std::string_view resource_kind_name(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::InputStream: return "input_stream";
    case ResourceKind::OutputStream: return "output_stream";
    case ResourceKind::Tap: return "tap";
    case ResourceKind::Aggregate: return "aggregate";
    case ResourceKind::IoProc: return "io_proc";
    case ResourceKind::ChildProcess: return "child_process";
    case ResourceKind::File: return "file";
    case ResourceKind::Thread: return "thread";
  }
  return "unknown";
}

std::string ResourceRefused::message() const {
  return fmt::format("a {} is already live ({}); {} was refused a second one", resource_kind_name(kind), live_detail,
                     owner);
}

ResourceRegistry::ResourceRegistry(bool strict) : state_(std::make_shared<State>(strict)) {}

ResourceGuard ResourceRegistry::register_resource(ResourceKind kind, std::string_view owner, std::string detail) {
  std::lock_guard lock(state_->mutex);
  return ResourceGuard(state_, state_->insert_locked(kind, owner, std::move(detail)));
}

std::expected<ResourceGuard, ResourceRefused> ResourceRegistry::register_exclusive(ResourceKind kind,
                                                                                   std::string_view owner,
                                                                                   std::string detail) {
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, entry] : state_->entries) {
    if (entry.kind != kind) continue;
    if (state_->strict.load()) {
      CZ_WARN("[RESOURCE] refused a second {} for {}: {} is live", resource_kind_name(kind), owner,
              logged_detail(kind, entry.detail));
      return std::unexpected(ResourceRefused{kind, std::string(owner), entry.detail});
    }
    CZ_WARN("[RESOURCE] second {} for {} allowed (resource_registry_strict is off): {} is live",
            resource_kind_name(kind), owner, logged_detail(kind, entry.detail));
    break;
  }
  return ResourceGuard(state_, state_->insert_locked(kind, owner, std::move(detail)));
}

std::vector<std::string> ResourceRegistry::report_leaks(std::string_view label) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, entry] : state_->entries) {
      if (entry.reported) continue;
      entry.reported = true;
      lines.push_back(fmt::format("[RESOURCE_LEAK] {} {} age_ms={} scope={} detail={}", resource_kind_name(entry.kind),
                                  entry.owner, age_ms(entry.registered), label,
                                  logged_detail(entry.kind, entry.detail)));
    }
  }
  state_->leak_total.fetch_add(lines.size(), std::memory_order_relaxed);
  for (const auto& line : lines) CZ_WARN("{}", line);
  return lines;
}

void ResourceRegistry::set_strict(bool strict) { state_->strict.store(strict); }
bool ResourceRegistry::strict() const { return state_->strict.load(); }
std::uint64_t ResourceRegistry::leaks_reported() const { return state_->leak_total.load(std::memory_order_relaxed); }

std::vector<ResourceRegistry::Entry> ResourceRegistry::live() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Entry> out;
  out.reserve(state_->entries.size());
  for (const auto& [id, entry] : state_->entries) out.push_back({entry.kind, entry.owner, entry.detail});
  return out;
}

ResourceGuard::ResourceGuard(std::shared_ptr<ResourceRegistry::State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

ResourceGuard::ResourceGuard(ResourceGuard&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

ResourceGuard& ResourceGuard::operator=(ResourceGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ResourceGuard::~ResourceGuard() { release(); }

void ResourceGuard::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state_.reset();
  state->remove(id_);
}

ResourceRegistry& process_registry() {
  static ResourceRegistry registry(true);
  return registry;
}

void register_child(ResourceRegistry& registry, util::ChildGuard& child, std::string_view owner) {
  auto guard = registry.register_resource(ResourceKind::ChildProcess, owner, fmt::format("pid={}", child.pid()));
  child.set_registration(util::ChildRegistration(std::move(guard)));
}

util::Result<util::ChildGuard> spawn_registered(ResourceRegistry& registry, std::string_view owner,
                                                const std::vector<std::string>& argv, util::SpawnOptions options) {
  auto child = util::ChildGuard::spawn(argv, options);
  if (!child) return child;
  register_child(registry, *child, owner);
  return child;
}

}  // namespace corvane::audio::capture
