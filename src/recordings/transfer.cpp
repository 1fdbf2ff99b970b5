/*
 * Copies a recordings tree to another folder so that a failure before the commit leaves the source
 * untouched. A manifest of the source drives the work: stage_and_commit checks the request, fills
 * a staging folder from the manifest, prunes and verifies it, then commits it under the target
 * name. The transfer function wraps that with the overwrite check beforehand and the mode's
 * closing steps afterwards. For a move, those steps run in a fixed order, with the root preference
 * switched before the old tree is deleted, so the preference never names a tree that this code has
 * already removed.
 */
#include "recordings/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "audio/recordings_location/delete.h"
#include "audio/session/facade.h"
#include "config/recording_preferences.h"
#include "recordings/backfill.h"
#include "recordings/folder_rows.h"
#include "recordings/leftover.h"
#include "recordings/transfer_names.h"
#include "util/durable_write.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"
#include "util/meeting_folder_path.h"
#include "util/path_within.h"
#include "util/saturating.h"
#include "util/tree_removal.h"
#include "util/utf8.h"

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::recordings::transfer";
// Both sides of a comparison and the copy loop work in blocks of 64 KiB, so memory use does not
// grow with the size of a recording.
constexpr std::size_t kChunk = 65536;

TransferError transfer_error(TransferError::Kind kind, std::string message) { return TransferError{kind, std::move(message), {}}; }
TransferError io_error(std::string text) {
  return transfer_error(TransferError::Kind::Io, "transfer I/O error: " + std::move(text));
}

// True when `path` equals `base` or lies below it, component by component.
bool starts_with_components(const fs::path& path, const fs::path& base) {
  // Whole components are compared, not text prefixes: /d/corvane-recordings-backup-x is not below
  // /d/corvane-recordings, although its text begins the same way. Without this a backup beside its
  // own source would be refused.
  return util::same_path_components(path, base) || util::strictly_inside(path, base);
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  // Code that needs the result of close takes the number out with std::exchange first. The -1 left
  // behind stops this destructor from closing it a second time, when the number might already
  // belong to another open file.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

ssize_t read_some(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    // A signal arriving before any data was read gives EINTR, which is no failure of the file, so
    // the read is repeated. Zero still means end of file.
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads up to `size` bytes, fewer only at the end of the file.
ssize_t read_full(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read_some(fd, data + got, size - got);
    if (n < 0) return n;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// True when `staged` is a regular file itself (no link) holding exactly the bytes of `source`. Any failure to
// tell counts as not staged, so the file is copied again.
bool already_staged(const fs::path& source, const fs::path& staged, std::uint64_t size) {
  struct stat st{};
  // The size comes from the manifest and is compared first, so a file that was cut short by an
  // interrupted run is rejected without reading either side.
  if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    return false;
  }
  Fd a{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  Fd b{::open(staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (a.fd < 0 || b.fd < 0) return false;
  std::vector<char> left(kChunk), right(kChunk);
  for (;;) {
    const ssize_t n = read_full(a.fd, left.data(), kChunk);
    const ssize_t m = read_full(b.fd, right.data(), kChunk);
    // Since read_full comes up short only at the end of a file, unequal counts mean unequal
    // lengths, for instance when the source changed after the manifest was built.
    if (n < 0 || m < 0 || n != m) return false;
    // Both counts are zero here, so the two files ended together and every earlier block matched.
    // Two empty files arrive here on the first round.
    if (n == 0) return true;
    if (!std::equal(left.begin(), left.begin() + n, right.begin())) return false;
  }
}

// Copies the bytes of `source` into the new file `temp` by a read-write loop, so every byte is written and
// allocated at the destination (a cloning copy would keep a source's holes). Owner-only.
util::Status copy_into_new_file(const fs::path& source, const fs::path& temp) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return util::fail(util::os_error_text(errno));
  // O_EXCL makes the open fail if the name is taken, so bytes are never written into an existing
  // file or through a link. The caller therefore has to remove an old temporary file first.
  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) return util::fail(util::os_error_text(errno));
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = read_some(in.fd, buffer.data(), buffer.size());
    if (n < 0) return util::fail(util::os_error_text(errno));
    if (n == 0) break;
    if (auto written = util::write_all(out.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
      return util::fail(written.error());
    }
  }
  // The data reaches stable storage before the rename makes it the staged file; a failed flush is caught by the
  // verification's own flush and checks.
  (void)::fsync(out.fd);
  // Some file systems report a delayed write error only at close, so the close is done by hand and
  // its result checked rather than left to the destructor.
  if (::close(std::exchange(out.fd, -1)) != 0) return util::fail(util::os_error_text(errno));
  return util::ok();
}

// An absent file counts as success, which lets callers clear a name without checking first. unlink
// acts on a link itself and not on what it points to.
util::Status remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::fail(util::os_error_text(errno));
  return util::ok();
}

// Rows of a move that still name a folder under the old root by its absolute path: after the root change they
// would point into the tree that is about to go. Answers whether any remain (an unreadable table counts).
bool rows_still_absolute_under(const database::Pool& pool, const fs::path& source) {
  auto rows = read_folder_path_rows(pool);
  if (!rows) {
    CZ_WARN("move: could not read folder rows after the backfill ({}); keeping the old tree",
            util::redact_paths_in_text(rows.error()));
    // Keeping an old tree costs only disk space, while deleting one that rows still name would
    // lose their folders, so doubt is answered with true.
    return true;
  }
  return std::any_of(rows->begin(), rows->end(), [&](const FolderPathRow& row) {
    // A relative row is resolved against the current root and follows the move by itself. With the
    // old root /a/corvane-recordings, a row naming an absolute folder below it holds the old tree
    // back, while an absolute row elsewhere does not.
    return fs::path(row.folder_path).is_absolute() && util::relativize_under_root(row.folder_path, source).has_value();
  });
}

}  // namespace

bool TransferProbes::default_recording_blocks() { return audio::session::recording_blocks_destructive_ops(); }

std::string_view transfer_mode_name(TransferMode mode) {
  switch (mode) {
    case TransferMode::Move:
      return "Move";
    case TransferMode::Copy:
      return "Copy";
    case TransferMode::Backup:
      return "Backup";
  }
  return "Move";
}

util::Result<TransferMode> parse_transfer_mode(std::string_view text) {
  if (text == "move") return TransferMode::Move;
  if (text == "copy") return TransferMode::Copy;
  if (text == "backup") return TransferMode::Backup;
  return util::fail("unknown transfer mode: " + std::string(text));
}

// The stamp is used for a backup alone: stamp "S" gives "corvane-recordings-backup-S". Move and
// Copy share one fixed name, which is why transfer checks for an existing folder in those two
// modes.
std::string target_folder_name(TransferMode mode, std::string_view stamp) {
  std::string name(util::RECORDINGS_FOLDER_NAME);
  if (mode == TransferMode::Backup) name += "-backup-" + std::string(stamp);
  return name;
}

util::Status write_intent_marker(const fs::path& staging, const fs::path& target) {
  const fs::path marker = staging / INTENT_MARKER_NAME;
  // The exclusive open below would fail on a marker left by an interrupted run, and that marker
  // could name a different target, so it is replaced rather than kept.
  if (auto removed = remove_if_present(marker); !removed) return removed;
  util::Json content = util::Json::object();
  content["target_root"] = util::utf8_lossy_path(target);
  content["written_by"] = INTENT_WRITER;
  const std::string bytes = content.dump();
  Fd fd{::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (fd.fd < 0) return util::fail(util::os_error_text(errno));
  if (auto written = util::write_all(fd.fd, bytes); !written) return util::fail(written.error());
  if (::close(std::exchange(fd.fd, -1)) != 0) return util::fail(util::os_error_text(errno));
  return util::ok();
}

std::expected<void, TransferError> remove_intent_marker(const fs::path& folder) {
  if (auto removed = remove_if_present(folder / INTENT_MARKER_NAME); !removed) {
    return std::unexpected(io_error(removed.error()));
  }
  return {};
}

// The staging folder must already exist, because its canonical form is the yardstick for the
// escape check. The first failure ends the loop and leaves the files staged so far in place;
// stage_and_commit decides what becomes of them.
util::Status stage_files(const fs::path& source, const fs::path& staging, const Manifest& manifest,
                         const ProgressCallback& progress) {
  std::uint64_t copied = 0;
  std::error_code ec;
  const fs::path canonical_staging = fs::canonical(staging, ec);
  if (ec) return util::fail(util::os_error_text(ec.value()));
  for (const auto& e : manifest.entries) {
    const fs::path from = source / e.relative;
    const fs::path staged = staging / e.relative;
    if (!already_staged(from, staged, e.size)) {
      const fs::path parent = staged.parent_path();
      if (auto made = util::create_private_dirs(parent); !made) return made;
      // Resolved after the folders are made, so links in the path show up. If staging/a were a
      // link to /other, the parent of a/b.wav would resolve to /other and the copy would be
      // written outside the staging folder.
      const fs::path canonical_parent = fs::canonical(parent, ec);
      if (ec) return util::fail(util::os_error_text(ec.value()));
      if (!starts_with_components(canonical_parent, canonical_staging)) {
        return util::fail("staging path escapes the staging root (symlinked directory?): " +
                          util::utf8_lossy_path(parent));
      }
      const fs::path temp = fs::path(staged.native() + std::string(TRANSFER_TMP_SUFFIX));
      // A run killed in the middle of a copy leaves this name behind, and copy_into_new_file
      // refuses an existing one.
      if (auto removed = remove_if_present(temp); !removed) return removed;
      if (auto done = copy_into_new_file(from, temp); !done) return done;
      // Both names are in the same folder, so the rename swaps the finished file in as one step.
      // An interrupted copy stays under the temporary name, and a staged file with outdated bytes
      // is replaced.
      if (::rename(temp.c_str(), staged.c_str()) != 0) return util::fail(util::os_error_text(errno));
    }
    // Files kept from an earlier run count too, so a resumed transfer still reports progress up to
    // the manifest's total. An empty manifest makes no progress call.
    copied = util::saturating_add(copied, e.size);
    if (progress) progress(copied, manifest.total_bytes);
  }
  return util::ok();
}

// Must run after stage_files and before verification. It works on names and file types only;
// whether the bytes are right is left to verify_staging.
util::Status prune_staging_orphans(const fs::path& staging, const std::vector<ManifestEntry>& entries) {
  struct stat st{};
  if (::lstat(staging.c_str(), &st) != 0) return util::fail(util::os_error_text(errno));
  // The directory walk would follow a link at the root and unlink files in whatever folder it
  // points to.
  if (S_ISLNK(st.st_mode))
    return util::fail("staging root is a symlink; refusing to prune: " + util::utf8_lossy_path(staging));
  std::set<fs::path> named;
  for (const auto& e : entries) named.insert(e.relative);

  std::vector<fs::path> folders;
  std::vector<fs::path> stack{staging};
  std::error_code ec;
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) return util::fail(util::os_error_text(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return util::fail(util::os_error_text(ec.value()));
      const fs::path& path = it->path();
      // The entry's own type is read without following links, so a link to a directory is not
      // descended into; it falls through to the unlink below.
      const auto status = it->symlink_status(ec);
      if (ec) return util::fail(util::os_error_text(ec.value()));
      if (fs::is_directory(status)) {
        folders.push_back(path);
        stack.push_back(path);
        continue;
      }
      // Paths are compared relative to the staging root, so the marker's name is exempt only at
      // the top level. The same name in a subfolder needs a manifest entry to stay.
      const fs::path relative = path.lexically_relative(staging);
      // Only the marker and the manifest's own regular files stay: a left temporary file, a link or anything
      // else would otherwise be committed into the new root.
      if (relative == fs::path(INTENT_MARKER_NAME)) continue;
      if (fs::is_regular_file(status) && named.contains(relative)) continue;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::fail(util::os_error_text(errno));
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside can see the error. Without this second check a half-read folder would pass
    // as fully pruned.
    if (ec) return util::fail(util::os_error_text(ec.value()));
  }
  auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  // Deepest folders come first, so a parent can become empty before its turn: with a/b holding
  // just an orphan, a/b goes and then a.
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
  // rmdir refuses a folder that still has entries, so those holding staged files stay. That
  // refusal is expected, hence the ignored result.
  for (const auto& folder : folders) (void)::rmdir(folder.c_str());
  return util::ok();
}

// A failed removal is not an error of the move, since by then the root preference names the new
// tree. The path is handed back so that the caller can record it as a leftover.
std::optional<fs::path> delete_source_tree(const fs::path& source) {
  auto removed = audio::recordings_location::remove_tree_checked(source, source, true);
  if (removed) return std::nullopt;
  CZ_WARN("move: source tree {} was not removed ({}); data is safe at the destination, leftover will be reconciled "
          "at launch",
          util::redact_path(source), util::redact_paths_in_text(removed.error()));
  return source;
}

namespace {

// Only ENOENT counts as missing. A folder that cannot be examined for another reason, such as
// denied access, goes on to build_manifest and is not mistaken for an empty tree. A dangling link
// counts as present.
bool missing(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// After a failure once the staging folder exists: the folder goes, and the record with it; when it cannot be
// removed, the failure's text says what was left where (the record stays for the next launch).
TransferError discard_staging(TransferError error, const fs::path& staging, const TransferContext& context) {
  if (auto removed = util::remove_tree_nofollow(staging); !removed) {
    CZ_WARN("transfer: could not remove the staging folder {} after a failure: {}", util::redact_path(staging),
            util::redact_paths_in_text(removed.error()));
    error.message += " (the staging folder " + util::utf8_lossy_path(staging) + " was left behind: " +
                     removed.error() + ")";
    return error;
  }
  if (context.stores) clear_unfinished_staging(*context.stores);
  return error;
}

}  // namespace

// Up to the recording of the staging folder, each refusal returns without having changed anything.
// On success the intent marker is still inside the target, and the caller has to remove it.
std::expected<Committed, TransferError> stage_and_commit(const fs::path& source, const fs::path& destination,
                                                         std::string_view target_name,
                                                         const TransferContext& context) {
  using K = TransferError::Kind;
  if (context.probes.recording_blocks && context.probes.recording_blocks()) {
    return std::unexpected(transfer_error(K::RecordingActive, "refusing transfer: a recording is in progress"));
  }
  // No recordings folder yet (nothing was ever recorded) is an empty tree, not an unreadable one.
  const bool source_missing = missing(source);
  auto manifest = source_missing ? util::Result<Manifest>(Manifest{}) : build_manifest(source);
  if (!manifest) return std::unexpected(transfer_error(K::SourceUnreadable, "failed to read source tree: " + manifest.error()));
  if (auto pair = check_case_collisions(*manifest)) {
    return std::unexpected(transfer_error(
        K::CaseCollision, "source has a case-folding collision that cannot be copied safely: " +
                              util::utf8_lossy_path(pair->first) + " vs " + util::utf8_lossy_path(pair->second)));
  }
  std::error_code ec;
  // canonical fails on a path that does not exist; weakly_canonical resolves the part that does
  // and keeps the rest, so the nesting checks also work for a source not yet created.
  const fs::path canonical_source = source_missing ? fs::weakly_canonical(source, ec) : fs::canonical(source, ec);
  if (ec) return std::unexpected(transfer_error(K::Unresolvable, "could not resolve src/dst paths: " + util::os_error_text(ec.value())));
  const fs::path canonical_destination = fs::canonical(destination, ec);
  if (ec) return std::unexpected(transfer_error(K::Unresolvable, "could not resolve src/dst paths: " + util::os_error_text(ec.value())));
  // The name is appended unresolved because the target need not exist yet. The destination folder
  // itself must exist, or the resolution above fails.
  const fs::path canonical_target = canonical_destination / std::string(target_name);
  // Picking the source's own parent is caught here: source /r/corvane-recordings with destination
  // /r gives a target equal to the source.
  if (starts_with_components(canonical_target, canonical_source)) {
    return std::unexpected(transfer_error(K::DestinationInsideSource,
                                          "refusing transfer: destination " + util::utf8_lossy_path(canonical_target) +
                                              " is inside source " + util::utf8_lossy_path(canonical_source)));
  }
  // The reverse case: with source /d/corvane-recordings/old and destination /d, the target would
  // overwrite the folder that holds the source.
  if (starts_with_components(canonical_source, canonical_target)) {
    return std::unexpected(transfer_error(K::SourceInsideDestination,
                                          "refusing transfer: source " + util::utf8_lossy_path(canonical_source) +
                                              " is inside destination " + util::utf8_lossy_path(canonical_target)));
  }

  // A tree of 1,000,000,000 bytes needs 1,067,108,864 free, and exactly that much is enough. The
  // addition saturates, so a huge total cannot wrap round to a small need. Files already staged by
  // an earlier run are not subtracted.
  const std::uint64_t needed = util::saturating_add(manifest->total_bytes, SPACE_MARGIN_BYTES);
  const auto available = context.probes.available_space ? context.probes.available_space(destination) : std::nullopt;
  if (available && *available < needed) {
    return std::unexpected(transfer_error(K::InsufficientSpace, "insufficient free space at destination: need " +
                                                                    std::to_string(needed) + " bytes, have " +
                                                                    std::to_string(*available)));
  }
  if (!available) {
    CZ_WARN("transfer: could not determine free space at {}; proceeding (need {} bytes)", util::redact_path(destination),
            needed);
  }

  // Staging sits in the destination folder beside the target, so the commit can be a rename and
  // not a second copy.
  const fs::path staging = destination / STAGING_FOLDER_NAME;
  const fs::path target = destination / std::string(target_name);
  // Recorded before the folder exists, so a kill from here on leaves a staging folder the next launch can find.
  if (context.stores) {
    if (auto recorded = record_unfinished_staging(*context.stores, staging); !recorded) {
      CZ_WARN("transfer: could not record the staging folder {}: {}", util::redact_path(staging),
              util::redact_paths_in_text(recorded.error()));
    }
  }
  // From the marker onwards each failure goes through this, so the staging folder and its record
  // are dealt with together.
  auto failed = [&](TransferError error) { return std::unexpected(discard_staging(std::move(error), staging, context)); };
  // Whatever is in the staging folder's place when it cannot be made, or a link there, is not this transfer's:
  // it stays, and so does what a link points to.
  auto not_ours = [&](TransferError error) {
    if (context.stores) clear_unfinished_staging(*context.stores);
    return std::unexpected(std::move(error));
  };
  if (auto made = util::create_private_dirs(staging); !made) return not_ours(io_error(made.error()));
  struct stat st{};
  // Creating the folders may succeed on a link that leads to a directory, so the name itself is
  // examined before anything is written below it.
  if (::lstat(staging.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return not_ours(io_error("staging root is a symlink; refusing to transfer: " + util::utf8_lossy_path(staging)));
  }
  if (auto marked = write_intent_marker(staging, target); !marked) return failed(io_error(marked.error()));
  if (auto staged = stage_files(source, staging, *manifest, context.progress); !staged) {
    return failed(io_error(staged.error()));
  }
  // Leftovers are cleared before verification, so what is verified is what gets committed.
  if (auto pruned = prune_staging_orphans(staging, manifest->entries); !pruned) {
    return failed(io_error(pruned.error()));
  }
  auto verified = verify_staging(staging, *manifest);
  if (!verified) return failed(transfer_error(K::Verify, "staged tree failed verification: " + verified.error().message));
  if (auto committed = commit_staging(staging, target, context.probes.device); !committed) {
    return failed(transfer_error(K::Commit, "commit failed (source intact): " + committed.error().message));
  }
  // The commit has renamed the staging folder away, so the record no longer has anything to point
  // to.
  if (context.stores) clear_unfinished_staging(*context.stores);
  Committed out;
  out.target = target;
  out.file_count = manifest->file_count;
  out.total_bytes = manifest->total_bytes;
  // Moved out after the counts were copied. Those counts come from the manifest, while the
  // verified ones below come from what was checked in the staging folder.
  out.entries = std::move(manifest->entries);
  out.verified_files = verified->first;
  out.verified_bytes = verified->second;
  return out;
}

std::expected<Committed, TransferError> transfer(TransferMode mode, const fs::path& source,
                                                 const fs::path& destination, bool overwrite, std::string_view stamp,
                                                 const TransferContext& context) {
  using K = TransferError::Kind;
  const std::string name = target_folder_name(mode, stamp);
  // A backup has its own stamped name and skips this question. An absent or empty folder does not
  // stop the others, and the overwrite flag waives the check.
  if (mode != TransferMode::Backup && !overwrite) {
    const fs::path existing = destination / std::string(util::RECORDINGS_FOLDER_NAME);
    if (dir_exists_nonempty(existing)) {
      return std::unexpected(
          TransferError{K::DestinationExists,
                        "destination already contains a recordings folder that would be overwritten: " +
                            util::utf8_lossy_path(existing),
                        existing});
    }
  }
  auto committed = stage_and_commit(source, destination, name, context);
  if (!committed) return committed;
  if (mode != TransferMode::Move) {
    if (auto removed = remove_intent_marker(committed->target); !removed) return std::unexpected(removed.error());
    return committed;
  }

  // This is the last check of the copy before the old tree may go. A failure returns with the
  // preference unchanged and the source in place.
  if (auto readable = read_back(committed->target, committed->entries); !readable) {
    return std::unexpected(transfer_error(K::Verify, "staged tree failed verification: " + readable.error().message));
  }
  // Rows still holding absolute folders under the old root are made relative first, so they follow the copy;
  // any that stay absolute keep the old tree alive below.
  bool keep_source = false;
  if (context.pool) {
    // A failed backfill is only logged, because the row check that follows looks at the outcome:
    // rows left absolute under the old root keep the old tree.
    if (auto n = backfill_relativize_folder_paths(*context.pool, source); !n) {
      CZ_WARN("move: folder_path backfill before the root change failed: {}", util::redact_paths_in_text(n.error()));
    }
    keep_source = rows_still_absolute_under(*context.pool, source);
  }
  if (!context.stores) return std::unexpected(transfer_error(K::PreferenceFlip, "pref flip failed (source intact, not deleted): no preference store"));
  // Deleting comes after this succeeds. If the process dies between the two, both trees exist and
  // the preference already names the new one.
  if (auto flipped = config::set_recordings_root(*context.stores, committed->target); !flipped) {
    return std::unexpected(transfer_error(K::PreferenceFlip, "pref flip failed (source intact, not deleted): " + flipped.error()));
  }
  // The root has already changed, so a marker that will not go is no reason to report the move as
  // failed. For Copy and Backup the same failure is returned as an error.
  if (auto removed = remove_intent_marker(committed->target); !removed) {
    CZ_WARN("move: could not remove stale intent-marker: {}", util::redact_paths_in_text(removed.error().message));
  }
  if (keep_source) {
    CZ_WARN("move: source tree {} kept: meeting rows still name folders in it by absolute path; leftover will be "
            "reconciled at launch",
            util::redact_path(source));
    committed->leftover = source;
  } else {
    committed->leftover = delete_source_tree(source);
  }
  return committed;
}

ProgressThrottle::ProgressThrottle(Clock clock) : clock_(std::move(clock)) {}

// A refused call leaves last_ alone, so the wait is counted from the last call that passed. Calls
// at 0, 100, 250 and 400 ms answer true, false, true, false.
bool ProgressThrottle::pass() {
  const auto now = clock_();
  if (last_ && now - *last_ < std::chrono::milliseconds(250)) return false;
  last_ = now;
  return true;
}

}  // namespace corvane::recordings
