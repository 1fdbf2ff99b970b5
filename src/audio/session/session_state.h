// The vocabulary of the session owner: the phases a recording session passes through, the commands that move
// it, the effects a transition asks for, the verdict of each submit, and the compact phase word that every
// other thread reads without a lock.
//
// Phases, by code: Idle 0, Starting 1, Recording 2, Stopping 3, Settling 4 (until its deadline, after which it
// counts as Idle), Poisoned 5 (terminal: starts refused, stops let through). `State` is the phase with its data;
// its variant index is the phase code.
//
// The phase word (64 bits): code in bits 0-2, capture-live in bit 3, start-claim in bit 4, and only for Settling
// the deadline in whole microseconds since the owner's creation in bits 8-63. `decode_phase` applies the Settling
// rule at a given instant; it allocates nothing and takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/session/origin.h"

namespace corvane::audio::session {

using Instant = std::chrono::steady_clock::time_point;

enum class PhaseCode : std::uint8_t { Idle = 0, Starting = 1, Recording = 2, Stopping = 3, Settling = 4, Poisoned = 5 };
std::string_view phase_name(PhaseCode code);

// The payload of a start.
struct StartRequest {
  std::optional<Instant> intent_at;  // absent: no age check
  std::string session_key;           // random UUID v4 of this attempt (and of the recording if it succeeds)
  Origin origin = Origin::MainWindow;
  bool operator==(const StartRequest&) const = default;
};

namespace phase {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Starting {
  StartRequest request;
  std::optional<Instant> resume_settling_until;  // the Settling deadline this start interrupted
  bool stop_requested_by_detection = false;
  bool operator==(const Starting&) const = default;
};
struct Recording {
  StartRequest request;
  bool operator==(const Recording&) const = default;
};
struct Stopping {
  bool was_recording = false;
  Origin origin = Origin::MainWindow;
  bool operator==(const Stopping&) const = default;
};
struct Settling {
  Instant deadline;
  bool operator==(const Settling&) const = default;
};
struct Poisoned {
  bool operator==(const Poisoned&) const = default;
};
}  // namespace phase

using State = std::variant<phase::Idle, phase::Starting, phase::Recording, phase::Stopping, phase::Settling,
                           phase::Poisoned>;
inline PhaseCode code_of(const State& state) { return static_cast<PhaseCode>(state.index()); }

namespace command {
struct Start {
  StartRequest request;
};
struct Stop {
  Origin origin = Origin::MainWindow;
};
struct StartSucceeded {};
struct StartFailed {};
struct CaptureReleased {};
struct StopFinished {};
}  // namespace command

using Command = std::variant<command::Start, command::Stop, command::StartSucceeded, command::StartFailed,
                             command::CaptureReleased, command::StopFinished>;

// The debug form of a command for log lines ("Stop { origin: TrayItem }").
std::string debug_text(const Command& command);

enum class EffectKind : std::uint8_t { ArmHeartbeat, HeartbeatGrace, ResetStopPhase, ReissueStop };
struct Effect {
  EffectKind kind = EffectKind::ArmHeartbeat;
  std::chrono::milliseconds duration{0};  // HeartbeatGrace only
  bool operator==(const Effect&) const = default;
};

enum class Verdict : std::uint8_t {
  Applied = 0,
  NothingToStop = 1,
  AlreadyActive = 2,
  StillStopping = 3,
  StartPending = 4,
  StopInFlight = 5,
  IntentExpired = 6,
  OwnerPoisoned = 7,
  NotApplicable = 8,
};
std::string_view verdict_name(Verdict verdict);

struct Transition {
  std::vector<Effect> effects;
  State state;
  Verdict verdict = Verdict::Applied;
};

inline constexpr std::chrono::seconds SETTLING_PERIOD{15};
inline constexpr std::chrono::seconds STOP_HEARTBEAT_GRACE{10};

// ---- The phase word ------------------------------------------------------------------------------------------

inline constexpr std::uint64_t PHASE_CODE_BITS = 0x7;
inline constexpr std::uint64_t CAPTURE_LIVE_BIT = 1u << 3;
inline constexpr std::uint64_t START_CLAIM_BIT = 1u << 4;
inline constexpr int DEADLINE_SHIFT = 8;
inline constexpr std::uint64_t DEADLINE_MAX_US = (std::uint64_t{1} << 56) - 1;

// The word of a state: `deadline_us` is used for Settling only (and clamped to 56 bits).
constexpr std::uint64_t encode_phase_word(PhaseCode code, bool capture_live, bool start_claim,
                                          std::uint64_t deadline_us) {
  std::uint64_t word = static_cast<std::uint64_t>(code) & PHASE_CODE_BITS;
  if (capture_live) word |= CAPTURE_LIVE_BIT;
  if (start_claim) word |= START_CLAIM_BIT;
  if (code == PhaseCode::Settling) word |= (deadline_us > DEADLINE_MAX_US ? DEADLINE_MAX_US : deadline_us) << DEADLINE_SHIFT;
  return word;
}

// The phase the word shows `now_us` microseconds after the owner's creation: Settling whose deadline has come
// reads as Idle. Codes above 5 never occur; they read as Poisoned.
constexpr PhaseCode decode_phase(std::uint64_t word, std::int64_t now_us) {
  auto code = word & PHASE_CODE_BITS;
  if (code > 5) return PhaseCode::Poisoned;
  if (code == 4 && now_us >= 0 && static_cast<std::uint64_t>(now_us) >= (word >> DEADLINE_SHIFT)) return PhaseCode::Idle;
  return static_cast<PhaseCode>(code);
}

constexpr bool capture_live(std::uint64_t word) { return (word & CAPTURE_LIVE_BIT) != 0; }
constexpr bool start_claimed(std::uint64_t word) { return (word & START_CLAIM_BIT) != 0; }
constexpr std::uint64_t settling_deadline_us(std::uint64_t word) { return word >> DEADLINE_SHIFT; }

// True in Starting, Recording, Stopping and Poisoned: a recording is (or may be) holding the devices and its
// folder.
constexpr bool phase_is_busy(PhaseCode code) {
  return code == PhaseCode::Starting || code == PhaseCode::Recording || code == PhaseCode::Stopping ||
         code == PhaseCode::Poisoned;
}

}  // namespace corvane::audio::session
