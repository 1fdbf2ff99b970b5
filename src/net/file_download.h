// One model file fetched onto disk over `stream_get`: the part file beside the final one, the resume of a kept part
// with "Range: bytes=<size>-", the fresh start after a 416 answer, the check that a 206 answer continues the part
// exactly where it ends, buffered writes flushed and synced before the download reports success, the cancel check
// between pieces and the progress cadence. What differs between the engines (file names, which part files are
// kept, the messages, the logs, checksums and statuses) stays with each engine: it passes its rules in, reads
// the failure's kind and words its own message.
//
//   net::FileDownload download({.final_path = folder / "model.bin", .part = net::PartMode::Kept, ...});
//   auto fetched = download.fetch(url);              // blocks for the whole transfer
//   if (fetched && my_checks(download.part_path())) download.commit();
//
// Part files: `Kept` writes "<final name><kept_suffix>", which every failure leaves on disk for the next attempt
// to resume from the offset the caller passes; `Fresh` writes a new, uniquely named owner-only ".part" file
// beside the final one that a failed or abandoned download removes (never resumed). Either is owner-only (0600).
//
// Answers: a 2xx answer to a request without a range starts the file; a 206 to a range request appends only when
// its Content-Range starts at the offset asked for (anything else is `RangeMismatch` and the part is untouched);
// any other 2xx to a range request starts the file over (the `on_start_over` hook hears of it first); a 416 to a
// range request deletes the part and asks once more without a range; other statuses are `Status`. A body that
// ends before the length its head announced is `Short`; a transfer that fails after the head is `Transport`.
//
// Concurrency: one FileDownload on one thread at a time (`fetch` blocks it; run it on the blocking pool); the
// hooks run on that thread. Downloads to different final paths may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/http_download.h"
#include "net/part_file.h"
#include "util/result.h"

namespace corvane::net {

enum class PartMode { Kept, Fresh };

// What the head of an accepted answer starts.
struct BodyStart {
  const DownloadHead& head;
  bool appending = false;    // a 206 continuing the kept part
  std::uint64_t bytes = 0;   // the file's bytes before the body (the offset when appending)
  std::uint64_t total = 0;   // the whole file's length; 0 when the answer does not tell
};

// One progress report (see `FileDownloadRules::report_interval`).
struct FileProgress {
  std::uint64_t bytes = 0;         // the file's bytes so far, a resumed part included
  std::uint64_t total = 0;         // 0 when unknown
  std::uint64_t start_offset = 0;  // the bytes the body started from
  std::uint64_t since_report_bytes = 0;
  std::chrono::steady_clock::duration since_report{};
  std::chrono::steady_clock::duration since_start{};
  std::uint8_t percent = 0;  // the engine's own figure (`FileDownloadRules::percent`)
};

enum class StartOver { RangeIgnored, RangeNotSatisfiable };

struct FileDownloadRules {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::filesystem::path final_path;
  PartMode part = PartMode::Kept;
  std::string kept_suffix = ".partial";
  // `Kept` only: the part's bytes to continue with a range request; 0 asks for the whole file.
  std::uint64_t resume_from = 0;
  std::vector<HttpHeader> headers;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds no_data_timeout = DOWNLOAD_NO_DATA_LIMIT;
  std::optional<std::chrono::milliseconds> total_timeout;  // each request, body included; none by default
  std::size_t buffer_bytes = 8u * 1024u * 1024u;           // writes are gathered up to this size
  std::function<bool()> cancelled;                         // polled before each piece and at least once a second
  // Each piece before it is written; false ends the download as `Refused` (the engine keeps its own reason).
  std::function<bool(std::string_view piece)> inspect;
  // A report goes out when the percentage rises, when `report_interval` has passed since the last one, when the
  // file is complete, and (with `report_each_piece_without_total`) after every piece while the total is unknown.
  std::chrono::milliseconds report_interval{500};
  bool report_each_piece_without_total = true;
  std::function<std::uint8_t(std::uint64_t bytes, std::uint64_t total)> percent;  // default: bytes/total, to 100
  std::function<void(const FileProgress&)> on_progress;
  std::function<void(const BodyStart&)> on_body;  // once the head is accepted and the part is open
  // Before an answer makes the kept part start over; `dropped` is the part's size that no longer counts.
  std::function<void(StartOver why, std::uint64_t dropped)> on_start_over;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
};

struct FileDownloadFailure {
  enum class Kind {
    NoResponse,     // the request got no answer; `message` is the transport's text
    Status,         // an answer outside 2xx (416 after the fresh start included); `head` says which
    RangeMismatch,  // a 206 that does not continue the part; `head` says where it starts
    Delete,         // the part could not be deleted after a 416 (the operating system's text)
    Open,           // the part could not be opened (`appending` says for which) or created
    Write,          // a piece could not be written
    Flush,          // the gathered bytes or the final sync failed
    Cancelled,
    Refused,        // `inspect` turned a piece down
    Stalled,        // no byte for the no-data limit; `head` is set when the body had begun
    Transport,      // the transfer failed after the head; `message` is the transport's text
    Short,          // the body ended at `bytes` of the announced `total`
  };
  Kind kind = Kind::NoResponse;
  std::string message;  // the operating system's or transport's text (it may carry the URL: redact before logging)
  std::optional<DownloadHead> head;
  bool appending = false;
  bool after_restart = false;  // the failure hit the request sent again after a 416
  bool timed_out = false;      // NoResponse and Transport: the connect or total limit ran out
  bool connect_failed = false;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
};

struct FileFetched {
  DownloadHead head;
  std::uint64_t bytes = 0;        // the file's length now
  std::uint64_t start_offset = 0;  // where the body started
  std::uint64_t total = 0;        // 0 when the answer announced no length
  bool restarted = false;         // after a 416
};

class FileDownload {
 public:
  explicit FileDownload(FileDownloadRules rules);
  FileDownload(const FileDownload&) = delete;
  FileDownload& operator=(const FileDownload&) = delete;
  ~FileDownload();  // a `Fresh` part that was not committed is removed

  // One GET of `url` (and one more after a 416) into the part file, flushed and synced on success. A `Kept` part
  // stays after a failure with what it held (a refused head never touches it); a `Fresh` one is removed.
  std::expected<FileFetched, FileDownloadFailure> fetch(const std::string& url);

  // The file the body went to; empty before a `Fresh` part exists.
  const std::filesystem::path& part_path() const { return part_path_; }

  // Renames the fetched part onto the final name and flushes the folder entry; the operating system's text on
  // failure. With `replace` false an existing final file is kept and the commit fails (EEXIST's text).
  util::Status commit(bool replace = true);

 private:
  struct Exchange;
  std::expected<FileFetched, FileDownloadFailure> exchange(const std::string& url, std::uint64_t offset,
                                                           bool restart);
  bool begin_body(const DownloadHead& head, Exchange& ex);
  bool take_piece(std::string_view piece, Exchange& ex);
  util::Status flush_buffer();
  void close_kept();
  void report_if_due(Exchange& ex);

  FileDownloadRules rules_;
  std::filesystem::path part_path_;
  std::optional<PartFile> fresh_;  // `Fresh` only
  int kept_fd_ = -1;               // `Kept` only, while a body is written
  std::vector<char> buffer_;
};

}  // namespace corvane::net
