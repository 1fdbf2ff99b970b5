// The gateway's seam to the rest of the application. Route handlers and the gateway start-up never touch the
// desktop application directly; they reach it through three shared interfaces:
//   - `GatewayDeps` (deps.h): the database pool, the application handle, the recording control and the host;
//   - `RecordingControl` (recording_control.h): the one recording;
//   - `Host` (this header): every other service: jobs, paths, configuration sections, notices, devices,
//     analytics, speaker tags, the interface-event bridge and summary regeneration.
// `RealHost` implements `Host` over the desktop shell; tests implement the interfaces with fakes.
//
// Errors: operations that can fail answer `GatewayError` (an internal error's text is only logged when it is
// answered). Operations whose service is not in this build yet answer the internal error "{operation} is not
// available yet".
// Concurrency: every operation may be called from many request tasks at once; `RealHost` has no state beyond
// the application handle and the job look-ups, so any number of them may exist.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/devices/audio_device.h"
#include "diarization/speaker_records.h"
#include "gateway/error.h"
#include "jobs/diarization_submission.h"
#include "jobs/types.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/json.h"

namespace corvane::gateway {

class EventBus;

// The action of `Host::control_job`. A retry of a diarization job that names a meeting carries its id.
struct JobControlAction {
  enum class Kind { Cancel, Pause, Resume, Retry, RetryDiarization };
  Kind kind = Kind::Cancel;
  std::string meeting_id;  // RetryDiarization only
};

// One summary run prepared by the regenerate route.
struct RegenerateSummaryRun {
  std::string meeting_id;
  std::string transcript_text;
  std::string provider;
  std::string model_name;
  std::string template_id;
  std::string language;       // lower case
  std::string attempt_token;  // fences the run's writes to the meeting's summary-process row
};

// The gateway's job look-ups over the job system: all jobs newest first, one job, and whether an import of a
// meeting is still live (queued, running, pausing, paused, resuming or cancelling). Fails with the internal
// error "job manager not initialized" while the application has no job manager.
class GatewayJobs {
 public:
  virtual ~GatewayJobs() = default;
  virtual shell::Task<GwResult<std::vector<jobs::JobSnapshot>>> list_jobs() = 0;
  virtual shell::Task<GwResult<std::optional<jobs::JobSnapshot>>> job_snapshot(std::string id) = 0;
  virtual shell::Task<GwResult<bool>> has_live_import_for_meeting(std::string meeting_id) = 0;
};

// The look-ups over the job manager registered in the shell's state.
std::shared_ptr<GatewayJobs> registry_gateway_jobs(shell::Shell& app);

class Host {
 public:
  virtual ~Host() = default;
  virtual shell::Task<GwResult<std::vector<jobs::JobSnapshot>>> list_jobs() = 0;
  virtual shell::Task<GwResult<std::optional<jobs::JobSnapshot>>> job_snapshot(std::string id) = 0;
  virtual shell::Task<GwResult<std::string>> submit_diarization_job(std::string meeting_id,
                                                                    std::optional<std::uint64_t> speakers) = 0;
  virtual shell::Task<GwResult<std::string>> submit_import_job(std::filesystem::path source, std::string title,
                                                               std::optional<std::string> language,
                                                               std::optional<std::string> model,
                                                               std::optional<std::string> provider) = 0;
  // The id of a new job when the action made one.
  virtual shell::Task<GwResult<std::optional<std::string>>> control_job(std::string id, JobControlAction action) = 0;
  // Sends an interface event to every listener; a failure is ignored.
  virtual void emit(std::string_view event, const util::OrderedJson& payload) = 0;
  virtual GwResult<std::filesystem::path> config_file_path(std::string_view file_name) = 0;
  // (certificate, key): "gateway-cert.pem" and "gateway-key.pem" in the application-data folder.
  virtual GwResult<std::pair<std::filesystem::path, std::filesystem::path>> tls_material_paths() = 0;
  virtual GwResult<std::filesystem::path> loopback_token_path() = 0;
  // The folder that receives uploaded audio.
  virtual GwResult<std::filesystem::path> imports_temp_dir() = 0;
  virtual shell::Task<GwResult<void>> notify_recording_started(std::optional<std::string> meeting_name) = 0;
  virtual shell::Task<GwResult<void>> notify_recording_stopped() = 0;
  virtual shell::Task<GwResult<void>> show_recording_overlay() = 0;
  virtual shell::Task<GwResult<std::vector<audio::devices::AudioDevice>>> list_audio_devices() = 0;
  // Fire and forget.
  virtual void track_event(std::string name, std::map<std::string, std::string> properties) = 0;
  virtual shell::Task<GwResult<void>> apply_speaker_tags(std::string meeting_id,
                                                         std::vector<diarization::MeetingSpeakerTagPayload> tags) = 0;
  // The current recordings root; never fails.
  virtual shell::Task<std::filesystem::path> recordings_root() = 0;
  virtual void spawn_event_bridge(const EventBus& bus) = 0;
  virtual shell::Task<GwResult<util::Json>> read_config_section(std::string section) = 0;
  virtual shell::Task<GwResult<util::Json>> write_config_section(std::string section, util::Json value) = 0;
  virtual shell::Task<GwResult<void>> regenerate_summary(RegenerateSummaryRun run) = 0;
};

// The answer of a refused speaker tag: a display-name or blank-id refusal is 422, the diarization switch 403
// with its text, anything else internal.
GatewayError from_speaker_tag_error(const std::string& text);

// The internal error of a JSON reading or writing failure, carrying its text.
GatewayError to_internal(std::string_view error_text);

// The application's `Host`: one field, the application handle (plus the job look-ups it hands job queries to).
class RealHost final : public Host {
 public:
  // `diarization`: what the diarization jobs it submits are built with (empty: the program's batch run).
  RealHost(shell::Shell& app, std::shared_ptr<GatewayJobs> jobs, jobs::DiarizationJobDeps diarization = {});

  shell::Task<GwResult<std::vector<jobs::JobSnapshot>>> list_jobs() override;
  shell::Task<GwResult<std::optional<jobs::JobSnapshot>>> job_snapshot(std::string id) override;
  shell::Task<GwResult<std::string>> submit_diarization_job(std::string meeting_id,
                                                            std::optional<std::uint64_t> speakers) override;
  shell::Task<GwResult<std::string>> submit_import_job(std::filesystem::path source, std::string title,
                                                       std::optional<std::string> language,
                                                       std::optional<std::string> model,
                                                       std::optional<std::string> provider) override;
  shell::Task<GwResult<std::optional<std::string>>> control_job(std::string id, JobControlAction action) override;
  void emit(std::string_view event, const util::OrderedJson& payload) override;
  GwResult<std::filesystem::path> config_file_path(std::string_view file_name) override;
  GwResult<std::pair<std::filesystem::path, std::filesystem::path>> tls_material_paths() override;
  GwResult<std::filesystem::path> loopback_token_path() override;
  GwResult<std::filesystem::path> imports_temp_dir() override;
  shell::Task<GwResult<void>> notify_recording_started(std::optional<std::string> meeting_name) override;
  shell::Task<GwResult<void>> notify_recording_stopped() override;
  shell::Task<GwResult<void>> show_recording_overlay() override;
  shell::Task<GwResult<std::vector<audio::devices::AudioDevice>>> list_audio_devices() override;
  void track_event(std::string name, std::map<std::string, std::string> properties) override;
  shell::Task<GwResult<void>> apply_speaker_tags(std::string meeting_id,
                                                 std::vector<diarization::MeetingSpeakerTagPayload> tags) override;
  shell::Task<std::filesystem::path> recordings_root() override;
  void spawn_event_bridge(const EventBus& bus) override;
  shell::Task<GwResult<util::Json>> read_config_section(std::string section) override;
  shell::Task<GwResult<util::Json>> write_config_section(std::string section, util::Json value) override;
  shell::Task<GwResult<void>> regenerate_summary(RegenerateSummaryRun run) override;

 private:
  shell::Shell* app_;
  std::shared_ptr<GatewayJobs> jobs_;
  jobs::DiarizationJobDeps diarization_;
};

// The folder for uploaded audio: "agent-imports" in the application cache folder; the resolver's text when the
// cache folder cannot be determined. Creates nothing.
util::Result<std::filesystem::path> imports_temp_dir_for();

}  // namespace corvane::gateway
