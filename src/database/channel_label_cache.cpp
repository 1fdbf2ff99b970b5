/*
 * Finds the Host and Guest names of meeting folders, reading a metadata.json again when its kept
 * stat no longer matches. A search begins in known, which raises the search number, answers from
 * kept entries and drops those it did not confirm; read then fills the gaps and stamps new entries
 * with that same number. So read belongs after known, with the same root. Each step takes the
 * mutex for itself, and labels_of, which calls both, must not hold it.
 */
#include "database/channel_label_cache.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "database/meetings_repository.h"
#include "util/durable_write.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/path_within.h"
#include "util/utf8.h"

namespace corvane::database {
namespace {

constexpr std::string_view kLogTarget = "corvane::database::transcripts_repository";

// Root "/rec" and file "/rec/m1/metadata.json" give "m1/metadata.json". The added slash keeps
// "/rec2/m1" from matching "/rec". A remainder that starts with a slash is refused, since fstatat
// would take it as an absolute path and ignore the root handle.
std::string below(const std::string& root, const std::filesystem::path& file) {
  const std::string prefix = root.ends_with('/') ? root : root + '/';
  const std::string& path = file.native();
  if (!path.starts_with(prefix) || path.size() == prefix.size() || path[prefix.size()] == '/') return {};
  return path.substr(prefix.size());
}

// The change time is compared too: a program can set the modification time back after a rewrite,
// but doing so moves the change time.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool recently_changed(const struct stat& file) {
  constexpr std::int64_t kSettledSeconds = 2;
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds: a file modified at 100 is still recent at 102 and settled at 103. A
  // modification time in the future counts as recent as well.
  return file.st_mtim.tv_sec + kSettledSeconds >= now.tv_sec;
}

}  // namespace

ChannelLabelOverrides read_channel_label_overrides(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "metadata.json";
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A folder without the file is the ordinary case and is not logged.
    if (err != ENOENT) {
      CZ_WARN("Failed to read channel label overrides at {}: {}; using defaults", util::redact_path(file),
              util::os_error_text(err));
    }
    return {};
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      CZ_WARN("Failed to read channel label overrides at {}: {}; using defaults", util::redact_path(file),
              util::os_error_text(err));
      return {};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  util::Json doc;
  try {
    doc = util::Json::parse(text);
  } catch (const std::exception& e) {
    CZ_WARN("Unparsable metadata.json at {}: {}; using default Host/Guest labels", util::redact_path(file), e.what());
    return {};
  }
  ChannelLabelOverrides out;
  // Valid JSON of another kind, such as an array, means no overrides and is not logged.
  if (!doc.is_object()) return out;
  auto label = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    std::string trimmed = trim_white(it->get<std::string>());
    // A blank name counts as absent, so the default stays; an empty label would be useless to show
    // or search.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  };
  out.host_label = label("host_label");
  out.guest_label = label("guest_label");
  return out;
}

ChannelLabels::ChannelLabels(const ChannelLabelOverrides& o) {
  // The name is assigned inside the call, so the lower-cased form is made from the new value. A
  // missing override leaves both default forms in place.
  if (o.host_label) host_lower = util::utf8_full_lower(host = *o.host_label);
  if (o.guest_label) guest_lower = util::utf8_full_lower(guest = *o.guest_label);
}

// The needle must already be lower-cased by the caller. An empty needle is found in any label.
bool ChannelLabels::either_holds(const std::string& needle) const {
  return host_lower.find(needle) != std::string::npos || guest_lower.find(needle) != std::string::npos;
}

class ChannelLabelCache::RootHandle {
 public:
  explicit RootHandle(const std::filesystem::path& root)
      : fd_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~RootHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  RootHandle(const RootHandle&) = delete;
  RootHandle& operator=(const RootHandle&) = delete;

  int stat(const Entry& entry, struct stat& out) const {
    // On failure both calls leave the reason in errno, which kept reads straight after, so put
    // nothing in between that could change it.
    if (fd_ >= 0 && !entry.below_root.empty()) return ::fstatat(fd_, entry.below_root.c_str(), &out, 0);
    return ::stat(entry.file.c_str(), &out);
  }

 private:
  int fd_;
};

std::vector<std::optional<ChannelLabels>> ChannelLabelCache::known(
    const std::vector<const std::optional<std::string>*>& folders, const std::filesystem::path& root) {
  std::lock_guard lock(mutex_);
  ++search_;
  // Kept files lie below the root: each is looked at from a handle of it, so a stat walks only the components
  // below the root. Without the handle, the whole path.
  const RootHandle handle(root);
  std::vector<std::optional<ChannelLabels>> out;
  out.reserve(folders.size());
  // A meeting with no stored folder gets the defaults at once, so an empty slot in the answer
  // always belongs to a real folder name.
  for (const auto* stored : folders) out.push_back(*stored ? kept(**stored, root, handle) : ChannelLabels());
  // A changed file's entry was not stamped with this search and goes too; read puts it back with
  // its new identity.
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.search != search_; });
  return out;
}

std::vector<ChannelLabels> ChannelLabelCache::read(const std::vector<const std::string*>& folders,
                                                   const std::filesystem::path& root) {
  std::lock_guard lock(mutex_);
  std::vector<ChannelLabels> out;
  out.reserve(folders.size());
  for (const auto* stored : folders) out.push_back(read_one(*stored, root));
  return out;
}

std::vector<ChannelLabels> ChannelLabelCache::labels_of(const std::vector<const std::optional<std::string>*>& folders,
                                                        const std::filesystem::path& root) {
  auto found = known(folders, root);
  std::vector<const std::string*> missing;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // Dereferencing is sound here because known leaves a slot empty only for a folder that has a
    // value.
    if (!found[i]) missing.push_back(&**folders[i]);
  }
  auto fresh = read(missing, root);
  std::vector<ChannelLabels> out;
  out.reserve(folders.size());
  std::size_t next = 0;
  // The missing folders were collected in input order, so one running index pairs them up: with A
  // known and B and C missing, fresh[0] goes to B and fresh[1] to C.
  for (auto& labels : found) out.push_back(labels ? std::move(*labels) : std::move(fresh[next++]));
  return out;
}

std::optional<ChannelLabels> ChannelLabelCache::kept(const std::string& stored, const std::filesystem::path& root,
                                                     const RootHandle& handle) {
  auto it = entries_.find(stored);
  // An entry made under another root must not be used: its relative path would be looked up from
  // the wrong handle.
  if (it == entries_.end() || it->second.root != root.native()) return std::nullopt;
  Entry& entry = it->second;
  if (entry.search == search_) return entry.labels;  // a second meeting in the same folder
  struct stat now {};
  if (handle.stat(entry, now) != 0) {
    // Gone: the defaults without a word (a read would find no more); any other failure is the reader's to report.
    return errno == ENOENT ? std::optional<ChannelLabels>(ChannelLabels()) : std::nullopt;
  }
  if (!same_file(now, entry.identity)) return std::nullopt;
  // This stamp saves the entry from the sweep at the end of known and spares a repeated folder a
  // second stat.
  entry.search = search_;
  return entry.labels;
}

ChannelLabels ChannelLabelCache::read_one(const std::string& stored, const std::filesystem::path& root) {
  // Read by this search already (a second meeting in the same folder).
  if (auto it = entries_.find(stored); it != entries_.end() && it->second.search == search_) return it->second.labels;
  // A stored folder is read only where it resolves inside the recordings root, as the folder views read it.
  const auto folder = util::folder_inside_root(root, stored);
  if (!folder) return {};
  // The entry carries the current search number from the start, so a repeated folder in this
  // search is answered from the map once it is kept.
  Entry entry{root.native(), *folder / "metadata.json", {}, {}, {}, search_};
  entry.below_root = below(entry.root, entry.file);
  if (::stat(entry.file.c_str(), &entry.identity) != 0) {
    // Missing: the defaults without a word; any other failure is the reader's to report (and is not kept).
    return errno == ENOENT ? ChannelLabels() : ChannelLabels(read_channel_label_overrides(*folder));
  }
  // The identity was taken before this read. If the file is rewritten in between, new labels sit
  // under an old identity and the next search reads again; the other order could keep old labels
  // under the new identity.
  entry.labels = ChannelLabels(read_channel_label_overrides(*folder));
  // Returned but not kept, so the next search reads the file again.
  if (recently_changed(entry.identity)) return entry.labels;
  return entries_.insert_or_assign(stored, std::move(entry)).first->second.labels;
}

ChannelLabelCache& channel_label_cache() {
  static ChannelLabelCache cache;
  return cache;
}

}  // namespace corvane::database
