// The gateway's product-analytics events: coarse labels and small counts only, never a meeting, token, client
// name, path or address. Every property value is text (labels, "true"/"false", decimal counts). This unit names
// every event, key and value set; one builder per event sends through `emit`, which hands the event to the
// application's fire-and-forget sender (finalize::track_event_best_effort) when a task runtime is current on the
// calling thread and drops it otherwise. Nothing here fails, blocks or delays the operation that raised an event.
//
// The request-outcome roll-up counts every HTTP response by class and denial reason and sends the counts as one
// "automation_request_outcome" event every 15 minutes (nothing for a window without traffic); its timer starts
// with the first response counted on a runtime. The client-incompatibility report is sent once per client version,
// for at most 32 versions per run.
//
// Concurrency: the counters and the seen-versions list are mutexes held only for their few updates, never across
// a send or an await; the timer is started once, by an atomic exchange.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "shell/runtime.h"

namespace corvane::gateway::analytics {

using Properties = std::map<std::string, std::string>;

// Hands the event to the analytics sender when a task runtime is current; drops it otherwise.
void emit(const std::string& name, const Properties& properties);
Properties props(std::initializer_list<std::pair<std::string_view, std::string>> pairs);

// The closed value sets, numbered from 0 in the order of their labels.
enum class Surface : std::uint8_t { Ui, Deeplink, Cli };
enum class ConsumerLabel : std::uint8_t { Loopback, Cli, Mcp, Paired };
enum class RevokeReason : std::uint8_t { Operator, Disabled, Expired, Superseded, KillSwitch };
enum class Direction : std::uint8_t { ClientOlder, ClientNewer, Unrecognized };
enum class EgressDecision : std::uint8_t { Allowed, DeniedNotApproved, DeniedKillSwitch, DeniedPrivateAddress };
enum class Door : std::uint8_t { Http, Mcp, Deeplink, Webhooks };
enum class DeliveryOutcome : std::uint8_t { Delivered, Retried, DroppedAfterRetries, Suppressed };
enum class WaitReason : std::uint8_t { Satisfied, Timeout, ClientGone, Superseded, AccessEnded };
enum class WaitedBucket : std::uint8_t { Under5s, Under1m, Under5m, Longer };
enum class SetupStep : std::uint8_t { Detect, Install, Grant, Uninstall };
enum class SetupOutcome : std::uint8_t { Succeeded, Failed, Cancelled };
enum class PairingOutcome : std::uint8_t { Approved, Denied, Expired, Cancelled };
enum class Admission : std::uint8_t { Admitted, RejectedUnsupportedType, RejectedTooLarge, RejectedNoCapacity };
enum class SizeBucket : std::uint8_t { Under10mb, Under100mb, Under1gb, Larger, Unknown };
enum class RunOutcome : std::uint8_t { Succeeded, Failed, Cancelled };

std::string_view label(Surface v);
std::string_view label(ConsumerLabel v);
std::string_view label(RevokeReason v);
std::string_view label(Direction v);
std::string_view label(EgressDecision v);
std::string_view label(Door v);
std::string_view label(DeliveryOutcome v);
std::string_view label(WaitReason v);
std::string_view label(WaitedBucket v);
std::string_view label(SetupStep v);
std::string_view label(SetupOutcome v);
std::string_view label(PairingOutcome v);
std::string_view label(Admission v);
std::string_view label(SizeBucket v);
std::string_view label(RunOutcome v);

// The buckets callers form: whole seconds waited (below 5, 60, 300, else longer); an import's byte size (below
// 10 MiB, 100 MiB, 1 GiB, else larger; unknown without a size).
WaitedBucket waited_bucket(std::uint64_t seconds);
SizeBucket size_bucket(std::optional<std::uint64_t> bytes);

void emit_enabled_changed(bool enabled, Surface surface);
void emit_consumer_granted(ConsumerLabel kind, std::uint8_t scope_count);
void emit_consumer_revoked(ConsumerLabel kind, RevokeReason reason);
void emit_egress_decision(EgressDecision decision);
void emit_door_changed(Door door, bool open);
void emit_delivery_outcome(bool server_sent, DeliveryOutcome outcome, std::uint8_t attempt);
void emit_wait_ended(WaitReason reason, WaitedBucket waited);
void emit_assistant_setup(SetupStep step, SetupOutcome outcome);
void emit_pairing_outcome(PairingOutcome outcome);
void emit_import_admission(Admission admission, SizeBucket size);
void emit_summary_run_outcome(RunOutcome outcome, std::uint8_t attempt);

// ---- Request outcomes -----------------------------------------------------------------------------------------

// The marker an error reply of the gateway leaves in its response for the roll-up: the 401 "unauthorized" reply,
// both 403 "insufficient_scope" replies and the 403 "not_prearmed" reply; no other reply carries one.
enum class DenialReason : std::uint8_t { Unauthorized, InsufficientScope, NotPrearmed };
enum class OutcomeClass : std::uint8_t { Ok, Denied, Failed };

// The six counters; every increment saturates at the largest u32.
struct OutcomeCounts {
  std::uint32_t ok = 0, denied = 0, failed = 0;
  std::uint32_t denied_unauthorized = 0, denied_insufficient_scope = 0, denied_not_prearmed = 0;
  bool operator==(const OutcomeCounts&) const = default;
};

inline constexpr std::chrono::seconds ROLLUP_WINDOW{900};

// How the roll-up's timer waits out one window (unset: a runtime timer).
using RollupSleeper = std::function<shell::Task<void>(std::chrono::seconds)>;

// One roll-up: the process has one (`request_outcomes()`); tests make their own.
class OutcomeRollup {
 public:
  explicit OutcomeRollup(RollupSleeper sleep = {}) : sleep_(std::move(sleep)) {}

  // Counts one response (a reason counts only with the denied class; denied without one counts `denied` alone).
  // On a runtime thread the first call also starts the flush timer there: forever, sleep a window, then flush.
  void record(OutcomeClass outcome, std::optional<DenialReason> reason = std::nullopt);
  // Takes and clears the counts; emits them with "window_minutes" "15" unless ok, denied and failed are all 0.
  void flush();
  OutcomeCounts counts() const;
  bool timer_started() const { return timer_started_.load(); }

 private:
  mutable std::mutex mutex_;
  OutcomeCounts counts_;
  std::atomic<bool> timer_started_{false};
  RollupSleeper sleep_;
};

OutcomeRollup& request_outcomes();
void record_request_outcome(OutcomeClass outcome, std::optional<DenialReason> reason = std::nullopt);
void flush_request_outcome_rollup();

// ---- Client versions ------------------------------------------------------------------------------------------

using VersionTriple = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// (major, minor, patch) of a version text cut at the first "-" or "+"; missing minor or patch are 0, parts past the
// third ignored; each part present a non-empty run of digits fitting 32 bits (no white space), else none.
std::optional<VersionTriple> version_triple(std::string_view text);

inline constexpr std::size_t MAX_INCOMPATIBLE_CLIENTS = 32;

// The versions reported so far: the process has one (`incompatible_clients()`); tests make their own.
class IncompatibleClients {
 public:
  // Reports "automation_client_incompatible" for a client version not seen before while fewer than 32 were:
  // direction from comparing the triples (equal or unparsable: unrecognized), `server_version` always our own.
  void note(std::string_view client_version, std::string_view server_version);

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

IncompatibleClients& incompatible_clients();
void note_client_incompatible(std::string_view client_version, std::string_view server_version);

}  // namespace corvane::gateway::analytics
