/*
 * Installs the analytics runtime, the finalisation event sink and the Whisper engine hook, and
 * builds the callback that reports a meeting's end. The runtime goes in before the sinks that send
 * through analytics. The model lookups are handed over as callbacks, and each gives an empty value
 * when the database or the setting is not there.
 */
#include "app/analytics_binding.h"

#include <utility>

#include "analytics/commands.h"
#include "analytics/domain_events.h"
#include "analytics/meeting_end_report.h"
#include "api/settings.h"
#include "database/app_state.h"
#include "finalize/analytics_events.h"
#include "whisper_engine/commands.h"

namespace corvane::app {
namespace {

// The pool stays owned by the AppState in the shell's state. Without one the result is null, which
// both lookups below turn into "no model".
const database::Pool* pool_of(shell::Shell& shell) {
  auto state = shell.state().try_get<database::AppState>();
  return state ? &state->database_manager.pool() : nullptr;
}

}  // namespace

void bind_product_analytics(shell::Shell& shell) {
  analytics::install_analytics_runtime(&shell.runtime());
  finalize::exchange_event_sink([](const std::string& name, const finalize::EventProperties& properties) {
    analytics::track_event_best_effort(name, properties);
  });
  whisper_engine::commands::CommandHooks hooks;
  hooks.engine_options.acceleration_sink = [](const whisper_engine::AccelerationReport& report) {
    analytics::emit_acceleration_resolved(report.gpu_type, report.gpu_class, report.performance_tier,
                                          report.gpu_used, report.gpu_error, report.model);
  };
  whisper_engine::commands::set_command_hooks(std::move(hooks));
}

void unbind_product_analytics() {
  analytics::install_analytics_runtime(nullptr);
  finalize::exchange_event_sink({});
}

std::function<void(shell::Shell&, audio::session::MeetingEndedMetrics)> meeting_ended_reporter() {
  return [](shell::Shell& shell, audio::session::MeetingEndedMetrics metrics) {
    analytics::MeetingEndServices services;
    // Both lookups hold the shell by reference, so it must outlive the services object and its
    // copies.
    services.transcription_model = [&shell]() -> std::optional<std::string> {
      const auto* pool = pool_of(shell);
      if (!pool) return std::nullopt;
      auto config = api::get_transcript_config(*pool, shell.stores());
      if (!config) return std::nullopt;
      auto model = config->find("model");
      // The type test comes before get, which throws on a value that is not a string.
      if (model == config->end() || !model->is_string()) return std::nullopt;
      return model->get<std::string>();
    };
    services.summary_model = [&shell]() -> std::optional<analytics::SummaryModel> {
      const auto* pool = pool_of(shell);
      if (!pool) return std::nullopt;
      auto config = api::get_model_config(*pool);
      // Two levels are unwrapped here: the lookup may fail, or succeed with no configuration
      // inside.
      if (!config || !*config) return std::nullopt;
      return analytics::SummaryModel{(*config)->provider, (*config)->model};
    };
    analytics::report_meeting_ended(shell.runtime(), metrics, std::move(services));
  };
}

}  // namespace corvane::app
