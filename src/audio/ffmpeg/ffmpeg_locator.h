// Where the ffmpeg program is. Encoding, joining, conversion and video stripping all run ffmpeg as a child; this
// unit finds it once per process and every user reads the answer from `ffmpeg_path()`. Nothing is downloaded or
// installed; a search that finds nothing is kept as well (ffmpeg installed later is seen after a restart).
//
// Places, in order: the folder of the running executable (`find_bundled_ffmpeg`), the absolute folders of PATH,
// $HOME/.local/bin/ffmpeg (an executable regular file), then lib/corvane-zyle beside the executable's bin folder. The working folder is never searched, neither directly nor through an empty or
// relative PATH entry: an ffmpeg planted there would otherwise run with the user's rights.
//
// `ffmpeg_path()` is thread-safe: concurrent first readers wait for the one search, later readers only read.
// `find_ffmpeg_path_internal` takes its environment as a value so tests can point it anywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::audio::ffmpeg {

// The target triple a bundled "ffmpeg-<triple>" carries when TARGET is unset at run time.
std::string default_target_triple();

// What the search looks at. `from_process()` reads the running executable's folder, PATH, HOME and TARGET.
struct FfmpegSearch {
  std::optional<std::filesystem::path> executable_dir;
  std::optional<std::string> path_env;
  std::optional<std::string> home;
  std::optional<std::string> target;
  static FfmpegSearch from_process();
};

// Inside one folder: "ffmpeg", then "ffmpeg-<target>", as regular files (following links; permission not
// checked); else the first listed entry named "ffmpeg" or "ffmpeg-<something>" that is a regular file with an
// execute bit. None for a folder that cannot be listed.
std::optional<std::filesystem::path> find_bundled_ffmpeg(const std::filesystem::path& folder,
                                                         const std::string& target);

// The search described above.
std::optional<std::filesystem::path> find_ffmpeg_path_internal(const FfmpegSearch& search);

// The process-wide answer, searched on first use.
const std::optional<std::filesystem::path>& ffmpeg_path();

}  // namespace corvane::audio::ffmpeg
