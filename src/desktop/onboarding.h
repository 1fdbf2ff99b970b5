// The record of the user's walk through onboarding, kept in the key-value store file "onboarding-status.json"
// under the key "status": the step the user is on, the steps done, a few answers and whether onboarding is
// complete. Loading never fails (every problem gives the default record, which is not written back); a save
// stamps `last_updated` with the time of the save. The tray reads `get_onboarding_status` for its mode.
//
// A record read from the store or received from the page needs every key but `step_data.llm_choice`; unknown
// keys are dropped; `permissions` is kept as it is. No lock spans a command: a load and a save (as in
// `complete_onboarding`) are not atomic against another save in between.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::desktop::onboarding {

inline constexpr std::string_view STORE_FILE = "onboarding-status.json";
inline constexpr std::string_view STATUS_KEY = "status";

// The steps in order; a step's number (as `current_step` counts) is its index + 1.
inline constexpr std::array<std::string_view, 8> STEPS = {"welcome",        "permissions", "llm_choice",
                                                          "ollama_setup",   "model_download", "completion",
                                                          "zyle_features",  "all_set"};
inline constexpr std::uint8_t ALL_SET_STEP = 8;

struct StepData {
  std::optional<std::string> llm_choice;
  bool ollama_installed = false;
  util::OrderedJson permissions;  // the page's record, any JSON value
};

struct OnboardingStatus {
  std::string version = "1.0";
  bool completed = false;
  std::uint8_t current_step = 1;
  std::array<bool, 8> completed_steps{};  // in the order of STEPS
  StepData step_data;
  std::string last_updated;

  // The default record, stamped now.
  static OnboardingStatus defaults();
};

// The record as stored (keys in their fixed order), and back; a missing required key or a wrong type fails.
util::OrderedJson to_json(const OnboardingStatus& status);
util::Result<OnboardingStatus> from_json(const util::OrderedJson& json);

OnboardingStatus load_onboarding_status(shell::Shell& shell);
util::Status save_onboarding_status(shell::Shell& shell, OnboardingStatus status);
// None when the store holds no "status" entry; otherwise the loaded record (the default one for an unreadable
// entry).
util::Result<std::optional<OnboardingStatus>> get_onboarding_status(shell::Shell& shell);

util::Status reset_onboarding_status(shell::Shell& shell);
util::Status complete_onboarding(shell::Shell& shell);

// get_onboarding_status, save_onboarding_status_cmd, reset_onboarding_status_cmd, complete_onboarding.
std::vector<shell::CommandEntry> onboarding_commands();

}  // namespace corvane::desktop::onboarding
