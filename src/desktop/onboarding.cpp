#include "desktop/onboarding.h"

#include <fmt/format.h>

#include "util/log.h"
#include "util/time_format.h"

namespace corvane::desktop::onboarding {
namespace {
constexpr std::string_view kLogTarget = "corvane::desktop::onboarding";
using util::OrderedJson;

util::OrderedJson default_permissions() {
  return OrderedJson{{"microphone", "not_determined"}, {"systemAudio", "not_determined"},
                     {"screenRecording", "not_determined"}};
}

std::string now_text() { return util::rfc3339(util::now_utc()); }

util::Result<const OrderedJson*> field(const OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return util::fail(fmt::format("missing field `{}`", key));
  return &*it;
}

util::Result<bool> boolean(const OrderedJson& object, std::string_view key) {
  auto value = field(object, key);
  if (!value) return util::fail(value.error());
  if (!(*value)->is_boolean()) return util::fail(fmt::format("invalid type for `{}`: expected a boolean", key));
  return (*value)->get<bool>();
}

util::Result<std::shared_ptr<shell::KvStore>> open_store(shell::Shell& shell) {
  return shell.stores().open(STORE_FILE);
}

}  // namespace

OnboardingStatus OnboardingStatus::defaults() {
  OnboardingStatus status;
  status.step_data.permissions = default_permissions();
  status.last_updated = now_text();
  return status;
}

OrderedJson to_json(const OnboardingStatus& status) {
  OrderedJson steps = OrderedJson::object();
  for (std::size_t i = 0; i < STEPS.size(); ++i) steps[std::string(STEPS[i])] = status.completed_steps[i];
  OrderedJson data = OrderedJson::object();
  data["llm_choice"] = status.step_data.llm_choice ? OrderedJson(*status.step_data.llm_choice) : OrderedJson(nullptr);
  data["ollama_installed"] = status.step_data.ollama_installed;
  data["permissions"] = status.step_data.permissions;
  OrderedJson out = OrderedJson::object();
  out["version"] = status.version;
  out["completed"] = status.completed;
  out["current_step"] = status.current_step;
  out["completed_steps"] = std::move(steps);
  out["step_data"] = std::move(data);
  out["last_updated"] = status.last_updated;
  return out;
}

util::Result<OnboardingStatus> from_json(const OrderedJson& json) {
  if (!json.is_object()) return util::fail("invalid type: expected an onboarding status object");
  OnboardingStatus status;
  auto version = field(json, "version");
  if (!version) return util::fail(version.error());
  if (!(*version)->is_string()) return util::fail("invalid type for `version`: expected a string");
  status.version = (*version)->get<std::string>();
  auto completed = boolean(json, "completed");
  if (!completed) return util::fail(completed.error());
  status.completed = *completed;
  auto step = field(json, "current_step");
  if (!step) return util::fail(step.error());
  if (!(*step)->is_number_integer() || (*step)->get<std::int64_t>() < 0 || (*step)->get<std::int64_t>() > 255) {
    return util::fail("invalid value for `current_step`: expected an integer from 0 to 255");
  }
  status.current_step = static_cast<std::uint8_t>((*step)->get<std::int64_t>());
  auto steps = field(json, "completed_steps");
  if (!steps) return util::fail(steps.error());
  if (!(*steps)->is_object()) return util::fail("invalid type for `completed_steps`: expected an object");
  for (std::size_t i = 0; i < STEPS.size(); ++i) {
    auto done = boolean(**steps, STEPS[i]);
    if (!done) return util::fail(done.error());
    status.completed_steps[i] = *done;
  }
  auto data = field(json, "step_data");
  if (!data) return util::fail(data.error());
  if (!(*data)->is_object()) return util::fail("invalid type for `step_data`: expected an object");
  if (auto choice = (*data)->find("llm_choice"); choice != (*data)->end() && !choice->is_null()) {
    if (!choice->is_string()) return util::fail("invalid type for `llm_choice`: expected a string or null");
    status.step_data.llm_choice = choice->get<std::string>();
  }
  auto installed = boolean(**data, "ollama_installed");
  if (!installed) return util::fail(installed.error());
  status.step_data.ollama_installed = *installed;
  auto permissions = field(**data, "permissions");
  if (!permissions) return util::fail(permissions.error());
  status.step_data.permissions = **permissions;
  auto updated = field(json, "last_updated");
  if (!updated) return util::fail(updated.error());
  if (!(*updated)->is_string()) return util::fail("invalid type for `last_updated`: expected a string");
  status.last_updated = (*updated)->get<std::string>();
  return status;
}

OnboardingStatus load_onboarding_status(shell::Shell& shell) {
  auto store = open_store(shell);
  if (!store) {
    CZ_WARN("Failed to access onboarding store: {}, using defaults", store.error());
    return OnboardingStatus::defaults();
  }
  auto entry = (*store)->get(STATUS_KEY);
  if (!entry) {
    CZ_INFO("No stored onboarding status found, using defaults");
    return OnboardingStatus::defaults();
  }
  auto status = from_json(*entry);
  if (!status) {
    CZ_WARN("Failed to deserialize onboarding status: {}, using defaults", status.error());
    return OnboardingStatus::defaults();
  }
  CZ_DEBUG("Loaded onboarding status from store - Step: {}, Completed: {}", status->current_step, status->completed);
  return std::move(*status);
}

util::Status save_onboarding_status(shell::Shell& shell, OnboardingStatus status) {
  CZ_INFO("Saving onboarding status: step={}, completed={}", status.current_step, status.completed);
  auto store = open_store(shell);
  if (!store) return util::fail(fmt::format("Failed to access onboarding store: {}", store.error()));
  status.last_updated = now_text();
  if (auto saved = (*store)->put(STATUS_KEY, to_json(status)); !saved) {
    return util::fail(fmt::format("Failed to save onboarding store to disk: {}", saved.error()));
  }
  CZ_INFO("Successfully persisted onboarding status to disk");
  return util::ok();
}

util::Result<std::optional<OnboardingStatus>> get_onboarding_status(shell::Shell& shell) {
  auto status = load_onboarding_status(shell);
  auto store = open_store(shell);
  if (!store) return util::fail(fmt::format("Failed to access store: {}", store.error()));
  if (!(*store)->has(STATUS_KEY)) return std::optional<OnboardingStatus>{};
  return std::optional<OnboardingStatus>(std::move(status));
}

util::Status reset_onboarding_status(shell::Shell& shell) {
  CZ_INFO("Resetting onboarding status");
  auto store = open_store(shell);
  if (!store) return util::fail(fmt::format("Failed to access onboarding store: {}", store.error()));
  (*store)->remove(STATUS_KEY);
  if (auto saved = (*store)->save(); !saved) {
    return util::fail(fmt::format("Failed to save onboarding store after reset: {}", saved.error()));
  }
  CZ_INFO("Successfully reset onboarding status");
  return util::ok();
}

util::Status complete_onboarding(shell::Shell& shell) {
  auto status = load_onboarding_status(shell);
  status.completed = true;
  status.completed_steps[ALL_SET_STEP - 1] = true;
  status.current_step = ALL_SET_STEP;
  if (auto saved = save_onboarding_status(shell, std::move(status)); !saved) return saved;
  CZ_INFO("Onboarding completed successfully");
  return util::ok();
}

std::vector<shell::CommandEntry> onboarding_commands() {
  using shell::CommandMode;
  using Shell = std::reference_wrapper<shell::Shell>;
  auto prefixed = [](std::string_view prefix, util::Status done) -> util::Status {
    if (!done) return util::fail(fmt::format("{}{}", prefix, done.error()));
    return util::ok();
  };
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "get_onboarding_status", CommandMode::Task, 33,
      [](Shell shell) -> util::Result<OrderedJson> {
        auto status = get_onboarding_status(shell.get());
        if (!status) return util::fail(status.error());
        return *status ? to_json(**status) : OrderedJson(nullptr);
      },
      shell::AppParam{}));
  out.push_back(shell::command(
      "save_onboarding_status_cmd", CommandMode::Task, 33,
      [prefixed](Shell shell, OrderedJson json) -> util::Status {
        // A record the page sends that is not an onboarding status is refused before anything is written.
        auto status = from_json(json);
        if (!status) return util::fail(fmt::format("invalid args `status` for command `save_onboarding_status_cmd`: {}",
                                                   status.error()));
        return prefixed("Failed to save onboarding status: ", save_onboarding_status(shell.get(), std::move(*status)));
      },
      shell::AppParam{}, shell::Arg<OrderedJson>{"status"}));
  out.push_back(shell::command(
      "reset_onboarding_status_cmd", CommandMode::Task, 33,
      [prefixed](Shell shell) {
        return prefixed("Failed to reset onboarding status: ", reset_onboarding_status(shell.get()));
      },
      shell::AppParam{}));
  out.push_back(shell::command(
      "complete_onboarding", CommandMode::Task, 33,
      [prefixed](Shell shell) { return prefixed("Failed to complete onboarding: ", complete_onboarding(shell.get())); },
      shell::AppParam{}));
  return out;
}

}  // namespace corvane::desktop::onboarding
