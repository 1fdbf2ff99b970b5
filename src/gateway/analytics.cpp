/*
 * Turns typed gateway outcomes into text-only events: builders map enums through `label`, numbers
 * through std::to_string and booleans through `flag`, gather the pairs with `props` and pass them
 * to `emit`. Two process-wide objects keep state between calls. The request roll-up adds up counts
 * until `flush` drains them, called by its own timer task or from outside; the incompatible-client
 * list remembers version texts so that a repeat sends nothing. Both touch their state inside a
 * short lock and call `emit` only after releasing it.
 */
#include "gateway/analytics.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "finalize/analytics_events.h"
#include "gateway/server_version.h"

namespace corvane::gateway::analytics {
namespace {

// Uses the enumerator's number as the index, so the label order must match the enum order. A
// number past the end yields the last label instead of reading outside the array: with three
// labels, 1 gives the second and 7 gives the third. The views point at string literals and
// therefore stay valid for the whole run.
template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& labels, E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? labels[index] : labels[N - 1];
}

std::string flag(bool value) { return value ? "true" : "false"; }

// Sticks at 4294967295. Wrapping to 0 would make a very busy window look empty to `flush`, which
// skips zero totals.
void saturating_increment(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// Accepts only a non-empty run of ASCII digits that fits 32 bits. "007" gives 7; "", "+1" and "1a"
// give none.
std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t value = 0;
  // The digits are already checked, so the failure left to catch here is overflow: "4294967296"
  // reports out of range and gives none.
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

void emit(const std::string& name, const Properties& properties) {
  if (shell::Runtime::current() == nullptr) return;
  finalize::track_event_best_effort(name, properties);
}

// `emplace` keeps the first value when a key occurs twice, and the map orders the properties by
// key, not by their order in the call.
Properties props(std::initializer_list<std::pair<std::string_view, std::string>> pairs) {
  Properties out;
  for (const auto& [key, value] : pairs) out.emplace(std::string(key), value);
  return out;
}

// For this and the overloads below, a new enumerator needs its label at the same position and a
// larger array size. Without them its number runs past the array and `pick` reports it under the
// last label, here "cli".
std::string_view label(Surface v) {
  static constexpr std::array<std::string_view, 3> L{"ui", "deeplink", "cli"};
  return pick(L, v);
}
std::string_view label(ConsumerLabel v) {
  static constexpr std::array<std::string_view, 4> L{"loopback", "cli", "mcp", "paired"};
  return pick(L, v);
}
std::string_view label(RevokeReason v) {
  static constexpr std::array<std::string_view, 5> L{"operator", "disabled", "expired", "superseded", "kill_switch"};
  return pick(L, v);
}
std::string_view label(Direction v) {
  static constexpr std::array<std::string_view, 3> L{"client_older", "client_newer", "unrecognized"};
  return pick(L, v);
}
std::string_view label(EgressDecision v) {
  static constexpr std::array<std::string_view, 4> L{"allowed", "denied_not_approved", "denied_kill_switch",
                                                     "denied_private_address"};
  return pick(L, v);
}
std::string_view label(Door v) {
  static constexpr std::array<std::string_view, 4> L{"http", "mcp", "deeplink", "webhooks"};
  return pick(L, v);
}
std::string_view label(DeliveryOutcome v) {
  static constexpr std::array<std::string_view, 4> L{"delivered", "retried", "dropped_after_retries", "suppressed"};
  return pick(L, v);
}
std::string_view label(WaitReason v) {
  static constexpr std::array<std::string_view, 5> L{"satisfied", "timeout", "client_gone", "superseded",
                                                     "access_ended"};
  return pick(L, v);
}
std::string_view label(WaitedBucket v) {
  static constexpr std::array<std::string_view, 4> L{"under_5s", "under_1m", "under_5m", "longer"};
  return pick(L, v);
}
std::string_view label(SetupStep v) {
  static constexpr std::array<std::string_view, 4> L{"detect", "install", "grant", "uninstall"};
  return pick(L, v);
}
std::string_view label(SetupOutcome v) {
  static constexpr std::array<std::string_view, 3> L{"succeeded", "failed", "cancelled"};
  return pick(L, v);
}
std::string_view label(PairingOutcome v) {
  static constexpr std::array<std::string_view, 4> L{"approved", "denied", "expired", "cancelled"};
  return pick(L, v);
}
std::string_view label(Admission v) {
  static constexpr std::array<std::string_view, 4> L{"admitted", "rejected_unsupported_type", "rejected_too_large",
                                                     "rejected_no_capacity"};
  return pick(L, v);
}
// "unknown" must stay last: it is both the label for a missing size and what `pick` falls back to.
std::string_view label(SizeBucket v) {
  static constexpr std::array<std::string_view, 5> L{"under_10mb", "under_100mb", "under_1gb", "larger", "unknown"};
  return pick(L, v);
}
std::string_view label(RunOutcome v) {
  static constexpr std::array<std::string_view, 3> L{"succeeded", "failed", "cancelled"};
  return pick(L, v);
}

// Upper bounds are exclusive, so the checks must run in ascending order: 4 is Under5s, 5 is
// Under1m, 60 is Under5m and 300 is Longer.
WaitedBucket waited_bucket(std::uint64_t seconds) {
  if (seconds < 5) return WaitedBucket::Under5s;
  if (seconds < 60) return WaitedBucket::Under1m;
  if (seconds < 300) return WaitedBucket::Under5m;
  return WaitedBucket::Longer;
}

// A missing size and a size of 0 differ: none is Unknown, 0 is Under10mb. The limits are powers of
// 1024, so exactly 10'485'760 bytes (10 * 1024 * 1024) already falls into Under100mb.
SizeBucket size_bucket(std::optional<std::uint64_t> bytes) {
  if (!bytes) return SizeBucket::Unknown;
  if (*bytes < 10'485'760) return SizeBucket::Under10mb;
  if (*bytes < 104'857'600) return SizeBucket::Under100mb;
  if (*bytes < 1'073'741'824) return SizeBucket::Under1gb;
  return SizeBucket::Larger;
}

void emit_enabled_changed(bool enabled, Surface surface) {
  emit("automation_enabled_changed", props({{"enabled", flag(enabled)}, {"surface", std::string(label(surface))}}));
}
// std::to_string promotes the 8-bit count to int, so 3 is sent as the text "3" and not as a
// character with code 3.
void emit_consumer_granted(ConsumerLabel kind, std::uint8_t scope_count) {
  emit("automation_consumer_granted",
       props({{"kind", std::string(label(kind))}, {"scope_count", std::to_string(scope_count)}}));
}
void emit_consumer_revoked(ConsumerLabel kind, RevokeReason reason) {
  emit("automation_consumer_revoked",
       props({{"kind", std::string(label(kind))}, {"reason", std::string(label(reason))}}));
}
void emit_egress_decision(EgressDecision decision) {
  emit("automation_egress_decision", props({{"decision", std::string(label(decision))}}));
}
void emit_door_changed(Door door, bool open) {
  emit("automation_door_changed", props({{"door", std::string(label(door))}, {"open", flag(open)}}));
}
void emit_delivery_outcome(bool server_sent, DeliveryOutcome outcome, std::uint8_t attempt) {
  emit("automation_delivery_outcome", props({{"channel", server_sent ? "sse" : "webhook"},
                                             {"outcome", std::string(label(outcome))},
                                             {"attempt", std::to_string(attempt)}}));
}
void emit_wait_ended(WaitReason reason, WaitedBucket waited) {
  emit("automation_wait_ended",
       props({{"reason", std::string(label(reason))}, {"waited", std::string(label(waited))}}));
}
void emit_assistant_setup(SetupStep step, SetupOutcome outcome) {
  emit("automation_assistant_setup",
       props({{"step", std::string(label(step))}, {"outcome", std::string(label(outcome))}}));
}
void emit_pairing_outcome(PairingOutcome outcome) {
  emit("automation_pairing_outcome", props({{"outcome", std::string(label(outcome))}}));
}
void emit_import_admission(Admission admission, SizeBucket size) {
  emit("automation_import_admission",
       props({{"admission", std::string(label(admission))}, {"size", std::string(label(size))}}));
}
void emit_summary_run_outcome(RunOutcome outcome, std::uint8_t attempt) {
  emit("automation_summary_run_outcome",
       props({{"outcome", std::string(label(outcome))}, {"attempt", std::to_string(attempt)}}));
}

// ---- Request outcomes -----------------------------------------------------------------------------------------

void OutcomeRollup::record(OutcomeClass outcome, std::optional<DenialReason> reason) {
  {
    // The lock covers the whole switch, so a concurrent `flush` can't take `denied` without its
    // matching reason counter. It ends before the runtime is touched.
    std::lock_guard lock(mutex_);
    switch (outcome) {
      case OutcomeClass::Ok:
        saturating_increment(counts_.ok);
        break;
      case OutcomeClass::Failed:
        saturating_increment(counts_.failed);
        break;
      case OutcomeClass::Denied:
        saturating_increment(counts_.denied);
        // An empty optional compares unequal to each reason, so a denial without one raises
        // `denied` alone. The three reason counters can therefore add up to less than `denied`.
        if (reason == DenialReason::Unauthorized) saturating_increment(counts_.denied_unauthorized);
        if (reason == DenialReason::InsufficientScope) saturating_increment(counts_.denied_insufficient_scope);
        if (reason == DenialReason::NotPrearmed) saturating_increment(counts_.denied_not_prearmed);
        break;
    }
  }
  shell::Runtime* runtime = shell::Runtime::current();
  // The order of the two tests matters. Without a runtime the exchange is not reached, so the flag
  // stays false and a later call on a runtime thread can still start the timer. With one, the
  // exchange lets exactly one of several concurrent callers go on to spawn.
  if (runtime == nullptr || timer_started_.exchange(true)) return;
  // The task loops without end and uses `this`, so the roll-up must outlive it; the process-wide
  // one is a function-local static. The sleep comes first, so the first flush happens a full
  // window after the first response counted on a runtime.
  runtime->spawn_task([this]() -> shell::Task<void> {
    for (;;) {
      if (sleep_) {
        auto pending = sleep_(ROLLUP_WINDOW);
        co_await std::move(pending);
      } else {
        co_await shell::sleep_for(ROLLUP_WINDOW);
      }
      flush();
    }
  });
}

// Swaps the counts for zeros in one locked step, so each response lands in exactly one window: one
// recorded during the send counts for the next. The counts are gone even if `emit` then drops the
// event for lack of a runtime.
void OutcomeRollup::flush() {
  OutcomeCounts taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::exchange(counts_, OutcomeCounts{});
  }
  // The reason counters need no test of their own, because `record` raises them only together with
  // `denied`.
  if (taken.ok == 0 && taken.denied == 0 && taken.failed == 0) return;
  emit("automation_request_outcome", props({{"ok", std::to_string(taken.ok)},
                                            {"denied", std::to_string(taken.denied)},
                                            {"failed", std::to_string(taken.failed)},
                                            {"denied_unauthorized", std::to_string(taken.denied_unauthorized)},
                                            {"denied_insufficient_scope",
                                             std::to_string(taken.denied_insufficient_scope)},
                                            {"denied_not_prearmed", std::to_string(taken.denied_not_prearmed)},
                                            {"window_minutes", "15"}}));
}

OutcomeCounts OutcomeRollup::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

// Built on first use, which C++ guarantees to happen once even when threads race for it.
OutcomeRollup& request_outcomes() {
  static OutcomeRollup rollup;
  return rollup;
}

void record_request_outcome(OutcomeClass outcome, std::optional<DenialReason> reason) {
  request_outcomes().record(outcome, reason);
}

void flush_request_outcome_rollup() { request_outcomes().flush(); }

// ---- Client versions ------------------------------------------------------------------------------------------

std::optional<VersionTriple> version_triple(std::string_view text) {
  // Drops the pre-release or build suffix first, as its dots and letters would spoil the number
  // parts: "2.4.1-rc.2" becomes "2.4.1". Without a suffix the search returns npos and the minimum
  // keeps the whole text.
  text = text.substr(0, std::min(text.find_first_of("-+"), text.size()));
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.', start);
    auto part = parse_part(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // One bad part rejects the whole text. "1." fails because the dot promises a second part that
    // turns out empty, and "v1.2" fails on its letter.
    if (!part) return std::nullopt;
    parts[i] = *part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

void IncompatibleClients::note(std::string_view client_version, std::string_view server_version_text) {
  {
    std::lock_guard lock(mutex_);
    // A full list ends all reporting, which bounds both the memory and the linear search below.
    if (seen_.size() >= MAX_INCOMPATIBLE_CLIENTS) return;
    // Compares the raw text, not the parsed triple: "1.2.0" and "1.2.0+a" take two of the 32
    // places and send two events. Unparsable texts take a place too.
    if (std::find(seen_.begin(), seen_.end(), client_version) != seen_.end()) return;
    seen_.emplace_back(client_version);
  }
  Direction direction = Direction::Unrecognized;
  auto client = version_triple(client_version);
  auto server = version_triple(server_version_text);
  if (client && server) {
    // Tuples compare part by part as numbers, so 1.9.0 is older than 1.10.0, which a text
    // comparison would get wrong. Equal triples match neither test and keep Unrecognized.
    if (*client < *server) direction = Direction::ClientOlder;
    if (*client > *server) direction = Direction::ClientNewer;
  }
  // The client's version text stays out of the event; only the direction tells about it.
  // `server_version_text` serves the comparison alone.
  emit("automation_client_incompatible",
       props({{"direction", std::string(label(direction))}, {"server_version", server_version()}}));
}

IncompatibleClients& incompatible_clients() {
  static IncompatibleClients clients;
  return clients;
}

void note_client_incompatible(std::string_view client_version, std::string_view server_version_text) {
  incompatible_clients().note(client_version, server_version_text);
}

}  // namespace corvane::gateway::analytics
