/*
 * Connects the gateway to the application: RealHost's methods call the job, configuration, audio,
 * speaker, summary and MCP code and turn failure texts into GatewayError values. Job queries go
 * through the GatewayJobs object given to the constructor, while diarization and job control look
 * up the JobManager in the shell's state on each call. Device listing, speaker tagging and the
 * recordings folder go through spawn_blocking. The shell is held by plain pointer, so it must
 * outlive the host and its running tasks.
 */
#include "gateway/host.h"

#include "audio/devices/device_catalog.h"
#include "config/app_paths.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "diarization/speaker_review_commit.h"
#include "finalize/analytics_events.h"
#include "gateway/events/bridge.h"
#include "gateway/host/config_sections.h"
#include "gateway/host/recording_indicators.h"
#include "gateway/host/summary_regeneration.h"
#include "gateway/routes/jobs.h"
#include "gateway/mcp/operations.h"
#include "import/import_start.h"
#include "jobs/diarization_submission.h"
#include "jobs/manager.h"
#include "jobs/retry.h"

namespace corvane::gateway {
namespace {

GatewayError no_job_manager() { return GatewayError::internal("job manager not initialized"); }

// Produces texts such as "show_recording_overlay is not available yet", for an operation whose
// routine has not been supplied.
GatewayError not_available(std::string_view operation) {
  return GatewayError::internal(std::string(operation) + " is not available yet");
}

// Drops the success value and keeps a failure's text as an internal error, for operations that
// have nothing to answer but success.
GwResult<void> internal_on_failure(const util::Status& status) {
  if (!status) return std::unexpected(GatewayError::internal(status.error()));
  return {};
}

// Answers job queries from the manager registered in the shell's state. It looks the manager up on
// each call and does not keep it, so this object can be created before the manager is registered;
// until then each query gives the "not initialized" error.
class RegistryJobs final : public GatewayJobs {
 public:
  explicit RegistryJobs(shell::Shell& app) : app_(&app) {}

  shell::Task<GwResult<std::vector<jobs::JobSnapshot>>> list_jobs() override {
    auto manager = app_->state().try_get<jobs::JobManager>();
    if (!manager) co_return std::unexpected(no_job_manager());
    co_return co_await manager->list();
  }
  // An error means that the query could not be made. An empty optional inside a successful answer
  // is the manager's own result and is passed on unchanged.
  shell::Task<GwResult<std::optional<jobs::JobSnapshot>>> job_snapshot(std::string id) override {
    auto manager = app_->state().try_get<jobs::JobManager>();
    if (!manager) co_return std::unexpected(no_job_manager());
    co_return co_await manager->snapshot(std::move(id));
  }
  shell::Task<GwResult<bool>> has_live_import_for_meeting(std::string meeting_id) override {
    auto manager = app_->state().try_get<jobs::JobManager>();
    if (!manager) co_return std::unexpected(no_job_manager());
    co_return co_await manager->has_live_import_for_meeting(std::move(meeting_id));
  }

 private:
  // Not owned; the shell must outlive this object.
  shell::Shell* app_;
};

}  // namespace

std::shared_ptr<GatewayJobs> registry_gateway_jobs(shell::Shell& app) { return std::make_shared<RegistryJobs>(app); }

GatewayError to_internal(std::string_view error_text) { return GatewayError::internal(std::string(error_text)); }

// Only builds the path below the cache folder; it neither creates the folder nor checks that it
// exists.
util::Result<std::filesystem::path> imports_temp_dir_for() {
  auto cache = config::app_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  return *cache / "agent-imports";
}

// The jobs object serves list_jobs and job_snapshot only, so replacing it does not redirect
// submissions or job control. The diarization dependencies are kept for later submissions and
// retries.
RealHost::RealHost(shell::Shell& app, std::shared_ptr<GatewayJobs> jobs, jobs::DiarizationJobDeps diarization)
    : app_(&app), jobs_(std::move(jobs)), diarization_(std::move(diarization)) {}

shell::Task<GwResult<std::vector<jobs::JobSnapshot>>> RealHost::list_jobs() { co_return co_await jobs_->list_jobs(); }

shell::Task<GwResult<std::optional<jobs::JobSnapshot>>> RealHost::job_snapshot(std::string id) {
  co_return co_await jobs_->job_snapshot(std::move(id));
}

shell::Task<GwResult<std::string>> RealHost::submit_diarization_job(std::string meeting_id,
                                                                    std::optional<std::uint64_t> speakers) {
  auto manager = app_->state().try_get<jobs::JobManager>();
  if (!manager) co_return std::unexpected(no_job_manager());
  // Marked as a rerun by an agent, whereas submit_import_job below passes the kind Initial. The
  // stored dependencies are passed along here and again when a diarization is retried.
  auto submitted = co_await jobs::submit_diarization(*app_, manager, std::move(meeting_id), speakers,
                                                     jobs::JobOrigin::Agent, util::DiarizationAttemptKind::Rerun,
                                                     diarization_);
  if (!submitted) co_return std::unexpected(map_job_err(std::move(submitted.error())));
  co_return std::move(*submitted);
}

shell::Task<GwResult<std::string>> RealHost::submit_import_job(std::filesystem::path source, std::string title,
                                                               std::optional<std::string> language,
                                                               std::optional<std::string> model,
                                                               std::optional<std::string> provider) {
  import::ImportRequest request{source.string(), std::move(title), std::move(language), std::move(model),
                                std::move(provider)};
  // Creating the task and awaiting it are separate statements, so the temporaries of this call are
  // gone before the coroutine suspends.
  auto starting = import::start_import_audio_with_attempt(*app_, std::move(request), jobs::JobOrigin::Agent,
                                                          util::DiarizationAttemptKind::Initial);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(map_job_err(std::move(started.error())));
  // The caller is promised a job id, so an import accepted without one is reported as a failure
  // and not as an empty id.
  if (!started->job_id) co_return std::unexpected(map_job_err("audio import was accepted but returned no job id"));
  co_return std::move(*started->job_id);
}

// Each action is the job system's own operation on the one manager, as the interface's commands run it.
shell::Task<GwResult<std::optional<std::string>>> RealHost::control_job(std::string id, JobControlAction action) {
  auto manager = app_->state().try_get<jobs::JobManager>();
  if (!manager) co_return std::unexpected(no_job_manager());
  using Kind = JobControlAction::Kind;
  // Filled by the two retry kinds only, whose text becomes the answer. Cancel, Pause and Resume
  // return from inside the switch with an empty optional, so the check after it concerns retries
  // alone.
  util::Result<std::string> created;
  switch (action.kind) {
    case Kind::Cancel: co_await manager->cancel(std::move(id)); co_return std::nullopt;
    case Kind::Pause: (void)co_await manager->pause(std::move(id)); co_return std::nullopt;
    case Kind::Resume: {
      auto resumed = co_await manager->resume(std::move(id));
      // Resume reports the manager's refusal to the caller, with the error mapped in the same way
      // as for submissions and retries.
      if (!resumed) co_return std::unexpected(map_job_err(std::move(resumed.error())));
      co_return std::nullopt;
    }
    case Kind::Retry: created = co_await jobs::retry_job(*app_, manager, std::move(id)); break;
    case Kind::RetryDiarization:
      // Unlike a plain retry, this one also needs the meeting id carried by the action and the
      // stored diarization dependencies.
      created = co_await jobs::retry_diarization(*app_, manager, std::move(id), std::move(action.meeting_id),
                                                 diarization_);
      break;
  }
  if (!created) co_return std::unexpected(map_job_err(std::move(created.error())));
  co_return std::optional<std::string>(std::move(*created));
}

// The result of the emit is discarded, so a caller cannot learn from here whether it succeeded.
void RealHost::emit(std::string_view event, const util::OrderedJson& payload) {
  (void)app_->emit(event, payload);
}

GwResult<std::filesystem::path> RealHost::config_file_path(std::string_view file_name) {
  auto path = config::get_config_file_path(file_name);
  if (!path) return std::unexpected(GatewayError::internal(path.error()));
  return *path;
}

// Answers the certificate path first and the key path second; callers must keep that order. Only
// the paths are worked out, so success does not mean that the files exist. If either path cannot
// be resolved, there is no pair at all.
GwResult<std::pair<std::filesystem::path, std::filesystem::path>> RealHost::tls_material_paths() {
  auto cert = config_file_path("gateway-cert.pem");
  if (!cert) return std::unexpected(cert.error());
  auto key = config_file_path("gateway-key.pem");
  if (!key) return std::unexpected(key.error());
  return std::pair{*cert, *key};
}

// Lives in the shell's application data folder, while the TLS files above are placed by the
// configuration path lookup.
GwResult<std::filesystem::path> RealHost::loopback_token_path() {
  auto dir = app_->app_data_dir();
  if (!dir) return std::unexpected(GatewayError::internal(dir.error()));
  return *dir / "gateway-token";
}

GwResult<std::filesystem::path> RealHost::imports_temp_dir() {
  auto dir = imports_temp_dir_for();
  if (!dir) return std::unexpected(GatewayError::internal(dir.error()));
  return *dir;
}

// The notices and the pill run the application's own routines (host/recording_indicators.h); a failure is the
// internal error carrying its text, a notice the settings switch off is a success.
shell::Task<GwResult<void>> RealHost::notify_recording_started(std::optional<std::string> meeting_name) {
  // Copied into a local so that the routine stays alive while the task it returned is awaited; the
  // two methods below do the same.
  auto show = application_indicators().show_started;
  auto showing = show(*app_, std::move(meeting_name));
  auto shown = co_await std::move(showing);
  co_return internal_on_failure(shown);
}

shell::Task<GwResult<void>> RealHost::notify_recording_stopped() {
  auto show = application_indicators().show_stopped;
  auto showing = show(*app_);
  auto shown = co_await std::move(showing);
  co_return internal_on_failure(shown);
}

shell::Task<GwResult<void>> RealHost::show_recording_overlay() {
  auto show = application_indicators().show_pill;
  // The pill's routine may be unset, and calling it then would fail, so this case is answered as
  // an internal error first.
  if (!show) co_return std::unexpected(not_available("show_recording_overlay"));
  auto showing = show(*app_);
  auto shown = co_await std::move(showing);
  co_return internal_on_failure(shown);
}

shell::Task<GwResult<std::vector<audio::devices::AudioDevice>>> RealHost::list_audio_devices() {
  // Listing devices may take a while, so it is handed to spawn_blocking and the coroutine is
  // suspended until the list is there.
  auto listed = co_await app_->runtime().spawn_blocking([] { return audio::devices::list_devices(); });
  if (!listed) co_return std::unexpected(GatewayError::internal(listed.error()));
  co_return std::move(*listed);
}

// Best effort: nothing is returned, so a caller must not depend on the event having been recorded.
void RealHost::track_event(std::string name, std::map<std::string, std::string> properties) {
  finalize::track_event_best_effort(name, properties);
}

// Sorts failures by their wording, because the speaker-tag code reports plain text. A text
// beginning with "display name" becomes an invalid request, one beginning with "Speaker
// Diarization" becomes forbidden, and an unknown text becomes internal. The matches are
// case-sensitive, so rewording a message at its source can change the kind of error a client
// receives.
GatewayError from_speaker_tag_error(const std::string& text) {
  if (text.starts_with("display name")) return GatewayError::invalid_request(text);
  if (text.starts_with("Speaker Diarization")) return GatewayError::forbidden(text);
  if (text == "meetingId must not be empty") return GatewayError::invalid_request(text);
  return GatewayError::internal(text);
}

shell::Task<GwResult<void>> RealHost::apply_speaker_tags(std::string meeting_id,
                                                         std::vector<diarization::MeetingSpeakerTagPayload> tags) {
  auto state = app_->state().try_get<database::AppState>();
  if (!state) co_return std::unexpected(GatewayError::internal("app state is not available"));
  // The closure owns the id and the tags and holds its own copy of the state handle, so the work
  // does not refer to this coroutine's locals.
  auto work = [state, id = std::move(meeting_id), tags = std::move(tags)] {
    return diarization::apply_meeting_speaker_tags(state->database_manager.pool(), id, tags, std::nullopt);
  };
  auto applied = co_await app_->runtime().spawn_blocking(std::move(work));
  if (!applied) co_return std::unexpected(from_speaker_tag_error(applied.error()));
  co_return GwResult<void>{};
}

shell::Task<std::filesystem::path> RealHost::recordings_root() {
  shell::Shell* app = app_;
  // Captures a copy of the shell pointer and not this, so the work does not touch the host object.
  auto work = [app] { return config::get_recordings_root(app->stores()); };
  co_return co_await app_->runtime().spawn_blocking(std::move(work));
}

// The events:: qualifier is needed: inside the class the plain name finds this method, which hides
// the free function. The omitted third argument makes the bridge use the session's active meeting.
void RealHost::spawn_event_bridge(const EventBus& bus) { events::spawn_event_bridge(app_->listeners(), bus); }

// Not a coroutine itself: it hands back the callee's task directly, with the section name moved
// into the call. write_config_section works the same way.
shell::Task<GwResult<util::Json>> RealHost::read_config_section(std::string section) {
  return config_section_read(*app_, std::move(section));
}

shell::Task<GwResult<util::Json>> RealHost::write_config_section(std::string section, util::Json value) {
  return config_section_write(*app_, std::move(section), std::move(value));
}

// The job and its supervisor run on their own; the route's answer does not wait for the summary.
shell::Task<GwResult<void>> RealHost::regenerate_summary(RegenerateSummaryRun run) {
  auto started = start_summary_regeneration(*app_, std::move(run));
  // Only a failure to start is reported here; one that occurs later in the run cannot reach this
  // caller.
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return GwResult<void>{};
}

// The AI-client set-up, its failures made internal. The coroutines take their texts from the methods by move
// (shell/runtime.h's coroutine-temporary rule).
namespace {
// Takes the shell by reference, so the shell must live until the task is finished. The coroutine
// does not use the host object.
shell::Task<GwResult<std::vector<mcp::DetectedClient>>> host_mcp_detect(shell::Shell& app) {
  auto pending = mcp::mcp_detect_clients(app);
  auto detected = co_await std::move(pending);
  if (!detected) co_return std::unexpected(GatewayError::internal(detected.error()));
  co_return std::move(*detected);
}
// client_id is a by-value parameter and therefore lives in the coroutine's frame, which keeps it
// valid across the suspension.
shell::Task<GwResult<void>> host_mcp_install(shell::Shell& app, std::string client_id, mcp::McpGrant grant) {
  auto pending = mcp::mcp_install(app, std::move(client_id), grant);
  auto installed = co_await std::move(pending);
  co_return internal_on_failure(installed);
}
shell::Task<GwResult<std::optional<mcp::McpGrant>>> host_mcp_grant(shell::Shell& app, std::string client_id) {
  auto pending = mcp::mcp_client_grant(app, std::move(client_id));
  auto grant = co_await std::move(pending);
  if (!grant) co_return std::unexpected(GatewayError::internal(grant.error()));
  // The value is itself an optional: an empty one is a success without a grant, distinct from the
  // error above.
  co_return *grant;
}
shell::Task<GwResult<void>> host_mcp_uninstall(shell::Shell& app, std::string client_id) {
  auto pending = mcp::mcp_uninstall(app, std::move(client_id));
  auto removed = co_await std::move(pending);
  co_return internal_on_failure(removed);
}
}  // namespace

// This and the next three methods are plain functions that return the helper's task, so no
// coroutine frame holds this; only the shell has to stay alive.
shell::Task<GwResult<std::vector<mcp::DetectedClient>>> RealHost::mcp_detect_clients() { return host_mcp_detect(*app_); }
shell::Task<GwResult<void>> RealHost::mcp_install(std::string client_id, mcp::McpGrant grant) {
  return host_mcp_install(*app_, std::move(client_id), grant);
}
shell::Task<GwResult<std::optional<mcp::McpGrant>>> RealHost::mcp_client_grant(std::string client_id) {
  return host_mcp_grant(*app_, std::move(client_id));
}
shell::Task<GwResult<void>> RealHost::mcp_uninstall(std::string client_id) {
  return host_mcp_uninstall(*app_, std::move(client_id));
}
// Takes no shell and returns nothing, so the caller gets no outcome to act on.
void RealHost::mcp_refresh_install_on_launch() { mcp::refresh_install_on_launch(); }

}  // namespace corvane::gateway
