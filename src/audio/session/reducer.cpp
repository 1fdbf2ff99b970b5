#include "audio/session/reducer.h"

#include <fmt/format.h>

#include <array>
#include <type_traits>

#include "audio/session/start/start_call.h"

namespace corvane::audio::session {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Transition unchanged(const State& state, Verdict verdict) { return Transition{{}, state, verdict}; }

bool too_old(const StartRequest& request, Instant now) {
  if (!request.intent_at) return false;
  auto age = now > *request.intent_at ? now - *request.intent_at : Instant::duration::zero();
  return age > START_INTENT_MAX_AGE;
}

Transition start_from_rest(const State& state, const command::Start& start, Instant now,
                           std::optional<Instant> resume) {
  if (too_old(start.request, now)) return unchanged(state, Verdict::IntentExpired);
  return Transition{{}, phase::Starting{start.request, resume, false}, Verdict::Applied};
}

// Idle, or Settling before its deadline (`resume`): a start may begin, a stop finds nothing to stop.
Transition at_rest(const State& state, const Command& command, Instant now, std::optional<Instant> resume) {
  return std::visit(Overloaded{
                        [&](const command::Start& c) { return start_from_rest(state, c, now, resume); },
                        [&](const command::Stop& c) {
                          return Transition{{}, phase::Stopping{false, c.origin}, Verdict::NothingToStop};
                        },
                        [&](const command::CaptureReleased&) { return unchanged(state, Verdict::Applied); },
                        [&](const auto&) { return unchanged(state, Verdict::NotApplicable); },
                    },
                    command);
}

Instant settling_deadline(Instant now) {
  // now + 15 s, or now itself if the addition would overflow.
  auto limit = Instant::max() - now;
  if (limit < std::chrono::duration_cast<Instant::duration>(SETTLING_PERIOD)) return now;
  return now + SETTLING_PERIOD;
}

std::string intent_text(const std::optional<Instant>& at) {
  if (!at) return "None";
  return fmt::format("Some({}ns)", at->time_since_epoch().count());
}

}  // namespace

std::string_view phase_name(PhaseCode code) {
  static constexpr std::array<std::string_view, 6> NAMES = {"Idle",     "Starting", "Recording",
                                                            "Stopping", "Settling", "Poisoned"};
  auto index = static_cast<std::size_t>(code);
  return index < NAMES.size() ? NAMES[index] : std::string_view("Poisoned");
}

std::string_view verdict_name(Verdict verdict) {
  static constexpr std::array<std::string_view, 9> NAMES = {
      "Applied",      "NothingToStop", "AlreadyActive", "StillStopping", "StartPending",
      "StopInFlight", "IntentExpired", "OwnerPoisoned", "NotApplicable"};
  auto index = static_cast<std::size_t>(verdict);
  return index < NAMES.size() ? NAMES[index] : std::string_view("NotApplicable");
}

std::string debug_text(const Command& command) {
  return std::visit(Overloaded{
                        [](const command::Start& c) {
                          return fmt::format("Start(StartRequest {{ intent_at: {}, session_key: {}, origin: {} }})",
                                             intent_text(c.request.intent_at), c.request.session_key,
                                             origin_name(c.request.origin));
                        },
                        [](const command::Stop& c) { return fmt::format("Stop {{ origin: {} }}", origin_name(c.origin)); },
                        [](const command::StartSucceeded&) { return std::string("StartSucceeded"); },
                        [](const command::StartFailed&) { return std::string("StartFailed"); },
                        [](const command::CaptureReleased&) { return std::string("CaptureReleased"); },
                        [](const command::StopFinished&) { return std::string("StopFinished"); },
                    },
                    command);
}

Transition apply(const State& current, const Command& command, Instant now) {
  // An expired Settling is Idle, and that is what gets written back.
  State state = current;
  if (auto* settling = std::get_if<phase::Settling>(&state); settling && now >= settling->deadline) {
    state = phase::Idle{};
  }

  return std::visit(
      Overloaded{
          [&](const phase::Idle&) { return at_rest(state, command, now, std::nullopt); },
          [&](const phase::Starting& starting) -> Transition {
            return std::visit(
                Overloaded{
                    [&](const command::Start&) { return unchanged(state, Verdict::AlreadyActive); },
                    [&](const command::Stop& c) {
                      phase::Starting next = starting;
                      if (c.origin == Origin::Detection) next.stop_requested_by_detection = true;
                      return Transition{{}, next, Verdict::StartPending};
                    },
                    [&](const command::StartSucceeded&) {
                      Transition t{{{EffectKind::ArmHeartbeat, {}}}, phase::Recording{starting.request},
                                   Verdict::Applied};
                      if (starting.stop_requested_by_detection) t.effects.push_back({EffectKind::ReissueStop, {}});
                      return t;
                    },
                    [&](const command::StartFailed&) {
                      if (starting.resume_settling_until && *starting.resume_settling_until > now) {
                        return Transition{{}, phase::Settling{*starting.resume_settling_until}, Verdict::Applied};
                      }
                      return Transition{{}, phase::Idle{}, Verdict::Applied};
                    },
                    [&](const command::CaptureReleased&) { return unchanged(state, Verdict::Applied); },
                    [&](const command::StopFinished&) { return unchanged(state, Verdict::NotApplicable); },
                },
                command);
          },
          [&](const phase::Recording&) -> Transition {
            return std::visit(
                Overloaded{
                    [&](const command::Start&) { return unchanged(state, Verdict::AlreadyActive); },
                    [&](const command::Stop& c) {
                      return Transition{{}, phase::Stopping{true, c.origin}, Verdict::Applied};
                    },
                    [&](const command::CaptureReleased&) { return unchanged(state, Verdict::Applied); },
                    [&](const auto&) { return unchanged(state, Verdict::NotApplicable); },
                },
                command);
          },
          [&](const phase::Stopping&) -> Transition {
            return std::visit(
                Overloaded{
                    [&](const command::Start&) { return unchanged(state, Verdict::StillStopping); },
                    [&](const command::Stop&) { return unchanged(state, Verdict::StopInFlight); },
                    [&](const command::CaptureReleased&) { return unchanged(state, Verdict::Applied); },
                    [&](const command::StopFinished&) {
                      return Transition{{{EffectKind::ResetStopPhase, {}},
                                         {EffectKind::HeartbeatGrace,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(STOP_HEARTBEAT_GRACE)}},
                                        phase::Settling{settling_deadline(now)},
                                        Verdict::Applied};
                    },
                    [&](const auto&) { return unchanged(state, Verdict::NotApplicable); },
                },
                command);
          },
          [&](const phase::Settling& settling) { return at_rest(state, command, now, settling.deadline); },
          [&](const phase::Poisoned&) -> Transition {
            return std::visit(
                Overloaded{
                    [&](const command::Start&) { return unchanged(state, Verdict::OwnerPoisoned); },
                    [&](const command::Stop&) { return unchanged(state, Verdict::Applied); },
                    [&](const command::CaptureReleased&) { return unchanged(state, Verdict::Applied); },
                    [&](const auto&) { return unchanged(state, Verdict::NotApplicable); },
                },
                command);
          },
      },
      state);
}

}  // namespace corvane::audio::session
