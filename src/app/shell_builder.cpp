#include "app/shell_builder.h"

#include <algorithm>

#include "app/audio_file_server.h"
#include "app/command_table.h"
#include "app/logging.h"
#include "config/app_paths.h"
#include "detection/commands.h"
#include "detection/config_update.h"
#include "detection/state.h"
#include "gateway/host/config_sections.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "whisper_engine/parallel_commands.h"

namespace corvane::app {
namespace {

class BuiltinPlugin final : public shell::Plugin {
 public:
  explicit BuiltinPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  util::Status setup(shell::Shell&) override { return util::ok(); }

 private:
  std::string name_;
};

// The logging plug-in: opens the log file in <app data>/logs and becomes the process-wide logger.
class LoggingPlugin final : public shell::Plugin {
 public:
  std::string name() const override { return "log"; }
  util::Status setup(shell::Shell& shell) override {
    auto folder = shell.app_data_dir();
    if (!folder) return util::fail("failed to resolve app data dir");
    LoggingOptions options;
    options.folder = *folder / "logs";
    auto installed = install_logging(std::move(options));
    if (!installed) {
      // Without a log file the application still runs, and still says what happens, on standard error.
      install_stderr_logging();
      constexpr std::string_view kLogTarget = "corvane::app::logging";
      CZ_WARN("Failed to open the log file ({}); logging to standard error instead",
              util::redact_paths_in_text(installed.error()));
      return util::ok();
    }
    file_ = *installed;
    return util::ok();
  }

 private:
  std::shared_ptr<RotatingLogFile> file_;
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::shared_ptr<shell::Plugin> builtin_plugin(std::string name) { return std::make_shared<BuiltinPlugin>(std::move(name)); }

util::OrderedJson own_page_values() {
  util::OrderedJson values = util::OrderedJson::object();
  values[std::string(AUDIO_SERVER_TOKEN_VALUE)] = audio_server().token();
  return values;
}

ShellBuilder::ShellBuilder() {
  hooks_.app_data_dir = [] { return config::app_data_dir(); };
  hooks_.page_values = own_page_values();
  plugins_["log"] = std::make_shared<LoggingPlugin>();
  // The areas whose state must exist before the start-up sequence runs register its construction here.
  early_state_["ParallelProcessorState"] = [](shell::StateRegistry& s) {
    s.manage_new<whisper_engine::parallel_commands::ParallelProcessorState>();
  };
  early_state_["DetectionState"] = [](shell::StateRegistry& s) {
    auto detection_state = std::make_shared<detection::DetectionState>();
    s.manage(detection_state);
    // A meeting-detection write through the gateway reaches the running detector through this.
    s.manage_new<gateway::RunningDetectorUpdate>(gateway::RunningDetectorUpdate{
        [detection_state](config::meeting_detection::MeetingDetectionConfig config) {
          return detection::update_running_detector_config(*detection_state, std::move(config));
        }});
    s.manage_new<detection::DetectionControl>();
  };
}

ShellBuilder& ShellBuilder::plugin(std::shared_ptr<shell::Plugin> plugin) {
  if (!plugin) return *this;
  auto name = plugin->name();
  if (!listed(PLUGIN_ORDER, name)) {
    if (error_.empty()) error_ = "Unknown shell plug-in: " + name;
    return *this;
  }
  plugins_[name] = std::move(plugin);
  return *this;
}

ShellBuilder& ShellBuilder::early_state(std::string_view name, StateRegistrar registrar) {
  if (!listed(EARLY_STATE_ORDER, name)) {
    if (error_.empty()) error_ = "Unknown early state: " + std::string(name);
    return *this;
  }
  early_state_[std::string(name)] = std::move(registrar);
  return *this;
}

ShellBuilder& ShellBuilder::app_data_dir(shell::AppDataResolver resolver) {
  hooks_.app_data_dir = std::move(resolver);
  return *this;
}
ShellBuilder& ShellBuilder::on_menu_event(shell::MenuEventHandler handler) {
  hooks_.on_menu_event = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::on_window_event(shell::WindowEventHandler handler) {
  hooks_.on_window_event = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::setup(std::function<util::Status(shell::Shell&)> setup) {
  hooks_.setup = std::move(setup);
  return *this;
}
ShellBuilder& ShellBuilder::commands(std::shared_ptr<const shell::CommandTable> table) {
  table_ = std::move(table);
  return *this;
}
ShellBuilder& ShellBuilder::on_tray_click(shell::TrayClickHandler handler) {
  hooks_.on_tray_click = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::on_tray_menu_event(shell::MenuEventHandler handler) {
  hooks_.on_tray_menu_event = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::on_deep_link(std::function<void(shell::Shell&, std::vector<std::string>)> handler) {
  hooks_.on_deep_link = std::move(handler);
  return *this;
}

util::Result<shell::ShellHooks> ShellBuilder::build() {
  if (!error_.empty()) return util::fail(error_);
  shell::ShellHooks hooks = hooks_;

  hooks.plugins.clear();
  for (auto name : PLUGIN_ORDER) {
    auto it = plugins_.find(name);
    hooks.plugins.push_back(it != plugins_.end() ? it->second : builtin_plugin(std::string(name)));
  }

  if (!hooks.state) hooks.state = std::make_shared<shell::StateRegistry>();
  for (auto name : EARLY_STATE_ORDER) {
    if (auto it = early_state_.find(name); it != early_state_.end() && it->second) it->second(*hooks.state);
  }

  auto table = table_;
  if (!table) {
    auto built = build_command_table();
    if (!built) return util::fail(built.error());
    table = std::move(*built);
  }
  hooks.invoke_handler = shell::Dispatcher(std::move(table)).handler();
  return hooks;
}

}  // namespace corvane::app
