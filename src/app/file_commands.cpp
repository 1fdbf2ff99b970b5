/*
 * Builds the command entries through which the page writes files, asks for a free name and reads
 * audio bytes, and holds the functions behind them. Both saves end in `save_file`, which makes the
 * parent folder and hands the bytes to the durable atomic write. The name search splits the path
 * as text and probes numbered siblings. Nothing is kept between calls, and a failure travels back
 * as the error text of the result.
 */
#include "app/file_commands.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/json_args.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::app {
namespace {

constexpr std::string_view kLogTarget = "corvane::app::file_commands";
namespace fs = std::filesystem;
using shell::Arg;
using shell::CommandMode;

// The `error_code` overload keeps a failed lookup from throwing; such a path counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string error_text(const std::error_code& ec) { return util::os_error_text(ec.value()); }

// The path split as a file name and the folder it sits in: trailing separators and "." components are not
// names; a last component ".." has no file name; the root has no parent.
struct PathParts {
  // Empty string for a bare name such as "talk.wav", which is a valid relative folder; nullopt
  // only for the root, "." and empty text.
  std::optional<std::string> parent;
  std::optional<std::string> file_name;
};

// Works on the text alone, without touching the disk. "/r/talk.wav/./" loses its last "/", then
// "/.", and yields parent "/r" and name "talk.wav".
PathParts split_path(std::string text) {
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      // Cutting "/." can bare another separator ("/a//." becomes "/a/"), so the trimming starts
      // again.
      continue;
    }
    break;
  }
  PathParts parts;
  if (text == "/" || text.empty()) return parts;
  if (text == ".") return parts;
  auto slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  // A slash at index 0 is itself the parent: "/talk.wav" gives "/", where the plain substr would
  // give an empty, relative folder.
  parts.parent = slash == std::string::npos ? std::string() : (slash == 0 ? std::string("/") : text.substr(0, slash));
  if (last != "..") parts.file_name = last;
  return parts;
}

}  // namespace

util::Status save_file(const std::string& path, std::string_view data, std::string_view kind) {
  fs::path target(path);
  fs::path parent = target.parent_path();
  std::error_code ec;
  // A bare file name has an empty parent, meaning the current folder, and there is nothing to
  // create.
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return util::fail("Failed to create directory: " + error_text(ec));
  }
  // A path ending in "/" has an empty file name; the temporary name below is built from it, so it
  // is refused first.
  if (target.filename().empty()) return util::fail(fmt::format("Failed to write {} file: Invalid file name", kind));
  auto written = util::durable_atomic_write(target, util::unique_temp_name(target.filename().string()), data);
  if (!written) return util::fail(fmt::format("Failed to write {} file: {}", kind, written.error()));
  return util::ok();
}

// Returns a free path unchanged, before any check of its form. With "/r/talk.wav" and "/r/talk
// (1).wav" both taken, the answer is "/r/talk (2).wav". The name is only proposed: no file is
// created to hold it.
util::Result<std::string> get_unique_file_path(const std::string& path) {
  if (!path_exists(path)) return path;
  PathParts parts = split_path(path);
  if (!parts.parent) return util::fail("Invalid file path");
  if (!parts.file_name || !util::is_valid_utf8(*parts.file_name)) return util::fail("Invalid file name");
  const std::string& name = *parts.file_name;
  std::string stem = name;
  std::string suffix;
  auto dot = name.rfind('.');
  // Only the last dot splits: "a.tar.gz" becomes "a.tar (1).gz". A leading dot is part of the
  // stem, so ".env" becomes ".env (1)".
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);  // "." + extension (possibly empty)
  }
  fs::path folder(*parts.parent);
  for (int n = 1; n <= UNIQUE_PATH_ATTEMPTS; ++n) {
    fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, suffix);
    if (!path_exists(candidate)) return util::utf8_lossy(candidate.native());
  }
  return util::fail(fmt::format("Could not find available file path after {} attempts", UNIQUE_PATH_ATTEMPTS));
}

util::Result<std::vector<std::uint8_t>> read_audio_file(const std::string& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail("Failed to read audio file: " + util::os_error_text(errno));
  std::error_code ec;
  // On Linux a directory can be opened for reading and fails only at the read, so it is recognised
  // here and reported as EISDIR.
  if (fs::is_directory(path, ec)) return util::fail("Failed to read audio file: " + util::os_error_text(EISDIR));
  std::vector<std::uint8_t> bytes;
  char buffer[64 * 1024];
  while (in) {
    in.read(buffer, sizeof buffer);
    auto got = static_cast<std::size_t>(in.gcount());
    // Checked before the append, so `bytes` never grows past `limit`; a file of exactly `limit`
    // bytes is accepted.
    if (bytes.size() + got > limit) {
      return util::fail(fmt::format("Failed to read audio file: the file is larger than {} bytes", limit));
    }
    // The last, short read sets the stream's fail state but still reports its count. A file of
    // 100,000 bytes arrives as 65,536 and then 34,464, and the tail is kept before the loop ends.
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  // Reaching the end sets eofbit and failbit; only badbit marks a real read error.
  if (in.bad()) return util::fail("Failed to read audio file: " + util::os_error_text(errno));
  return bytes;
}

std::vector<shell::CommandEntry> file_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "save_binary_file", CommandMode::Task, 1,
      [](std::string path, ByteArrayArg data) -> util::Status {
        CZ_INFO("Saving binary file to: {}", util::redact_paths_in_text(util::utf8_lossy(path)));
        // The view borrows the bytes of `data`, which this call owns until `save_file` has
        // returned.
        auto saved = save_file(path, std::string_view(reinterpret_cast<const char*>(data.bytes.data()), data.bytes.size()),
                               "binary");
        if (!saved) return saved;
        CZ_INFO("Binary file saved successfully");
        return util::ok();
      },
      Arg<std::string>{"filePath"}, Arg<ByteArrayArg>{"data"}));
  out.push_back(shell::command(
      "save_text_file", CommandMode::Task, 1,
      [](std::string path, std::string content) -> util::Status {
        CZ_INFO("Saving text file to: {}", util::redact_paths_in_text(util::utf8_lossy(path)));
        auto saved = save_file(path, content, "text");
        if (!saved) return saved;
        CZ_INFO("Text file saved successfully");
        return util::ok();
      },
      Arg<std::string>{"filePath"}, Arg<std::string>{"content"}));
  out.push_back(shell::command("get_unique_file_path", CommandMode::Immediate, 1, get_unique_file_path,
                               Arg<std::string>{"filePath"}));
  // Up to 64 MiB read and turned into a list of numbers: a task reading on a blocking worker, so the desktop's
  // main thread never waits for the disk or for the answer's text.
  out.push_back(shell::command(
      "read_audio_file", CommandMode::Task, 1,
      [](std::reference_wrapper<shell::Shell> shell,
         std::string path) -> shell::Task<util::Result<std::vector<std::uint8_t>>> {
        // The path moves into the closure, so the blocking worker reads from its own string. The
        // size limit is the default READ_AUDIO_FILE_LIMIT.
        auto work = [path = std::move(path)] { return read_audio_file(path); };
        auto pending = shell.get().runtime().spawn_blocking(std::move(work));
        auto bytes = co_await std::move(pending);
        co_return bytes;
      },
      shell::AppParam{}, Arg<std::string>{"filePath"}));
  return out;
}

}  // namespace corvane::app
