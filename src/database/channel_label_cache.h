// The Host and Guest names that the speaker search matches on channel rows: each meeting folder's labels (the
// defaults, or the overrides of its metadata.json), kept between searches while the file is the same.
//
// The cache keeps each meeting folder's labels as last read while its metadata.json is the same file (device,
// inode, size and modification time), so that a search costs one stat per meeting and reads only the files that
// changed. A file changed in the last seconds is read again every time: the file system's clock is coarse, and a
// rewrite of the same size within one tick (or a new file on a reused inode) would look unchanged. A folder is
// checked against the recordings root whenever its file is read; a kept entry stands for exactly the file that
// passed that check, since a link swapped into the path names another file. It holds the folders of the last
// search only.
//
// A search asks in two steps, so that the caller can leave out folders before any file is read: `known` answers
// without reading, `read` reads the rest. Both block on the file system; callers run them off their thread. The
// cache is guarded by its own mutex: any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/transcripts_repository.h"

namespace corvane::database {

// The Host and Guest names of one meeting, with the lower-cased forms the needle is looked for in.
struct ChannelLabels {
  std::string host = "Host";
  std::string guest = "Guest";
  std::string host_lower = "host";
  std::string guest_lower = "guest";

  ChannelLabels() = default;
  explicit ChannelLabels(const ChannelLabelOverrides& o);
  bool either_holds(const std::string& needle) const;
};

class ChannelLabelCache {
 public:
  // For each stored folder (none: the defaults), its labels where they need no read: no folder, no
  // metadata.json, or a kept file that is unchanged. None where the file must be read. Starts a search: the
  // entries of folders not named here are dropped.
  std::vector<std::optional<ChannelLabels>> known(const std::vector<const std::optional<std::string>*>& folders,
                                                  const std::filesystem::path& root);

  // The labels of each of these folders from its file, kept where the file has settled.
  std::vector<ChannelLabels> read(const std::vector<const std::string*>& folders, const std::filesystem::path& root);

  // Every folder's labels: what is known, and the rest read.
  std::vector<ChannelLabels> labels_of(const std::vector<const std::optional<std::string>*>& folders,
                                       const std::filesystem::path& root);

 private:
  struct Entry {
    std::string root;
    std::filesystem::path file;  // the folder's metadata.json, as checked
    std::string below_root;      // `file` after the root and a separator, when it starts so; else empty
    struct stat identity {};
    ChannelLabels labels;
    std::uint64_t search = 0;  // the last search that found it unchanged or read it
  };
  class RootHandle;

  std::optional<ChannelLabels> kept(const std::string& stored, const std::filesystem::path& root,
                                    const RootHandle& handle);
  ChannelLabels read_one(const std::string& stored, const std::filesystem::path& root);

  std::mutex mutex_;
  std::uint64_t search_ = 0;
  std::unordered_map<std::string, Entry> entries_;  // by stored folder
};

// The program's one cache.
ChannelLabelCache& channel_label_cache();

}  // namespace corvane::database
