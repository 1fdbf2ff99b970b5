/*
 * Brings the free edition's meetings into this application's database. The command opens the
 * source read-only, and the import claims the shared transfer flag, reads the source rows, and
 * handles them one by one. For an id not yet present it first settles the folder, copying it under
 * our recordings root if needed, and then inserts the row with the resulting folder text. A folder
 * that cannot be copied costs the meeting only its folder link, while a database error ends the
 * import. Ids already present are skipped, so a repeated run adds only what is new.
 */
#include "database/free_edition_import.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/free_edition_paths.h"
#include "config/recording_preferences.h"
#include "database/database_manager.h"
#include "database/free_edition_checks.h"
#include "database/path_probe.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::database {

namespace {
constexpr std::string_view kLogTarget = "corvane::database::halvy_meetings_import";
namespace fs = std::filesystem;
using util::OrderedJson;

// Fallback flags for when no complete gate is installed. They have static storage because gate
// copies carry only pointers to them.
std::atomic<bool> g_interim_transfer_in_progress{false};
std::atomic<std::uint8_t> g_interim_transfer_kind{0};
// Guards `g_gate` alone; the flags a gate points to are atomics and are used without this lock.
std::mutex g_gate_mutex;
DestructiveOpsGate g_gate;

std::string text_of(const fs::path& p) { return util::utf8_lossy(p.native()); }

// Clears the transfer flag on every way out: the kind first, then the flag.
struct TransferClaim {
  // Borrowed, so the gate must outlive the claim. The import declares its gate before the claim,
  // and locals are destroyed in reverse order.
  const DestructiveOpsGate* gate = nullptr;
  ~TransferClaim() {
    if (!gate) return;
    // Once the flag is false, another transfer may claim it and store its own kind. Clearing the
    // kind afterwards could wipe that new value.
    gate->transfer_kind->store(0, std::memory_order_release);
    gate->transfer_in_progress->store(false, std::memory_order_release);
  }
};

// A name relative to the listed folder with its `lstat` data, so callers can tell links, folders
// and files apart without asking the system again.
struct Entry {
  std::string name;
  struct stat st;
};

// The entries of a folder (without following links), or the failure message.
util::Result<std::vector<Entry>> list_entries(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return util::fail(fmt::format("failed to read {}: {}", text_of(folder), util::os_error_text(errno)));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) {
        return util::fail(fmt::format("failed to read entry under {}: {}", text_of(folder), util::os_error_text(errno)));
      }
      return out;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Entry entry{e->d_name, {}};
    if (::lstat((folder / e->d_name).c_str(), &entry.st) != 0) {
      return util::fail(fmt::format("failed to stat entry under {}: {}", text_of(folder), util::os_error_text(errno)));
    }
    out.push_back(std::move(entry));
  }
}

// Bytes of the regular files that a copy of `folder` would write, within the depth limit.
util::Result<std::uint64_t> tree_bytes(const fs::path& folder, int depth) {
  // The top folder has depth 0, so a folder exactly at the limit is still read and the next level
  // fails. The copy applies the same test, and since measuring runs first, a tree that is too deep
  // is refused before a destination exists.
  if (depth > MAX_IMPORT_FOLDER_DEPTH) return util::fail("directory tree too deep under " + text_of(folder));
  auto entries = list_entries(folder);
  if (!entries) return util::fail(entries.error());
  std::uint64_t total = 0;
  for (const auto& e : *entries) {
    if (S_ISDIR(e.st.st_mode)) {
      auto inner = tree_bytes(folder / e.name, depth + 1);
      if (!inner) return inner;
      total += *inner;
    } else if (S_ISREG(e.st.st_mode)) {
      // Counts the logical file length. Links and special files add nothing, which matches what
      // the copy writes.
      total += static_cast<std::uint64_t>(e.st.st_size);
    }
  }
  return total;
}

util::Status create_folder(const fs::path& p) {
  if (auto made = util::create_private_dirs(p); !made) {
    return util::fail(fmt::format("failed to create {}: {}", text_of(p), made.error()));
  }
  return {};
}

// Expects `destination` to exist already: the caller creates the top folder, and each subfolder is
// created here before the walk enters it. The first failure ends the copy.
util::Status copy_dir_recursive(const fs::path& source, const fs::path& destination, int depth) {
  if (depth > MAX_IMPORT_FOLDER_DEPTH) return util::fail("directory tree too deep under " + text_of(source));
  auto entries = list_entries(source);
  if (!entries) return util::fail(entries.error());
  for (const auto& e : *entries) {
    const fs::path from = source / e.name;
    const fs::path to = destination / e.name;
    // The modes come from `lstat`, so a link is recognised as such and never followed. Sockets,
    // pipes and devices match no branch and are passed over without a log line.
    if (S_ISLNK(e.st.st_mode)) {
      CZ_WARN("halvy import: skipping symlink (not copied) {}", util::redact_path(from));
    } else if (S_ISDIR(e.st.st_mode)) {
      if (auto r = create_folder(to); !r) return r;
      if (auto r = copy_dir_recursive(from, to, depth + 1); !r) return r;
    } else if (S_ISREG(e.st.st_mode)) {
      if (auto copied = util::copy_file_private(from, to, true); !copied) {
        return util::fail(fmt::format("failed to copy {} -> {}: {}", text_of(from), text_of(to), copied.error()));
      }
    }
  }
  return {};
}

// A fresh folder under the root for `leaf`: the leaf itself, else "<base> (n)<stamp>" / "<leaf> (n)", created
// exclusively so that two writers never share it.
util::Result<fs::path> create_fresh_destination(const fs::path& root, const std::string& leaf) {
  if (auto r = create_folder(root); !r) return util::fail(r.error());
  // `mkdir` both creates the folder and decides who owns the name. If another writer took it after
  // the existence probe, `EEXIST` gives false and the search moves on; any other error ends the
  // search.
  auto try_create = [](const fs::path& p) -> util::Result<bool> {
    if (::mkdir(p.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    return util::fail(fmt::format("failed to create {}: {}", text_of(p), util::os_error_text(errno)));
  };
  const fs::path plain = root / leaf;
  if (!entry_exists_at(plain)) {
    auto made = try_create(plain);
    if (!made) return util::fail(made.error());
    if (*made) return plain;
  }
  CZ_WARN("halvy import: leaf name collision at {}; choosing a non-colliding destination", util::redact_path(plain));
  // A 17-character tail that starts with an underscore stays at the end of the name:
  // `Standup_abcdefghijklmnop` becomes `Standup (2)_abcdefghijklmnop`, while plain `Standup`
  // becomes `Standup (2)`. Only the underscore is checked, not the rest of the tail. The size test
  // runs first so that the subtraction cannot wrap and the base is never empty.
  const bool stamped = leaf.size() > 17 && leaf[leaf.size() - 17] == '_';
  // Numbering starts at 2 because the plain name counts as the first. After 999 the search gives
  // up with an error.
  for (int n = 2; n <= 999; ++n) {
    const std::string name = stamped ? fmt::format("{} ({}){}", leaf.substr(0, leaf.size() - 17), n,
                                                   leaf.substr(leaf.size() - 17))
                                     : fmt::format("{} ({})", leaf, n);
    const fs::path candidate = root / name;
    if (entry_exists_at(candidate)) continue;
    auto made = try_create(candidate);
    if (!made) return util::fail(made.error());
    if (*made) return candidate;
  }
  return util::fail(fmt::format("could not find a non-colliding destination for {} under {}", leaf, text_of(root)));
}

// Compares whole path components, so `/data/rec2/x` is not below `/data/rec`, although the text
// begins alike. A component such as `..` is compared as a plain name, which is why the caller
// resolves both paths first.
bool strictly_below(const fs::path& path, const fs::path& root) {
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == path.end() || *pi != *ri) return false;
  }
  // A component must be left over, so the root itself does not count as below the root.
  return pi != path.end();
}

// Answers the new folder's name relative to the recordings root, not its full path. The checks run
// from cheap to costly, and nothing is created until the source has been accepted and measured.
util::Result<std::string> copy_meeting_folder(const fs::path& source, const FreeEditionImportOptions& options) {
  // Never a folder relative to the working folder.
  if (!options.recordings_root.is_absolute()) return util::fail("the recordings root is not an absolute path");
  // Taken from the path as given, so a linked folder keeps the link's name in the copy. A path
  // ending in a slash has an empty file name and is refused.
  const std::string leaf = text_of(source.filename());
  if (leaf.empty()) return util::fail("free-edition meeting folder has no name: " + text_of(source));
  // Only meeting folders that the free edition keeps under its own root are taken, judged after links resolve.
  std::error_code ec;
  const fs::path real_source = fs::canonical(source, ec);
  if (ec) return util::fail(fmt::format("failed to resolve {}: {}", text_of(source), util::os_error_text(ec.value())));
  const fs::path real_free_root = fs::canonical(options.free_recordings_root, ec);
  // Both the location and the name are judged on the resolved path, so a link under the free root
  // that leads elsewhere is refused. A free root that cannot be resolved refuses the folder too.
  if (ec || !strictly_below(real_source, real_free_root) || !is_meeting_folder_name(text_of(real_source.filename()))) {
    return util::fail("not a meeting folder under the free edition's recordings root: " + text_of(source));
  }
  auto bytes = tree_bytes(real_source, 0);
  if (!bytes) return util::fail(bytes.error());
  // A folder of exactly the cap is accepted.
  if (*bytes > options.max_folder_bytes) {
    return util::fail(fmt::format("meeting folder {} holds {} bytes, above the import cap of {} bytes",
                                  text_of(source), *bytes, options.max_folder_bytes));
  }
  auto destination = create_fresh_destination(options.recordings_root, leaf);
  if (!destination) return util::fail(destination.error());
  if (auto r = copy_dir_recursive(real_source, *destination, 0); !r) return util::fail(r.error());
  const std::string name = text_of(destination->filename());
  if (name.empty()) return util::fail("computed destination has no name: " + text_of(*destination));
  return name;
}
}  // namespace

void install_destructive_ops_gate(DestructiveOpsGate gate) {
  std::lock_guard lock(g_gate_mutex);
  g_gate = std::move(gate);
}

// Answers a copy, so callers run the recording callback without holding the mutex. If either
// pointer is missing, both are replaced, which keeps the flag and the kind from coming from
// different owners; the installed callback is kept.
DestructiveOpsGate destructive_ops_gate() {
  std::lock_guard lock(g_gate_mutex);
  DestructiveOpsGate gate = g_gate;
  if (!gate.transfer_in_progress || !gate.transfer_kind) {
    gate.transfer_in_progress = &g_interim_transfer_in_progress;
    gate.transfer_kind = &g_interim_transfer_kind;
  }
  return gate;
}

OrderedJson to_json(const HalvyMeetingsImportSummary& s) {
  OrderedJson out = OrderedJson::object();
  out["imported"] = s.imported;
  out["skipped_existing"] = s.skipped_existing;
  out["files_copied"] = s.files_copied;
  return out;
}

DbResult<Connection> open_free_edition_database(const fs::path& path) {
  OpenOptions o;
  o.read_only = true;
  o.foreign_keys = false;
  auto c = Connection::open(path, o);
  if (!c) return c;
  // The schema in this file was written by another program. These switches limit what its views,
  // triggers and other schema expressions may do on this connection.
  sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // Sets the same switch as the call above, but here a failure is checked and ends the open.
  if (auto r = c->execute_script("PRAGMA trusted_schema = OFF"); !r) return db_fail(r.error());
  return c;
}

// Decides the text for the `folder_path` column; no value is stored as NULL. Blank input gives no
// value, a path under our root gives its relativized form, and an existing absolute folder
// elsewhere is copied and gives the copy's name.
std::optional<std::string> resolve_import_folder_path(const std::optional<std::string>& raw,
                                                      const FreeEditionImportOptions& options,
                                                      std::uint64_t& files_copied) {
  if (!raw || util::utf8_trim(*raw).empty()) return std::nullopt;
  if (auto inside = relativize_under_root(*raw, options.recordings_root)) return inside;
  const fs::path given{*raw};
  // A relative path already names a folder under our root: it is stored as it is.
  const fs::path source = given.is_absolute() ? given : options.recordings_root / given;
  // Only an existing folder given by absolute path goes on to the copy. Relative paths, and
  // absolute ones with no folder behind them, keep their original text.
  if (!source.is_absolute() || !folder_at(source) || !given.is_absolute()) return *raw;

  auto copied = copy_meeting_folder(source, options);
  if (!copied) {
    CZ_WARN(
        "halvy import: failed to copy meeting folder {} ({}); importing metadata only (no folder_path, to avoid "
        "pointing at the external free-edition original)",
        util::redact_path(source), util::redact_paths_in_text(copied.error()));
    return std::nullopt;
  }
  // Counts folders, not single files: a meeting folder with forty files adds 1.
  ++files_copied;
  return *copied;
}

util::Result<HalvyMeetingsImportSummary> import_meetings_from_pool(Connection& free_db, const Pool& app_pool,
                                                                   const FreeEditionImportOptions& options,
                                                                   const DestructiveOpsGate& gate_in) {
  DestructiveOpsGate gate = gate_in;
  // An incomplete gate from the caller is replaced as a whole by the installed one, including its
  // recording callback.
  if (!gate.transfer_in_progress || !gate.transfer_kind) gate = destructive_ops_gate();
  if (gate.recording_blocks_destructive_ops && gate.recording_blocks_destructive_ops()) {
    return util::fail("refusing free-edition import while a recording is in progress or finishing");
  }
  bool expected = false;
  // Test and claim are one atomic step, so of two imports started together only one goes on.
  if (!gate.transfer_in_progress->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return util::fail("A recordings transfer is in progress. Try again in a moment.");
  }
  gate.transfer_kind->store(TRANSFER_KIND_IMPORT, std::memory_order_release);
  // Created only after the flag is won. A caller that lost must not clear the flag of the transfer
  // that is running.
  TransferClaim claim{&gate};

  HalvyMeetingsImportSummary summary;
  // A database without the table is a normal empty import with all counts at zero; only a failing
  // query is an error.
  auto probe = free_db.query<int>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meetings'", {},
                                  [](Statement&) -> DbResult<int> { return 1; });
  if (!probe) return util::fail("failed to probe free-edition database schema: " + probe.error().text());
  if (probe->empty()) {
    CZ_INFO("halvy import: free-edition database has no meetings table, nothing to import");
    return summary;
  }
  // Naming a missing column would make the SELECT fail, so the columns are looked up first and
  // `folder_path` is requested only when it exists.
  auto columns = free_db.query<std::string>(fmt::format("PRAGMA table_info({})", "meetings"), {},
                                            [](Statement& s) { return s.get_text("name"); });
  if (!columns) {
    return util::fail(fmt::format("failed to read free-edition {} schema: {}", "meetings", columns.error().text()));
  }
  bool has_folder = false;
  for (const auto& c : *columns) has_folder = has_folder || c == "folder_path";

  const std::string select = has_folder ? "SELECT id, title, created_at, updated_at, folder_path FROM meetings"
                                        : "SELECT id, title, created_at, updated_at FROM meetings";
  // Loads the rows into memory before the first write. One column that cannot be read as text
  // fails the whole read, so nothing is imported in that case.
  auto rows = free_db.query<HalvyMeetingRow>(select, {}, [has_folder](Statement& s) -> DbResult<HalvyMeetingRow> {
    HalvyMeetingRow row;
    for (auto [index, field] : {std::pair{0, &row.id}, {1, &row.title}, {2, &row.created_at}, {3, &row.updated_at}}) {
      auto v = s.get_text(index);
      if (!v) return db_fail(v.error());
      *field = std::move(*v);
    }
    if (has_folder) {
      auto folder = s.get_opt_text(4);
      if (!folder) return db_fail(folder.error());
      row.folder_path = std::move(*folder);
    }
    return row;
  });
  if (!rows) return util::fail("failed to read free-edition meetings: " + rows.error().text());

  // One connection stays on loan for the whole loop, folder copies included. No transaction is
  // opened around the loop, so rows inserted before a later failure remain and the next run skips
  // them.
  auto lease = app_pool.acquire();
  if (!lease) return util::fail("failed to check existing Zyle meeting: " + lease.error().text());
  for (const auto& row : *rows) {
    // Asked before the folder is touched; otherwise a repeated import would copy the folders of
    // known meetings again under numbered names.
    auto present = (*lease)->query_optional<int>("SELECT 1 FROM meetings WHERE id = ?", std::vector<Value>{row.id},
                                                 [](Statement&) -> DbResult<int> { return 1; });
    if (!present) return util::fail(fmt::format("failed to check existing Zyle meeting {}: {}", row.id, present.error().text()));
    if (*present) {
      ++summary.skipped_existing;
      continue;
    }
    // Must come before the insert, because the final folder name, perhaps with a number added, is
    // known only after the copy.
    auto folder = resolve_import_folder_path(row.folder_path, options, summary.files_copied);
    auto changed = (*lease)->execute(
        "INSERT OR IGNORE INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)",
        {Value(row.id), Value(row.title), Value(row.created_at), Value(row.updated_at),
         folder ? Value(*folder) : Value(Null{})});
    if (!changed) return util::fail(fmt::format("failed to insert imported meeting {}: {}", row.id, changed.error().text()));
    // `OR IGNORE` reports 0 changes when the row conflicts with one already there, for instance an
    // id added since the check above. Such a row counts as skipped, not as an error.
    if (*changed == 1) {
      ++summary.imported;
    } else {
      ++summary.skipped_existing;
    }
  }
  // For three source rows, one already present and two new, of which one folder copy failed, this
  // logs imported=2 skipped_existing=1 files_copied=1.
  CZ_INFO("halvy import: imported={} skipped_existing={} files_copied={}", summary.imported, summary.skipped_existing,
          summary.files_copied);
  return summary;
}

// An application-data folder that cannot be resolved is an error, but a missing database is a
// success with zero counts, so a user who never had the free edition sees no failure.
shell::CommandOutcome import_halvy_edition_meetings_command(shell::Shell& shell, const std::shared_ptr<AppState>& app) {
  auto dir = get_halvy_edition_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path db = *dir / DATABASE_FILE_NAME;
  struct stat st{};
  if (::stat(db.c_str(), &st) != 0) {
    CZ_INFO("halvy import: no free-edition database found at {}", util::redact_path(db));
    return to_json(HalvyMeetingsImportSummary{});
  }
  auto free_db = open_free_edition_database(fs::path(text_of(db)));
  if (!free_db) return std::unexpected("failed to open free-edition database: " + free_db.error().text());
  FreeEditionImportOptions options;
  // The first root is where copies go; the second bounds where meeting folders may be taken from.
  options.recordings_root = config::get_recordings_root(shell.stores());
  options.free_recordings_root = config::free_edition_recordings_root();
  auto summary = import_meetings_from_pool(*free_db, app->database_manager.pool(), options, destructive_ops_gate());
  if (!summary) return std::unexpected(summary.error());
  return to_json(*summary);
}

std::vector<shell::CommandEntry> free_edition_import_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "import_halvy_edition_meetings", shell::CommandMode::Task, 3,
      [](std::reference_wrapper<shell::Shell> s, std::shared_ptr<AppState> app) {
        return import_halvy_edition_meetings_command(s, app);
      },
      shell::AppParam{}, shell::StateParam<AppState>{"state"}));
  return out;
}

}  // namespace corvane::database
