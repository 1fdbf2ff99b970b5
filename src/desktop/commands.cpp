/*
 * Joins the command entries of onboarding, console, tray, quit guard, pill and shortcut into one
 * list, in that order, without checking for duplicates.
 */
#include "desktop/commands.h"

#include "desktop/console.h"
#include "desktop/onboarding.h"
#include "desktop/pill_commands.h"
#include "desktop/quit_guard.h"
#include "desktop/shortcut.h"
#include "desktop/tray.h"

namespace corvane::desktop {

std::vector<shell::CommandEntry> desktop_commands(std::function<util::Result<std::filesystem::path>()> log_file) {
  std::vector<shell::CommandEntry> out = onboarding::onboarding_commands();
  // The range expression is evaluated once, so `log_file` is moved a single time; later code here
  // must not rely on it.
  for (auto& entry : console::console_commands(std::move(log_file))) out.push_back(std::move(entry));
  out.push_back(tray::update_tray_for_onboarding_command());
  out.push_back(quit_guard::force_quit_command());
  for (auto& entry : pill::pill_commands()) out.push_back(std::move(entry));
  for (auto& entry : shortcut::shortcut_commands()) out.push_back(std::move(entry));
  return out;
}

}  // namespace corvane::desktop
