/*
 * Converts the recording preferences between struct and JSON, works out the default folder, and
 * loads, changes and saves the record for the rest of the program and for the interface's
 * commands. A change goes through update_recording_preferences, which locks, loads, applies the
 * change and hands the result to save_recording_preferences; that checks the root, creates it,
 * writes the store and then runs the hooks. Loading goes through read_preferences and the strict
 * reader, and falls back to the defaults. One recursive mutex covers the load-change-save
 * sequence, a second one covers the two installed hooks.
 */
#include "config/recording_preferences.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "config/config_files.h"
#include "shell/runtime.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::config {

namespace {

constexpr std::string_view kLogTarget = "corvane::config::recording_preferences";

namespace fs = std::filesystem;
using util::OrderedJson;

// Every load-change-save of the record runs under this one lock, so a save that loaded before another save
// (a root change above all) can never write the older record back. Recursive: a step that holds it across
// several operations (the recordings transfer) may call the operations that take it.
std::recursive_mutex g_preferences_mutex;

// Guards the two hooks below and is held just long enough to copy or replace one. It is not
// recursive, so a hook that installs another hook would deadlock if it were called with this mutex
// held.
std::mutex g_effects_mutex;
std::function<void()> g_select_backend;
std::function<void(const fs::path&)> g_restrict_audio_server;

// ---- default folder -------------------------------------------------------------------------------------------

std::optional<fs::path> home_dir() {
  // HOME counts only when it is absolute; if it is unset, empty or relative, the password database
  // entry of the real user id is used instead.
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
  // getpwuid_r puts the entry's strings in this buffer and `pw` points into it, so the folder is
  // copied into a path before returning. An entry too large for the 4096 bytes makes the call
  // fail, which counts as no home folder.
  std::array<char, 4096> buffer{};
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// A failed read and an empty optional both become empty text, so xdg_user_dir finds no lines and
// goes on to the environment variable.
std::string read_small_file(const fs::path& file) {
  auto text = read_config_text(file);
  if (!text || !*text) return {};
  return std::move(**text);
}

// Compares spelling, not the disk: `/home/ann/` and `/home/ann/./` are the same folder, while a
// symbolic link that leads to the home folder is a different one.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto plain = [](const fs::path& p) {
    // lexically_normal resolves `.` and `..` but keeps a trailing slash, hence the trimming; the
    // size test keeps the root folder `/` from becoming empty.
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  return plain(a) == plain(b);
}

// The folder of XDG_<NAME>_DIR from user-dirs.dirs (lines such as XDG_VIDEOS_DIR="$HOME/Videos"), else from the
// environment variable of that name. A folder equal to the home folder means the user disabled it.
std::optional<fs::path> xdg_user_dir(std::string_view name, const fs::path& home) {
  const std::string variable = "XDG_" + std::string(name) + "_DIR";
  std::optional<fs::path> found;

  fs::path config_home;
  // A relative XDG_CONFIG_HOME is ignored in favour of `.config` in the home folder, so the file
  // is not looked up from the working folder.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config_home = xdg;
  } else {
    config_home = home / ".config";
  }
  std::string text = read_small_file(config_home / "user-dirs.dirs");
  std::size_t pos = 0;
  // Goes through the whole text without stopping at a match, so when several valid lines set the
  // variable, the last one wins. An invalid line is skipped and leaves an earlier value in place.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack its newline; `pos` then ends up beyond the text and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(variable)) continue;
    line.remove_prefix(variable.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Also turns away longer names that passed the prefix test: for XDG_VIDEOS_DIR, a line
    // starting XDG_VIDEOS_DIRECTORY has `E` here, not `=`.
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '"') continue;
    line.remove_prefix(1);
    bool relative_to_home = false;
    // The character after `$HOME` must end the word: `$HOMEWORK/x` fails this test, then fails the
    // next one for not starting with a slash, and is skipped.
    if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
      relative_to_home = true;
      line.remove_prefix(5);
    } else if (line.empty() || line.front() != '/') {
      continue;  // only "$HOME/..." and absolute folders are valid values
    }
    std::string value;
    // Copies up to the closing quote, or to the end of the line if there is none. A backslash is
    // dropped and the character after it taken as it is, so an escaped quote does not end the
    // value.
    for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    if (relative_to_home) {
      while (!value.empty() && value.front() == '/') value.erase(0, 1);
      // The leading slashes have to go first, because joining a path with an absolute one discards
      // the left side. With home `/home/ann`, `"$HOME/Videos"` leaves `/Videos`, then `Videos`,
      // and gives `/home/ann/Videos`; `"$HOME/"` leaves nothing and gives the home folder itself.
      found = value.empty() ? home : home / value;
    } else {
      found = fs::path(value);
    }
  }
  if (!found) {
    // Asked only when the file had no valid line, so a folder disabled in the file is not brought
    // back by the environment.
    if (const char* env = std::getenv(variable.c_str()); env && *env == '/') found = fs::path(env);
  }
  // Returning nothing sends get_default_recordings_folder on to its next candidate.
  if (found && same_folder(*found, home)) return std::nullopt;
  return found;
}

// ---- JSON -----------------------------------------------------------------------------------------------------

util::Result<std::optional<std::string>> optional_string(const OrderedJson& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = strict_string(v);
  // Replaces strict_string's own error, so that the message says null is accepted too.
  if (!s) return util::fail(invalid_type(v, "a string or null"));
  return std::optional<std::string>(std::move(*s));
}

// The words must match exactly, including case, and null is refused, unlike in the optional
// fields. A key that is present with a bad mode therefore fails the whole record.
util::Result<RetentionMode> read_retention_mode(const OrderedJson& v) {
  if (!v.is_string()) return util::fail(invalid_type(v, "`audio_only` or `whole_meeting`"));
  const auto& word = v.get_ref<const std::string&>();
  if (word == "audio_only") return RetentionMode::AudioOnly;
  if (word == "whole_meeting") return RetentionMode::WholeMeeting;
  return util::fail("unknown variant `" + word + "`, expected `audio_only` or `whole_meeting`");
}

// The record as a log line shows it: the root redacted and quoted, the devices redacted and quoted.
std::string describe(const RecordingPreferences& p) {
  return fmt::format("recordings_root={}, auto_save={}, format={}, mic={}, system={}",
                     quoted_debug(util::redact_path(p.recordings_root)), p.auto_save, p.file_format,
                     quoted_debug(util::redact_device(p.preferred_mic_device)),
                     quoted_debug(util::redact_device(p.preferred_system_device)));
}

// Compares without regard to ASCII case, so `ScreenCaptureKit` matches as well. The size test
// comes first and keeps the indexing within both texts, each 16 characters long.
bool is_screencapturekit(const std::optional<std::string>& backend) {
  if (!backend || backend->size() != 16) return false;
  constexpr std::string_view expected = "screencapturekit";
  for (std::size_t i = 0; i < 16; ++i) {
    char c = (*backend)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != expected[i]) return false;
  }
  return true;
}

// Turns the JSON library's exceptions into an error result. File names on this platform are plain
// bytes, so a folder name that is not valid UTF-8 can get this far, and dump throws on it.
util::Result<OrderedJson> written_form(const RecordingPreferences& p) {
  try {
    OrderedJson value = recording_preferences_to_json(p);
    (void)value.dump();  // refuses texts that are not valid UTF-8 now rather than when the store is written
    return value;
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
}

}  // namespace

util::Result<RetentionMode> parse_retention_mode(const util::OrderedJson& value) { return read_retention_mode(value); }

// These words must stay equal to the ones read_retention_mode accepts, or a record saved here
// would fail to load.
std::string_view retention_mode_name(RetentionMode mode) {
  return mode == RetentionMode::WholeMeeting ? "whole_meeting" : "audio_only";
}

// Without a home folder both folders are empty, and save_recording_preferences refuses such a
// record until a root is set.
RecordingPreferences RecordingPreferences::defaults() {
  RecordingPreferences p;
  p.save_folder = get_default_recordings_folder();
  p.recordings_root = p.save_folder;
  return p;
}

util::Result<RecordingPreferences> recording_preferences_from_json(const OrderedJson& value) {
  RecordingPreferences p;
  p.system_audio_backend.reset();  // a stored record without the key has none
  // Tells a missing key from an empty text. Only a missing root is replaced by the default folder;
  // a stored `""` stays empty and is refused at the next save.
  bool has_root = false;
  // Each entry holds the key, whether it must be present, and a setter that checks the value and
  // writes it into `p`. A new field needs an entry here and a line in
  // recording_preferences_to_json; if it is marked required, records stored earlier without it no
  // longer load.
  const std::array<StrictField, 10> fields = {{
      {"save_folder", true,
       [&](const OrderedJson& v) -> util::Status {
         auto s = strict_string(v);
         if (!s) return util::fail(s.error());
         p.save_folder = *s;
         return util::ok();
       }},
      {"recordings_root", false,
       [&](const OrderedJson& v) -> util::Status {
         auto s = strict_string(v);
         if (!s) return util::fail(s.error());
         p.recordings_root = *s;
         has_root = true;
         return util::ok();
       }},
      {"auto_save", true,
       [&](const OrderedJson& v) -> util::Status {
         auto b = strict_bool(v);
         if (!b) return util::fail(b.error());
         p.auto_save = *b;
         return util::ok();
       }},
      {"file_format", true,
       [&](const OrderedJson& v) -> util::Status {
         auto s = strict_string(v);
         if (!s) return util::fail(s.error());
         p.file_format = *s;
         return util::ok();
       }},
      {"preferred_mic_device", false,
       [&](const OrderedJson& v) -> util::Status {
         auto s = optional_string(v);
         if (!s) return util::fail(s.error());
         p.preferred_mic_device = *s;
         return util::ok();
       }},
      {"preferred_system_device", false,
       [&](const OrderedJson& v) -> util::Status {
         auto s = optional_string(v);
         if (!s) return util::fail(s.error());
         p.preferred_system_device = *s;
         return util::ok();
       }},
      {"system_audio_backend", false,
       [&](const OrderedJson& v) -> util::Status {
         auto s = optional_string(v);
         if (!s) return util::fail(s.error());
         p.system_audio_backend = *s;
         return util::ok();
       }},
      {"audio_retention_days", false,
       [&](const OrderedJson& v) -> util::Status {
         if (v.is_null()) {
           p.audio_retention_days.reset();
           return util::ok();
         }
         auto n = strict_u32(v);
         if (!n) return util::fail(n.error());
         p.audio_retention_days = *n;
         return util::ok();
       }},
      {"retention_mode", false,
       [&](const OrderedJson& v) -> util::Status {
         auto m = read_retention_mode(v);
         if (!m) return util::fail(m.error());
         p.retention_mode = *m;
         return util::ok();
       }},
      {"retention_ack", false,
       [&](const OrderedJson& v) -> util::Status {
         auto s = optional_string(v);
         if (!s) return util::fail(s.error());
         p.retention_ack = *s;
         return util::ok();
       }},
  }};
  // On failure the half-filled `p` is dropped, so callers get a complete record or an error.
  if (auto read = read_strict_object(value, "RecordingPreferences", fields); !read) return util::fail(read.error());
  // Done after reading and only when needed, since finding the default folder reads files and the
  // environment.
  if (!has_root) p.recordings_root = get_default_recordings_folder();
  return p;
}

util::Result<RecordingPreferences> parse_recording_preferences(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return util::fail(parsed.error());
  return recording_preferences_from_json(*parsed);
}

OrderedJson recording_preferences_to_json(const RecordingPreferences& p) {
  auto optional = [](const auto& value) -> OrderedJson {
    if (!value) return nullptr;
    return OrderedJson(*value);
  };
  OrderedJson out = OrderedJson::object();
  // The paths go out as their raw bytes, not through utf8_lossy_path: a replaced character would
  // make the stored path name another folder. Bytes that are not valid UTF-8 are caught in
  // written_form.
  out["save_folder"] = p.save_folder.native();
  out["recordings_root"] = p.recordings_root.native();
  out["auto_save"] = p.auto_save;
  out["file_format"] = p.file_format;
  out["preferred_mic_device"] = optional(p.preferred_mic_device);
  out["preferred_system_device"] = optional(p.preferred_system_device);
  out["system_audio_backend"] = optional(p.system_audio_backend);
  out["audio_retention_days"] = optional(p.audio_retention_days);
  out["retention_mode"] = retention_mode_name(p.retention_mode);
  out["retention_ack"] = optional(p.retention_ack);
  return out;
}

// The JSON library finds this pair by argument type, and its from_json has no return value for an
// error, hence the exception. `preferences` is assigned only after a successful read.
void from_json(const OrderedJson& value, RecordingPreferences& preferences) {
  auto read = recording_preferences_from_json(value);
  if (!read) throw std::runtime_error(read.error());
  preferences = std::move(*read);
}

void to_json(OrderedJson& value, const RecordingPreferences& preferences) {
  value = recording_preferences_to_json(preferences);
}

// ---------------------------------------------------------------------------------------------------------------

fs::path get_default_recordings_folder() {
  // Without a home folder the answer is an empty path and not the bare folder name, which would be
  // relative. With home `/home/ann` and neither XDG folder set, the result is
  // `/home/ann/corvane-recordings`.
  auto home = home_dir();
  if (!home) return {};
  if (auto videos = xdg_user_dir("VIDEOS", *home)) return *videos / RECORDINGS_FOLDER_NAME;
  if (auto documents = xdg_user_dir("DOCUMENTS", *home)) return *documents / RECORDINGS_FOLDER_NAME;
  return *home / RECORDINGS_FOLDER_NAME;
}

RecordingPreferences read_preferences(shell::KvStore& store) {
  auto stored = store.get(PREFERENCES_KEY);
  if (!stored) {
    CZ_INFO("No stored preferences found, using defaults");
    return RecordingPreferences::defaults();
  }
  // A record that cannot be read is left in the store as it is; only the caller sees the defaults.
  auto read = recording_preferences_from_json(*stored);
  if (!read) {
    CZ_WARN("Failed to deserialize preferences: {}", util::redact_paths_in_text(read.error()));
    return RecordingPreferences::defaults();
  }
  RecordingPreferences p = std::move(*read);
  CZ_INFO("Loaded recording preferences from store");

  auto marker = store.get(BACKEND_MIGRATION_KEY);
  // A marker of another type counts as not migrated; is_boolean is tested first because get would
  // throw on it.
  bool migrated = marker && marker->is_boolean() && marker->get<bool>();
  // The marker is set only along with an actual migration, so a store that never held the old name
  // has none and is simply tested again on each load.
  if (!migrated && is_screencapturekit(p.system_audio_backend)) {
    p.system_audio_backend = "coreaudio";
    // Built before the store is touched, so a record that cannot be written leaves both keys as
    // they were.
    auto value = written_form(p);
    if (!value) {
      CZ_WARN("Failed to serialize the migrated preferences: {}", value.error());
    } else {
      store.set(PREFERENCES_KEY, std::move(*value));
      // Record and marker are both set before the single save, so the marker is not saved ahead of
      // the record it vouches for. If the save fails, the load still goes on with the new name.
      store.set(BACKEND_MIGRATION_KEY, true);
      if (auto saved = store.save(); !saved) {
        CZ_WARN("Failed to persist the backend migration: {}", util::redact_paths_in_text(saved.error()));
      } else {
        CZ_INFO("Migrated the stored ScreenCaptureKit backend choice to Core Audio");
      }
    }
  }
  // Whatever name was stored, even none, the caller sees this one. Apart from the migration above,
  // the change is in memory only and reaches the store with the next save.
  p.system_audio_backend = "coreaudio";
  return p;
}

RecordingPreferences load_recording_preferences(shell::KvStores& stores) {
  auto store = stores.open(RECORDING_PREFERENCES_STORE);
  if (!store) {
    // The store's error names the file and its fault.
    CZ_WARN("Failed to access store: {}, using defaults", util::redact_paths_in_text(store.error()));
    return RecordingPreferences::defaults();
  }
  RecordingPreferences p = read_preferences(**store);
  CZ_INFO("Loaded recording preferences: {}", describe(p));
  return p;
}

fs::path get_recordings_root(shell::KvStores& stores) { return load_recording_preferences(stores).recordings_root; }

// The caller must keep the result in a named variable; a discarded return value unlocks at once.
std::unique_lock<std::recursive_mutex> lock_recording_preferences() {
  return std::unique_lock<std::recursive_mutex>(g_preferences_mutex);
}

util::Status save_recording_preferences(shell::KvStores& stores, const RecordingPreferences& p) {
  // Taken a second time when the call comes from update_recording_preferences, which works because
  // the mutex is recursive.
  auto lock = lock_recording_preferences();
  CZ_INFO("Saving recording preferences: {}", describe(p));
  // ensure_recordings_directory makes the same test, but here the error names the field at fault.
  if (p.recordings_root.empty() || !p.recordings_root.is_absolute()) {
    return util::fail("recordings_root must be an absolute path, got " +
                      quoted_debug(util::utf8_lossy_path(p.recordings_root)));
  }
  // Comes before the store is opened, so a root that cannot be created is never stored.
  if (auto created = ensure_recordings_directory(p.recordings_root); !created) return created;
  // A whole record is stored: a malformed file is kept as .bak rather than blocking every save.
  auto store = stores.open_replacing_malformed(RECORDING_PREFERENCES_STORE);
  if (!store) return util::fail("Failed to access store: " + store.error());
  auto value = written_form(p);
  if (!value) return util::fail("Failed to serialize preferences: " + value.error());
  // A failed save leaves the stored record as it was, in memory as on disk.
  if (auto saved = (*store)->put(PREFERENCES_KEY, std::move(*value)); !saved) {
    return util::fail("Failed to save store to disk: " + saved.error());
  }
  CZ_INFO("Successfully persisted recording preferences to disk");

  // The hooks are copied under their own mutex and called after it is released. The preferences
  // lock is still held while they run: a hook may load or save on this thread, but must not wait
  // for another thread that needs that lock.
  std::function<void()> select_backend;
  std::function<void(const fs::path&)> restrict_audio_server;
  {
    std::lock_guard lock(g_effects_mutex);
    select_backend = g_select_backend;
    restrict_audio_server = g_restrict_audio_server;
  }
  // Loaded records always name a backend, but the interface's record brings its own value and may
  // have null here, in which case no backend is selected.
  if (p.system_audio_backend) {
    // The stored name is kept for compatibility; on this platform the one backend is the sound server's.
    CZ_INFO("Setting audio capture backend to: PulseAudio");
    if (select_backend) select_backend();
  }
  if (restrict_audio_server) restrict_audio_server(p.recordings_root);
  return util::ok();
}

util::Status update_recording_preferences(shell::KvStores& stores,
                                          const std::function<RecordingPreferences(RecordingPreferences)>& change) {
  auto lock = lock_recording_preferences();
  // The load finishes before the save begins, and `change` runs between them on its own copy. The
  // lock is held throughout, so `change` should be quick and must not wait for another thread that
  // saves preferences.
  return save_recording_preferences(stores, change(load_recording_preferences(stores)));
}

util::Status set_recordings_root(shell::KvStores& stores, const fs::path& root) {
  return update_recording_preferences(stores, [&](RecordingPreferences p) {
    p.recordings_root = root;
    return p;
  });
}

RecordingPreferences merge_frontend_preferences(const RecordingPreferences& stored,
                                                const RecordingPreferences& incoming) {
  // Starts from the incoming record, so a new field follows the interface unless it is added to
  // the list below. With root `/a` and 30 days stored, and `/b`, 7 days and auto save off
  // incoming, the result is `/a`, 30 days and auto save off.
  RecordingPreferences merged = incoming;
  merged.recordings_root = stored.recordings_root;
  merged.audio_retention_days = stored.audio_retention_days;
  merged.retention_mode = stored.retention_mode;
  merged.retention_ack = stored.retention_ack;
  return merged;
}

util::Status ensure_recordings_directory(const fs::path& path) {
  // A relative folder would land in whatever the working folder happens to be.
  if (path.empty() || !path.is_absolute()) {
    return util::fail("recordings folder must be an absolute path, got " + quoted_debug(util::utf8_lossy_path(path)));
  }
  struct stat st{};
  // Whatever is already there keeps its permissions; the owner-only mode is for newly created
  // folders.
  if (::stat(path.c_str(), &st) == 0) return util::ok();

  // Create the missing components one by one, owner-only, from the deepest existing ancestor down.
  std::vector<fs::path> missing;
  // Collects from the deepest folder upwards: for `/data/x/y` with only `/data` present, the list
  // is `/data/x/y`, `/data/x`. The next loop runs backwards because mkdir needs the parent to
  // exist.
  for (fs::path current = path; !current.empty(); current = current.parent_path()) {
    if (::stat(current.c_str(), &st) == 0) break;
    missing.push_back(current);
    // The root folder is its own parent, so without this test the walk would not end if stat
    // failed even there.
    if (current == current.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have created the folder in the meantime, and
    // because `/data/x/` is listed both with and without its trailing slash.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return util::fail(util::os_error_text(errno));
  }
  // Settles what the tolerated EEXIST left open: a symbolic link with no target fails the first
  // stat, gives EEXIST in mkdir and is reported as an error here.
  if (::stat(path.c_str(), &st) != 0) return util::fail(util::os_error_text(errno));
  CZ_INFO("Created recordings directory: {}", quoted_debug(util::redact_path(path)));
  return util::ok();
}

// Replaces the hook installed before; an empty function removes it. A save that has already copied
// the old hook still calls that one.
void set_capture_backend_selector(std::function<void()> select) {
  std::lock_guard lock(g_effects_mutex);
  g_select_backend = std::move(select);
}

void set_audio_server_restrictor(std::function<void(const fs::path&)> restrict_to) {
  std::lock_guard lock(g_effects_mutex);
  g_restrict_audio_server = std::move(restrict_to);
}

// ---------------------------------------------------------------------------------------------------------------

shell::CommandOutcome get_recording_preferences_command(shell::KvStores& stores) {
  return shell::encode_json(recording_preferences_to_json(load_recording_preferences(stores)));
}

shell::CommandOutcome set_recording_preferences_command(shell::KvStores& stores,
                                                        const RecordingPreferences& preferences) {
  // Capturing by reference is fine here, as the change runs before update_recording_preferences
  // returns.
  auto saved = update_recording_preferences(
      stores, [&](const RecordingPreferences& stored) { return merge_frontend_preferences(stored, preferences); });
  if (!saved) {
    return std::unexpected("Failed to save recording preferences: " + saved.error());
  }
  return OrderedJson(nullptr);
}

shell::CommandOutcome get_default_recordings_folder_path_command() {
  // The lossy text keeps the answer valid UTF-8 for any folder name, but may then differ from the
  // real path.
  return OrderedJson(util::utf8_lossy_path(get_default_recordings_folder()));
}

shell::Task<shell::CommandOutcome> select_recording_folder_command(shell::Shell& shell) {
  // Shared with the callback, which holds its own reference, so the channel outlives this
  // coroutine if the dialog answers late.
  auto answer = std::make_shared<shell::Channel<std::optional<fs::path>>>();
  shell::FileDialogOptions options;
  options.title = "Choose the recordings folder";
  shell.pick_folder(options, [answer](std::optional<fs::path> picked) {
    answer->send(std::move(picked));
  });
  auto received = co_await answer->receive();
  // A receive that yields nothing and a dialog closed without a choice both count as cancelled.
  std::optional<fs::path> picked = received ? std::move(*received) : std::nullopt;
  if (!picked) {
    CZ_INFO("User cancelled recordings folder selection");
    co_return OrderedJson(nullptr);
  }
  CZ_INFO("User selected recordings folder: {}", util::redact_path(*picked));
  co_return OrderedJson(util::utf8_lossy_path(*picked));
}

shell::CommandOutcome open_recordings_folder_command(shell::Shell& shell) {
  fs::path root = load_recording_preferences(shell.stores()).recordings_root;
  // The root may never have been created, since loading and the default folder only work out a
  // path.
  if (auto created = ensure_recordings_directory(root); !created) {
    return std::unexpected("Failed to create directory: " + created.error());
  }
  if (auto opened = shell.open_path(root); !opened) return std::unexpected("Failed to open folder: " + opened.error());
  CZ_INFO("Opened recordings folder: {}", util::redact_path(root));
  return OrderedJson(nullptr);
}

std::vector<shell::CommandEntry> recording_preferences_commands() {
  using shell::AppParam;
  using shell::CommandMode;
  using ShellRef = std::reference_wrapper<shell::Shell>;
  std::vector<shell::CommandEntry> entries;
  // The handlers' parameters follow the order of the descriptors after them: AppParam supplies the
  // shell, Arg a decoded argument by its key. The handler for the default folder takes nothing and
  // so has no descriptor.
  entries.push_back(shell::command(
      "get_recording_preferences", CommandMode::Task, 2,
      [](ShellRef sh) { return get_recording_preferences_command(sh.get().stores()); }, AppParam{}));
  entries.push_back(shell::command(
      "set_recording_preferences", CommandMode::Task, 2,
      [](RecordingPreferences preferences, ShellRef sh) {
        return set_recording_preferences_command(sh.get().stores(), preferences);
      },
      shell::Arg<RecordingPreferences>{"preferences"}, AppParam{}));
  entries.push_back(shell::command("get_default_recordings_folder_path", CommandMode::Task, 2,
                                   [] { return get_default_recordings_folder_path_command(); }));
  entries.push_back(shell::command(
      "select_recording_folder", CommandMode::Task, 2,
      [](ShellRef sh) { return select_recording_folder_command(sh.get()); }, AppParam{}));
  entries.push_back(shell::command(
      "open_recordings_folder", CommandMode::Task, 2,
      [](ShellRef sh) { return open_recordings_folder_command(sh.get()); }, AppParam{}));
  return entries;
}

}  // namespace corvane::config
