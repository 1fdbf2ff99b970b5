// Test fakes of the gateway's seam to the application, for route tests: a recording control, a host and a
// dependencies object whose answers the test sets, and which record what they were asked. Header-only; one
// request at a time touches the recorded lists (tests drive requests one by one).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/lifecycle/deps.h"

namespace corvane::gateway::testing {

class FakeRecordingControl final : public RecordingControl {
 public:
  RecordingResult<std::string> start_answer = std::string("meeting-1");
  RecordingResult<StopAck> stop_answer = StopIdle{};
  RecordingResult<void> pause_answer{};
  RecordingResult<void> resume_answer{};
  bool blocks_delete = false;
  std::optional<std::string> live_meeting;
  std::vector<std::string> calls;
  // The arguments of each start: microphone, system audio, meeting name, client name.
  std::vector<std::array<std::optional<std::string>, 4>> starts;

  shell::Task<RecordingResult<std::string>> start(std::optional<std::string> mic, std::optional<std::string> system,
                                                  std::optional<std::string> name,
                                                  std::optional<std::string> client) override {
    calls.push_back("start");
    starts.push_back({mic, system, name, client});
    co_return start_answer;
  }
  shell::Task<RecordingResult<StopAck>> stop(std::optional<std::string> session) override {
    calls.push_back("stop " + session.value_or("-"));
    co_return stop_answer;
  }
  shell::Task<RecordingResult<void>> pause() override {
    calls.push_back("pause");
    co_return pause_answer;
  }
  shell::Task<RecordingResult<void>> resume() override {
    calls.push_back("resume");
    co_return resume_answer;
  }
  bool blocks_meeting_delete() const override { return blocks_delete; }
  bool holds_live_session(const std::string& meeting_id) const override { return live_meeting == meeting_id; }
  std::atomic<std::uint64_t> phase{0};  // the phase word the recording waits read
  std::uint64_t phase_word() const override { return phase.load(); }
};

// Every operation answers its field; operations without one answer the internal error "fake host".
class FakeHost final : public Host {
 public:
  std::vector<jobs::JobSnapshot> jobs;
  std::vector<audio::devices::AudioDevice> devices;
  std::optional<GatewayError> devices_error;  // answered by list_audio_devices when set
  std::filesystem::path folder = "/tmp/corvane-fake";
  std::vector<std::pair<std::string, util::OrderedJson>> emitted;  // guarded by emitted_mutex
  std::mutex emitted_mutex;
  std::vector<std::string> tracked;
  // The properties of each tracked event, beside `tracked` (both guarded by emitted_mutex).
  std::vector<std::map<std::string, std::string>> tracked_properties;

  shell::Task<GwResult<std::vector<jobs::JobSnapshot>>> list_jobs() override { co_return jobs; }
  shell::Task<GwResult<std::optional<jobs::JobSnapshot>>> job_snapshot(std::string id) override {
    for (const auto& job : jobs) {
      if (job.id == id) co_return std::optional<jobs::JobSnapshot>(job);
    }
    co_return std::optional<jobs::JobSnapshot>();
  }
  // Each diarization submission (meeting, count), answered by `diarization_answer`.
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> diarizations;
  GwResult<std::string> diarization_answer = std::unexpected(fake());
  shell::Task<GwResult<std::string>> submit_diarization_job(std::string meeting,
                                                            std::optional<std::uint64_t> speakers) override {
    diarizations.emplace_back(std::move(meeting), speakers);
    co_return diarization_answer;
  }
  struct ImportCall {
    std::filesystem::path source;
    std::string title;
    std::optional<std::string> language, model, provider;
  };
  // Each import submission, answered by `import_answer` (guarded by emitted_mutex: uploads run side by side).
  std::vector<ImportCall> imports;
  GwResult<std::string> import_answer = std::unexpected(fake());
  // Runs inside the submission, before it answers (a test looks at the stored file here).
  std::function<void(const ImportCall&)> on_import;
  shell::Task<GwResult<std::string>> submit_import_job(std::filesystem::path source, std::string title,
                                                       std::optional<std::string> language,
                                                       std::optional<std::string> model,
                                                       std::optional<std::string> provider) override {
    ImportCall call{std::move(source), std::move(title), std::move(language), std::move(model), std::move(provider)};
    if (on_import) on_import(call);
    std::lock_guard lock(emitted_mutex);
    imports.push_back(std::move(call));
    co_return import_answer;
  }
  std::vector<ImportCall> import_calls() {
    std::lock_guard lock(emitted_mutex);
    return imports;
  }
  // Each control call (job id, action), answered by `control_answer`.
  std::vector<std::pair<std::string, JobControlAction>> controls;
  GwResult<std::optional<std::string>> control_answer = std::unexpected(fake());
  shell::Task<GwResult<std::optional<std::string>>> control_job(std::string id, JobControlAction action) override {
    controls.emplace_back(std::move(id), std::move(action));
    co_return control_answer;
  }
  void emit(std::string_view event, const util::OrderedJson& payload) override {
    std::lock_guard lock(emitted_mutex);
    emitted.emplace_back(std::string(event), payload);
  }
  // A copy of `emitted`, for tests whose listeners emit from runtime threads.
  std::vector<std::pair<std::string, util::OrderedJson>> emitted_events() {
    std::lock_guard lock(emitted_mutex);
    return emitted;
  }
  GwResult<std::filesystem::path> config_file_path(std::string_view name) override { return folder / name; }
  GwResult<std::pair<std::filesystem::path, std::filesystem::path>> tls_material_paths() override {
    return std::pair{folder / "gateway-cert.pem", folder / "gateway-key.pem"};
  }
  GwResult<std::filesystem::path> loopback_token_path() override { return folder / "gateway-token"; }
  GwResult<std::filesystem::path> imports_temp_dir() override { return folder / "agent-imports"; }
  shell::Task<GwResult<void>> notify_recording_started(std::optional<std::string>) override { co_return GwResult<void>{}; }
  shell::Task<GwResult<void>> notify_recording_stopped() override { co_return GwResult<void>{}; }
  shell::Task<GwResult<void>> show_recording_overlay() override { co_return GwResult<void>{}; }
  shell::Task<GwResult<std::vector<audio::devices::AudioDevice>>> list_audio_devices() override {
    if (devices_error) co_return std::unexpected(*devices_error);
    co_return devices;
  }
  void track_event(std::string name, std::map<std::string, std::string> properties) override {
    std::lock_guard lock(emitted_mutex);
    tracked.push_back(name);
    tracked_properties.push_back(std::move(properties));
  }
  // The tracked events of that name with their properties, for tests whose tasks track from runtime threads.
  std::vector<std::map<std::string, std::string>> tracked_as(std::string_view name) {
    std::lock_guard lock(emitted_mutex);
    std::vector<std::map<std::string, std::string>> out;
    for (std::size_t i = 0; i < tracked.size(); ++i) {
      if (tracked[i] == name) out.push_back(tracked_properties[i]);
    }
    return out;
  }
  // Each call's meeting id and tags; answered by `tags_answer`.
  std::vector<std::pair<std::string, std::vector<diarization::MeetingSpeakerTagPayload>>> tag_calls;
  GwResult<void> tags_answer = std::unexpected(fake());
  shell::Task<GwResult<void>> apply_speaker_tags(std::string id,
                                                 std::vector<diarization::MeetingSpeakerTagPayload> tags) override {
    tag_calls.emplace_back(std::move(id), std::move(tags));
    co_return tags_answer;
  }
  shell::Task<std::filesystem::path> recordings_root() override { co_return folder / "recordings"; }
  void spawn_event_bridge(const EventBus&) override {}
  // The configuration sections go to these when set (the config route tests hand them the application's own).
  std::function<shell::Task<GwResult<util::Json>>(std::string)> config_read;
  std::function<shell::Task<GwResult<util::Json>>(std::string, util::Json)> config_write;
  shell::Task<GwResult<util::Json>> read_config_section(std::string section) override {
    if (!config_read) co_return std::unexpected(fake());
    auto reading = config_read(std::move(section));
    co_return co_await std::move(reading);
  }
  shell::Task<GwResult<util::Json>> write_config_section(std::string section, util::Json value) override {
    if (!config_write) co_return std::unexpected(fake());
    auto writing = config_write(std::move(section), std::move(value));
    co_return co_await std::move(writing);
  }
  // Each run handed over; answered by `regenerate_answer`.
  std::vector<RegenerateSummaryRun> regenerate_runs;
  GwResult<void> regenerate_answer = std::unexpected(fake());
  shell::Task<GwResult<void>> regenerate_summary(RegenerateSummaryRun run) override {
    regenerate_runs.push_back(std::move(run));
    co_return regenerate_answer;
  }
  shell::Task<GwResult<std::vector<mcp::DetectedClient>>> mcp_detect_clients() override {
    co_return std::unexpected(fake());
  }
  shell::Task<GwResult<void>> mcp_install(std::string, mcp::McpGrant) override { co_return std::unexpected(fake()); }
  shell::Task<GwResult<std::optional<mcp::McpGrant>>> mcp_client_grant(std::string) override {
    co_return std::unexpected(fake());
  }
  shell::Task<GwResult<void>> mcp_uninstall(std::string) override { co_return std::unexpected(fake()); }
  void mcp_refresh_install_on_launch() override {}

 private:
  static GatewayError fake() { return GatewayError::internal("fake host"); }
};

// Hands out the same fake host on every call (unlike the real one) so that tests can look at what it recorded.
class FakeGatewayDeps final : public GatewayDeps {
 public:
  FakeGatewayDeps(shell::Shell& app, std::shared_ptr<database::Pool> pool = nullptr) : app_(&app), pool_(std::move(pool)) {}

  std::shared_ptr<FakeRecordingControl> recording_control = std::make_shared<FakeRecordingControl>();
  std::shared_ptr<FakeHost> fake_host = std::make_shared<FakeHost>();
  std::vector<std::string> live_import_meetings;
  std::vector<std::string> summary_updates;

  database::Pool& pool() override { return *pool_; }
  shell::Shell& app() override { return *app_; }
  RecordingControl& recording() override { return *recording_control; }
  shell::Task<GwResult<bool>> has_live_import_for_meeting(std::string meeting_id) override {
    for (const auto& m : live_import_meetings) {
      if (m == meeting_id) co_return true;
    }
    co_return false;
  }
  void emit_summary_updated(const std::string& meeting_id) override { summary_updates.push_back(meeting_id); }
  // Handed out in place of the fake host when set (a test of the application's own host behind a route).
  std::shared_ptr<Host> other_host;
  std::shared_ptr<Host> host() override { return other_host ? other_host : fake_host; }

 private:
  shell::Shell* app_;
  std::shared_ptr<database::Pool> pool_;
};

}  // namespace corvane::gateway::testing
