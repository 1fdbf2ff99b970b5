// GLib's log output (GLib, GIO, GTK, GDK, WebKit and the tray library all log through it) routed into the
// application's log: a structured-log writer that turns each GLib record into one of our log records, so
// toolkit warnings and errors land in the log file, redacted like every line, and not only on stderr.
//
// Target: "glib", "gio", "gtk", "webkit", ... from the record's domain (see glib_log_target); level: errors and
// criticals Error, warnings Warn, messages and infos Info, debug Debug. The log set-up's filter decides what is
// written. GLib still aborts on its fatal levels after the record is written.
//
// Install once per process, before GTK starts, from any thread; later calls do nothing.
#pragma once

#include <string>
#include <string_view>

namespace corvane::shell::gtk {

// Our log target of a GLib log domain: "GLib" "glib", "GLib-GObject" "glib::gobject", "GLib-GIO" "gio",
// "Gtk" "gtk", "Gdk" "gtk::gdk", "WebKit" "webkit", anything else "glib::" plus the lower-cased domain, and
// no domain "glib".
std::string glib_log_target(std::string_view domain);

void install_glib_log_writer();

}  // namespace corvane::shell::gtk
