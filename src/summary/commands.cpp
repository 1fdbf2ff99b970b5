#include "summary/commands.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "shell/channel_ends.h"
#include "shell/shell.h"
#include "summary/templates/defaults.h"
#include "summary/templates/loader.h"
#include "util/bounded_read.h"
#include "util/debug_format.h"
#include "util/durable_write.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::summary {
namespace {

namespace fs = std::filesystem;
using templates::Template;
using util::OrderedJson;
using ShellRef = std::reference_wrapper<shell::Shell>;
constexpr std::string_view kLogTarget = "corvane::summary::template_commands";
constexpr int kArea = 15;

// A letter or digit in any script: alphabetic, or a decimal digit, letter number or other number.
bool is_letter_or_digit(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

shell::FileDialogOptions markdown_dialog(std::string title, std::string file_name = {}) {
  shell::FileDialogOptions options;
  options.title = std::move(title);
  options.file_name = std::move(file_name);
  options.filters.push_back(shell::FileFilter{"Markdown", {"md"}});
  return options;
}

enum class Dialog { Save, Pick };

// Opens the dialog and waits for its answer on the channel, so no runtime thread is held while the user
// chooses. A dialog dropped without an answer closes the channel (the sender goes with it) and fails the call.
shell::Task<util::Result<std::optional<fs::path>>> ask_for_path(shell::Shell& shell, Dialog kind,
                                                                shell::FileDialogOptions options) {
  auto [sender, receiver] = shell::make_channel<std::optional<fs::path>>();
  shell::PathAnswer answer = [sender](std::optional<fs::path> picked) { sender.send(std::move(picked)); };
  sender.reset();
  if (kind == Dialog::Save) {
    shell.save_file(options, std::move(answer));
  } else {
    shell.pick_file(options, std::move(answer));
  }
  auto received = co_await receiver.receive();
  if (!received) co_return util::fail("Dialog task failed: the dialog closed without an answer");
  co_return std::move(*received);
}

// The chosen location as text for the answer; a name that is not UTF-8 cannot travel to the page.
util::Result<std::string> path_text(const fs::path& path) {
  std::string text = path.string();
  if (!util::is_valid_utf8(text)) return util::fail("Invalid file path: " + util::debug_str(util::utf8_lossy(text)));
  return text;
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

OrderedJson list_templates() {
  CZ_INFO("api_list_templates called");
  OrderedJson out = OrderedJson::array();
  for (const auto& t : templates::list_templates_with_metadata()) {
    OrderedJson info = OrderedJson::object();
    info["id"] = t.id;
    info["name"] = t.name;
    info["description"] = t.description;
    info["is_builtin"] = t.is_builtin;
    info["is_recommended"] = t.id == RECOMMENDED_TEMPLATE;
    out.push_back(std::move(info));
  }
  CZ_INFO("Found {} available templates", out.size());
  return out;
}

util::Result<OrderedJson> get_template_details(const std::string& raw_id) {
  auto id = sanitize_template_id(raw_id);
  if (!id) return util::fail(id.error());
  CZ_INFO("api_get_template_details called for template_id: {}", *id);
  auto t = templates::get_template(*id);
  if (!t) return util::fail(t.error());
  OrderedJson sections = OrderedJson::array();
  for (const auto& s : t->sections) sections.push_back(templates::to_json(s));  // a section reads as its record
  CZ_INFO("Retrieved template details for '{}'", t->name);
  OrderedJson out = OrderedJson::object();
  out["id"] = *id;
  out["name"] = t->name;
  out["description"] = t->description;
  out["sections"] = std::move(sections);
  return out;
}

util::Result<std::string> save_custom_template(const std::string& raw_id, const std::string& json) {
  auto id = sanitize_template_id(raw_id);
  if (!id) return util::fail(id.error());
  CZ_INFO("api_save_custom_template called for template_id: {}", *id);
  if (templates::is_default_template(*id)) return util::fail(fmt::format("Cannot overwrite built-in template '{}'", *id));
  auto t = templates::validate_and_parse_template(json);
  if (!t) return util::fail(t.error());
  if (auto saved = templates::save_custom_template(*id, json); !saved) return util::fail(saved.error());
  CZ_INFO("Custom template '{}' saved successfully", t->name);
  return t->name;
}

util::Status delete_custom_template(const std::string& raw_id) {
  auto id = sanitize_template_id(raw_id);
  if (!id) return util::fail(id.error());
  CZ_INFO("api_delete_custom_template called for template_id: {}", *id);
  if (templates::is_default_template(*id)) return util::fail(fmt::format("Cannot delete built-in template '{}'", *id));
  if (auto deleted = templates::delete_custom_template(*id); !deleted) return util::fail(deleted.error());
  CZ_INFO("Custom template '{}' deleted successfully", *id);
  return util::ok();
}

util::Result<std::string> validate_template(const std::string& json) {
  CZ_INFO("api_validate_template called");
  auto t = templates::validate_and_parse_template(json);
  if (!t) {
    CZ_WARN("Template validation failed: {}", t.error());
    return util::fail(t.error());
  }
  CZ_INFO("Template '{}' validated successfully", t->name);
  return t->name;
}

shell::Task<util::Result<std::string>> export_template(shell::Shell& shell, std::string raw_id) {
  auto id = sanitize_template_id(raw_id);
  if (!id) co_return util::fail(id.error());
  CZ_INFO("api_export_template called for template_id: {}", *id);
  auto t = templates::get_template(*id);
  if (!t) co_return util::fail(t.error());
  const std::string markdown = t->to_markdown();
  auto options = markdown_dialog("Export Template", default_export_file_name(t->name));
  auto chosen = co_await ask_for_path(shell, Dialog::Save, std::move(options));
  if (!chosen) co_return util::fail(chosen.error());
  if (!*chosen) {
    CZ_INFO("Export cancelled by user");
    co_return std::string();
  }
  auto text = path_text(**chosen);
  if (!text) co_return util::fail(text.error());
  const fs::path target = **chosen;
  if (auto written = util::durable_atomic_write(target, util::unique_temp_name(target.filename().string()), markdown);
      !written) {
    co_return util::fail("Failed to write template file: " + written.error());
  }
  CZ_INFO("Template '{}' exported to: {}", t->name, util::redact_path(target));
  co_return *text;
}

shell::Task<util::Result<std::string>> import_template(shell::Shell& shell, std::function<std::int64_t()> now_ms) {
  CZ_INFO("api_import_template called");
  auto options = markdown_dialog("Import Template");
  auto chosen = co_await ask_for_path(shell, Dialog::Pick, std::move(options));
  if (!chosen) co_return util::fail(chosen.error());
  if (!*chosen) {
    CZ_INFO("Import cancelled by user");
    co_return std::string();
  }
  if (auto text = path_text(**chosen); !text) co_return util::fail(text.error());
  auto read = util::read_bounded_regular_file(**chosen);
  if (!read) co_return util::fail("Failed to read template file: " + read.error());
  if (!*read) co_return util::fail("Failed to read template file: " + util::os_error_text(ENOENT));
  if (!util::is_valid_utf8(**read)) co_return util::fail("Failed to read template file: stream did not contain valid UTF-8");
  auto t = Template::from_markdown(**read);
  if (!t) co_return util::fail(t.error());
  if (auto valid = t->validate(); !valid) co_return util::fail(valid.error());
  // Two imports within one millisecond must not share an id (the second would replace the first).
  std::int64_t ms = now_ms ? now_ms() : system_now_ms();
  while (templates::custom_template_exists(fmt::format("imported_{}", ms))) ++ms;
  const std::string id = fmt::format("imported_{}", ms);
  const std::string json = util::to_pretty(templates::to_json(*t));
  if (auto saved = templates::save_custom_template(id, json); !saved) co_return util::fail(saved.error());
  CZ_INFO("Template '{}' imported successfully with id: {}", t->name, id);
  co_return id;
}

}  // namespace

util::Result<std::string> sanitize_template_id(std::string_view id) {
  std::string kept;
  bool has_alphanumeric = false;
  for (std::size_t pos = 0; pos < id.size();) {
    const std::size_t start = pos;
    const char32_t cp = util::utf8_next(id, pos);
    if (cp == U'-' || cp == U'_') {
      kept += static_cast<char>(cp);
    } else if (cp != U'\uFFFD' && is_letter_or_digit(cp)) {
      kept.append(id.substr(start, pos - start));
      has_alphanumeric = true;
    }
  }
  if (!has_alphanumeric) return util::fail("Invalid template ID: must contain at least one alphanumeric character");
  return kept;
}

std::string default_export_file_name(std::string_view template_name) {
  std::string mapped;
  for (std::size_t pos = 0; pos < template_name.size();) {
    const std::size_t start = pos;
    const char32_t cp = util::utf8_next(template_name, pos);
    if (cp == U' ' || cp == U'-' || cp == U'_' || (cp != U'\uFFFD' && is_letter_or_digit(cp))) {
      mapped.append(template_name.substr(start, pos - start));
    } else {
      mapped += '_';
    }
  }
  std::string out(util::utf8_trim(mapped));
  for (auto& c : out) {
    if (c == ' ') c = '_';
  }
  return out + ".md";
}

std::vector<shell::CommandEntry> template_commands(TemplateCommandDeps deps) {
  using shell::Arg;
  using shell::CommandMode;
  constexpr auto Task = CommandMode::Task;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command("api_list_templates", Task, kArea, [] { return list_templates(); }));
  out.push_back(shell::command("api_get_template_details", Task, kArea,
                               [](std::string id) { return get_template_details(id); },
                               Arg<std::string>{"templateId"}));
  out.push_back(shell::command("api_save_custom_template", Task, kArea,
                               [](std::string id, std::string json) { return save_custom_template(id, json); },
                               Arg<std::string>{"templateId"}, Arg<std::string>{"templateJson"}));
  out.push_back(shell::command("api_delete_custom_template", Task, kArea,
                               [](std::string id) { return delete_custom_template(id); },
                               Arg<std::string>{"templateId"}));
  out.push_back(shell::command("api_validate_template", Task, kArea,
                               [](std::string json) { return validate_template(json); },
                               Arg<std::string>{"templateJson"}));
  out.push_back(shell::command("api_export_template", Task, kArea,
                               [](std::string id, ShellRef shell) { return export_template(shell.get(), std::move(id)); },
                               Arg<std::string>{"templateId"}, shell::AppParam{}));
  out.push_back(shell::command("api_import_template", Task, kArea,
                               [now = std::move(deps.now_ms)](ShellRef shell) { return import_template(shell.get(), now); },
                               shell::AppParam{}));
  return out;
}

}  // namespace corvane::summary
