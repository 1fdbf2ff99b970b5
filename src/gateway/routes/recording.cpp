#include "gateway/routes/recording.h"

#include "audio/session/facade.h"
#include "audio/session/recording_manager.h"
#include "gateway/auth/meeting_scope.h"
#include "gateway/recording_control.h"
#include "gateway/routes/handler_support.h"
#include "gateway/auth/token_store.h"
#include "gateway/types/paths.h"
#include "gateway/types/requests.h"
#include "gateway/types/responses.h"

namespace corvane::gateway {
namespace {

namespace session = audio::session;

std::string token_of(const RequestContext& ctx) { return ctx.request.auth ? ctx.request.auth->token_id : ""; }

// The reply of pause and resume: the state they reached and the scoped active meeting.
shell::Task<HandlerResult> after_pause_or_resume(RequestContext& ctx, const RecordingResult<void>& done,
                                                 std::string_view state) {
  if (!done) co_return std::unexpected(from_recording_control_error(done.error()));
  auto token = token_of(ctx);
  auto scoping = scoped_active_meeting_id(ctx.state, token);
  auto active = co_await std::move(scoping);
  co_return ok_json(RecordingStateDto{std::string(state), std::move(active), std::nullopt});
}

shell::Task<HandlerResult> get_state(RequestContext& ctx) {
  auto state = recording_state_text();
  auto token = token_of(ctx);
  auto scoping = scoped_active_meeting_id(ctx.state, token);
  auto active = co_await std::move(scoping);
  auto last_error = session::owner().last_start_error();
  if (last_error) last_error = redact_paths(*last_error);
  co_return ok_json(RecordingStateDto{std::move(state), std::move(active), std::move(last_error)});
}

shell::Task<HandlerResult> start(RequestContext& ctx) {
  const bool local = is_local_peer(ctx.request);
  auto reading = GwJson<StartRecordingRequest>::extract(ctx.request);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::optional<std::string> started_by;
  if (!local) {
    if (!ctx.state.remote_recording_prearmed) co_return std::unexpected(GatewayError::not_prearmed());
    auto deps = ctx.state.deps;
    auto token = token_of(ctx);
    auto lookup = [deps, token] { return token_store::client_name(deps->pool(), token); };
    auto looking = ctx.state.deps->app().runtime().spawn_blocking(std::move(lookup));
    started_by = co_await std::move(looking);
  }
  if (body->consent_attested == false) {
    co_return std::unexpected(GatewayError::bad_request("consent_attested must be true to start a recording"));
  }
  auto starting = ctx.state.deps->recording().start(body->mic_device_name, body->system_device_name,
                                                    body->meeting_name, started_by);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(from_recording_control_error(started.error()));
  co_return ok_json(RecordingStateDto{"starting", std::move(*started), std::nullopt});
}

shell::Task<HandlerResult> stop(RequestContext& ctx) {
  auto query = GwQuery<StopQuery>::extract(ctx.request);
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto stopping = ctx.state.deps->recording().stop(query->session);
  auto ack = co_await std::move(stopping);
  if (!ack) co_return std::unexpected(from_recording_control_error(ack.error()));
  StopAckDto reply;
  if (const auto* under_way = std::get_if<StopStopping>(&*ack)) {
    reply.state = "stopping";
    reply.capture_session = under_way->session;
  } else {
    reply.state = "idle";
  }
  auto token = token_of(ctx);
  auto scoping = scoped_active_meeting_id(ctx.state, token);
  reply.active_meeting_id = co_await std::move(scoping);
  co_return ok_json(reply);
}

shell::Task<HandlerResult> pause_recording(RequestContext& ctx) {
  auto pausing = ctx.state.deps->recording().pause();
  auto paused = co_await std::move(pausing);
  auto replying = after_pause_or_resume(ctx, paused, "paused");
  co_return co_await std::move(replying);
}

shell::Task<HandlerResult> resume_recording(RequestContext& ctx) {
  auto resuming = ctx.state.deps->recording().resume();
  auto resumed = co_await std::move(resuming);
  auto replying = after_pause_or_resume(ctx, resumed, "recording");
  co_return co_await std::move(replying);
}

}  // namespace

std::expected<StopQuery, std::string> StopQuery::from_query(const QueryFields& fields) {
  auto session = fields.optional_string("session");
  if (!session) return std::unexpected(session.error());
  return StopQuery{std::move(*session)};
}

util::OrderedJson to_json(const StopAckDto& ack) {
  auto or_null = [](const std::optional<std::string>& v) { return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr); };
  util::OrderedJson out = util::OrderedJson::object();
  out["state"] = ack.state;
  out["active_meeting_id"] = or_null(ack.active_meeting_id);
  out["capture_session"] = or_null(ack.capture_session);
  out["last_error"] = or_null(ack.last_error);
  return out;
}

std::string recording_state_text() {
  auto& owner = session::owner();
  if ((owner.phase_word() & session::PHASE_CODE_BITS) == static_cast<std::uint64_t>(session::PhaseCode::Stopping)) {
    return "stopping";
  }
  const bool paused = owner.with_manager_slot([](const std::shared_ptr<session::RecordingManager>& manager) {
    return manager && manager->state() && manager->state()->is_paused();
  });
  if (paused) return "paused";
  const auto word = owner.phase_word();
  if (session::capture_live(word)) return "recording";
  if (session::start_claimed(word)) return "starting";
  return "idle";
}

shell::Task<std::optional<std::string>> scoped_active_meeting_id(const GatewayState& state, std::string token_id) {
  auto deps = state.deps;
  auto work = [deps, token_id]() -> std::optional<std::string> {
    auto active = session::owner().cells().active_meeting_id();
    if (!active) return std::nullopt;
    auto scope = meeting_scope::scope_for_token(deps->pool(), token_id);
    if (!scope || !meeting_scope::job_visible(*scope, active)) return std::nullopt;
    return active;
  };
  auto reading = deps->app().runtime().spawn_blocking(std::move(work));
  co_return co_await std::move(reading);
}

bool is_local_peer(const GatewayRequest& request) {
  if (!request.peer) return false;
  const auto address = request.peer->address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

MethodRoute recording_state_route(Method method) { return bind_handler<get_state>(method); }
MethodRoute recording_start_route(Method method) { return bind_handler<start>(method); }
MethodRoute recording_stop_route(Method method) { return bind_handler<stop>(method); }
MethodRoute recording_pause_route(Method method) { return bind_handler<pause_recording>(method); }
MethodRoute recording_resume_route(Method method) { return bind_handler<resume_recording>(method); }

}  // namespace corvane::gateway
