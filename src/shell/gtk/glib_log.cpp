/*
 * Receives GLib's structured records through one writer for the whole process and passes them to
 * the application's log. Each record's fields are picked out by key, its domain and flags become a
 * target and a level, and the log's filter is asked before the text is redacted and written. The
 * writer keeps no state between records.
 */
#include "shell/gtk/glib_log.h"

#include <glib.h>

#include <cstdlib>
#include <mutex>

#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::shell::gtk {
namespace {

// The domain lower-cased, its dashes and spaces made underscores: the last word of its log target.
std::string target_word(std::string_view text) {
  // Only ASCII letters are folded, so the result does not depend on the locale: "Foo-Bar Baz"
  // gives "foo_bar_baz".
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-' || c == ' ') c = '_';
  }
  return out;
}

// The flags are a bit mask that may also carry the fatal or recursion bit, so bits are tested
// rather than compared whole, the most severe first.
util::LogLevel level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return util::LogLevel::Error;
  if (flags & G_LOG_LEVEL_WARNING) return util::LogLevel::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return util::LogLevel::Info;
  return util::LogLevel::Debug;
}

// A negative length marks a null-terminated string; otherwise exactly that many bytes count. The
// view points into GLib's record and must not outlive the writer's call.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain, message, file;
  int line = 0;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") {
      domain = field_text(fields[i]);
    } else if (key == "MESSAGE") {
      message = field_text(fields[i]);
    } else if (key == "CODE_FILE") {
      file = field_text(fields[i]);
    } else if (key == "CODE_LINE") {
      // Copied because atoi needs a terminating null, which a field with a length may lack; text
      // that is no number gives 0.
      line = std::atoi(std::string(field_text(fields[i])).c_str());
    }
  }
  const std::string target = glib_log_target(domain);
  const util::LogLevel level = level_of(flags);
  // Asked first, so a record the filter drops costs no redaction. It still counts as handled.
  if (!util::log_enabled(level, target)) return G_LOG_WRITER_HANDLED;
  // The toolkit's texts may carry file names and addresses of the user's: redacted as our own lines are.
  std::string text = util::redact_secrets(util::redact_urls_in_text(util::redact_paths_in_text(message)));
  std::string source(file);
  util::log_write(level, target, source.empty() ? nullptr : source.c_str(), line, std::move(text));
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// Names are matched exactly, case included; "Foo-Bar" falls through to "glib::foo_bar".
std::string glib_log_target(std::string_view domain) {
  if (domain.empty() || domain == "GLib") return "glib";
  if (domain == "GLib-GObject") return "glib::gobject";
  if (domain == "GLib-GIO") return "gio";
  if (domain == "Gtk") return "gtk";
  if (domain == "Gdk") return "gtk::gdk";
  if (domain == "WebKit" || domain == "WebKitGTK") return "webkit";
  return "glib::" + target_word(domain);
}

void install_glib_log_writer() {
  // GLib refuses a second writer with a fatal error: the first call wins.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace corvane::shell::gtk
