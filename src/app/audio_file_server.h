// The local audio file server: HTTP on 127.0.0.1 that streams saved recordings to the page's media player, with
// byte ranges so that the player can seek. It serves GET "/audio/<percent-encoded absolute path>" only for audio
// files (by extension) that lie under one allowed folder, the recordings root, and only to requests whose Host is
// "127.0.0.1:<port>" or "localhost:<port>" (so a web page reaching the port through a rebound DNS name is
// refused). The file is opened beneath the allowed folder, so a link swapped in after the check cannot lead out.
//
// Only our page may fetch: every URL carries the run's random access token ("?token=", 403 without it, checked
// before the path so that nothing about the files leaks), a request whose Origin or Referer
// names another site is refused (403), and a request with more than one Host header gets 400. Connections are
// capped and idle ones closed; a failed accept (descriptors exhausted) is logged and retried after a pause.
//
//   app::connect_recordings_root_to_audio_server();        // at start-up: follow every recordings-root change
//   start_audio_streaming_server_command(shell, 9876);      // the page's command; answers null at once
//
// Each start the command makes ends in the event "audio-server-state" (AUDIO_SERVER_STATE_EVENT) once its bind has
// settled: {"serving": true, "port"} while the server runs, else {"serving": false, "port", "portInUse", "error"},
// so the page learns whether the port is ours before it sends a recording's path and token to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::app {

// The port the page's content-security policy admits media from.
inline constexpr std::uint16_t AUDIO_SERVER_PORT = 9876;
inline constexpr std::string_view AUDIO_SERVER_STATE_EVENT = "audio-server-state";

// An inclusive byte range.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// One range of a "bytes=" header for a file of `size` bytes: "a-b", "a-" or the suffix "-n"; none for lists,
// malformed or overflowing numbers, and ranges that do not lie within the file (the caller then sends it whole).
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size);

// "audio/mp4" (.mp4, .m4a), "audio/mpeg", "audio/wav", "audio/ogg", "audio/webm", "audio/flac" by the path's
// extension in any case; "application/octet-stream" otherwise.
std::string_view get_content_type(std::string_view path);

class AudioFileServer {
 public:
  AudioFileServer();
  ~AudioFileServer();  // closes the listener; requests in flight finish on the runtime
  AudioFileServer(const AudioFileServer&) = delete;
  AudioFileServer& operator=(const AudioFileServer&) = delete;

  // Replaces the allowed folder (taken in canonical form when it exists). An empty or relative path denies all.
  void set_allowed_dir(const std::filesystem::path& folder);
  std::optional<std::filesystem::path> allowed_dir() const;

  // True when the absolute path names an audio file (by extension) whose canonical path lies inside the allowed
  // folder, compared component by component.
  bool is_safe_audio_path(const std::filesystem::path& path) const;

  // Sets the allowed folder, binds 127.0.0.1:`port` (0: any free port) and serves on the runtime until the
  // listener fails. Answers the bound port, or none when the server already runs (nothing changes then).
  // Error: "Failed to bind audio server to 127.0.0.1:{port}: {error}". Starts are serialised: a start made while
  // another one binds waits for its outcome.
  util::Result<std::optional<std::uint16_t>> start(shell::Runtime& runtime, const std::filesystem::path& folder,
                                                   std::uint16_t port);
  bool running() const;
  // Whether the last start failed because another program holds the port.
  bool port_taken() const;
  // The run's access token (64 hex digits), and the URL through which the page plays `file` at `port`.
  const std::string& token() const;
  std::string url_for(const std::filesystem::path& file, std::uint16_t port) const;
  std::optional<std::uint16_t> port() const;  // while running

  // Runs between the path check and the opening of the file (tests use it to remove the file in between).
  void set_before_open_hook(std::function<void(const std::filesystem::path&)> hook);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide server the application uses, and its operations.
AudioFileServer& audio_server();
void set_allowed_dir(const std::filesystem::path& folder);
// The URL the application hands to the page for playing `file` (the process server's port, else
// AUDIO_SERVER_PORT, and its token).
std::string audio_file_url(const std::filesystem::path& file);
bool is_safe_audio_path(const std::filesystem::path& path);
util::Result<std::optional<std::uint16_t>> start_audio_server(shell::Runtime& runtime,
                                                              const std::filesystem::path& folder,
                                                              std::uint16_t port);

// Makes every saved recordings root the server's allowed folder.
void connect_recordings_root_to_audio_server();

// start_audio_streaming_server (argument "port"): reads the recordings root and starts the process-wide server as
// a background task on the shell's runtime; answers null at once (a failure is logged). The task then emits
// "audio-server-state".
shell::CommandOutcome start_audio_streaming_server_command(shell::Shell& shell, std::uint16_t port);

// The command above as a table entry (task mode, area 1).
std::vector<shell::CommandEntry> audio_server_commands();

}  // namespace corvane::app
