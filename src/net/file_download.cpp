/*
 * Runs a download as one or two exchanges, each with its own state that the hooks handed to
 * `stream_get` fill in. The head hook opens the part, the piece hook gathers bytes and writes them
 * out, and the code after the transfer turns what the hooks noted into a result or one failure
 * kind. The kept descriptor, the fresh part and the write buffer belong to the object, so they are
 * shared by the hooks, the cleanup and the final commit. `commit` belongs after a successful
 * `fetch`, when the part is flushed, synced and closed.
 */
#include "net/file_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/durable_write.h"

namespace corvane::net {
namespace fs = std::filesystem;
using Failure = FileDownloadFailure;

namespace {

// Rounds down, so 100 means the bytes are all there: 1999 of 2000 gives 99. An unknown total (0)
// gives 0 instead of a division by zero, and the cap keeps a body longer than announced within the
// narrow return type.
std::uint8_t whole_percent(std::uint64_t bytes, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(bytes * 100 / total, 100));
}

}  // namespace

// The state of one GET, filled by the hooks `stream_get` calls.
struct FileDownload::Exchange {
  std::uint64_t offset = 0;  // the range asked for; 0 without one
  bool restart = false;
  bool range_refused = false;  // a 416 to the range
  std::optional<Failure> failure;
  bool accepted = false;
  bool cancelled = false;
  DownloadHead head;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  // Where this body began in the file; it stays put while `bytes` grows.
  std::uint64_t start_offset = 0;
  std::uint64_t since_report_bytes = 0;
  std::uint8_t last_percent = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_report;
};

FileDownload::FileDownload(FileDownloadRules rules) : rules_(std::move(rules)) {
  // Filled in here so that the progress code can call it without testing for an empty function.
  if (!rules_.percent) rules_.percent = whole_percent;
  if (rules_.part == PartMode::Kept) part_path_ = rules_.final_path.string() + rules_.kept_suffix;
}

FileDownload::~FileDownload() { close_kept(); }

std::expected<FileFetched, Failure> FileDownload::fetch(const std::string& url) {
  const std::uint64_t offset = rules_.part == PartMode::Kept ? rules_.resume_from : 0;
  auto first = exchange(url, offset, false);
  // Only a 416 to a request that carried a range goes on to the second try. That one is sent
  // without a range and its result is returned as it is, so a fetch makes two requests at the
  // most.
  if (first || first.error().kind != Failure::Kind::Status || !first.error().head || offset == 0 ||
      first.error().head->status != 416) {
    return first;
  }
  // The part reaches past the file's end (a sync or rename that never happened): fetch the file whole.
  if (rules_.on_start_over) rules_.on_start_over(StartOver::RangeNotSatisfiable, offset);
  // A part that is already gone is no error here: `remove` sets `ec` only when a deletion fails.
  std::error_code ec;
  fs::remove(part_path_, ec);
  if (ec) return std::unexpected(Failure{.kind = Failure::Kind::Delete, .message = util::os_error_text(ec.value())});
  return exchange(url, 0, true);
}

std::expected<FileFetched, Failure> FileDownload::exchange(const std::string& url, std::uint64_t offset,
                                                           bool restart) {
  // Lives on this stack frame and the hooks refer to it, so they may be called only while this
  // function runs.
  Exchange ex;
  ex.offset = offset;
  ex.restart = restart;
  DownloadRequest request;
  request.url = url;
  request.headers = rules_.headers;
  if (offset > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
  request.connect_timeout = rules_.connect_timeout;
  request.no_data_timeout = rules_.no_data_timeout;
  request.total_timeout = rules_.total_timeout;
  request.cancelled = [this, &ex] {
    // Once set, it stays set, so a caller's check that later turns false again cannot revive the
    // exchange.
    if (rules_.cancelled && rules_.cancelled()) ex.cancelled = true;
    return ex.cancelled;
  };
  request.on_head = [this, &ex](const DownloadHead& head) { return begin_body(head, ex); };
  request.on_piece = [this, &ex](std::string_view piece) { return take_piece(piece, ex); };
  auto outcome = stream_get(request);

  // Every failure after the transfer leaves through here. Closing the kept part first writes out
  // the gathered bytes, which lets the next attempt resume from all that was received.
  auto failed = [&](Failure failure) -> std::expected<FileFetched, Failure> {
    close_kept();
    fresh_.reset();  // a fresh part goes with its holder
    failure.after_restart = restart;
    return std::unexpected(std::move(failure));
  };
  // The order of these checks picks the kind reported. A cancel noted by a hook comes first,
  // whatever `stream_get` returned; a hook's own reason comes before the general transport error
  // further down.
  if (ex.cancelled || (!outcome && outcome.error().kind == DownloadError::Kind::Cancelled)) {
    return failed({.kind = Failure::Kind::Cancelled});
  }
  if (!outcome && outcome.error().kind == DownloadError::Kind::Stalled) {
    Failure stalled{.kind = Failure::Kind::Stalled, .message = outcome.error().message};
    if (ex.accepted) stalled.head = ex.head;
    return failed(std::move(stalled));
  }
  if (ex.failure) return failed(std::move(*ex.failure));
  // `accepted` divides the two kinds: an error before the part was open is `NoResponse`, a later
  // one `Transport`.
  if (!outcome) {
    const auto& error = outcome.error();
    return failed({.kind = ex.accepted ? Failure::Kind::Transport : Failure::Kind::NoResponse,
                   .message = error.message,
                   .timed_out = error.timed_out,
                   .connect_failed = error.connect_failed,
                   .bytes = ex.bytes,
                   .total = ex.total});
  }
  if (!ex.accepted) {
    // The hooks refused nothing and accepted nothing: a head without a body never reached `on_head`.
    return failed({.kind = Failure::Kind::NoResponse, .message = "no response body"});
  }
  // Flushed before the length check, so a body that ends short still has its bytes in a kept part.
  // With 1000 announced and 900 received, 900 are on disk when `Short` is reported.
  if (auto flushed = flush_buffer(); !flushed) return failed({.kind = Failure::Kind::Flush, .message = flushed.error()});
  if (ex.total > 0 && ex.bytes != ex.total) {
    return failed({.kind = Failure::Kind::Short, .bytes = ex.bytes, .total = ex.total});
  }
  if (rules_.part == PartMode::Kept) {
    const bool synced = ::fsync(kept_fd_) == 0;
    // Read at once, before another call can overwrite `errno`.
    const int err = errno;
    if (!synced) return failed({.kind = Failure::Kind::Flush, .message = util::os_error_text(err)});
    close_kept();
  } else if (auto closed = fresh_->flush_and_close(); !closed) {
    return failed({.kind = Failure::Kind::Flush, .message = closed.error()});
  }
  return FileFetched{ex.head, ex.bytes, ex.start_offset, ex.total, restart};
}

// The head decides whether the body continues the part, starts it over, or is refused (the part untouched).
bool FileDownload::begin_body(const DownloadHead& head, Exchange& ex) {
  ex.head = head;
  const bool ranged = ex.offset > 0;
  if (!head.success()) {
    ex.failure = Failure{.kind = Failure::Kind::Status, .head = head};
    return false;
  }
  bool appending = false;
  if (head.status == 206) {
    // Appending at any other place would leave a gap or repeat bytes in the middle of the file.
    if (!ranged || head.content_range_start != ex.offset) {
      ex.failure = Failure{.kind = Failure::Kind::RangeMismatch, .head = head};
      return false;
    }
    appending = true;
    // The file's total from the body's length, else from the range's size; without either it is unknown (0).
    ex.total = head.content_length ? *head.content_length + ex.offset : head.content_range_size.value_or(0);
    // Counting starts at the offset, so the length check covers the whole file: resuming at 1000
    // with a Content-Length of 500 gives a total of 1500, reached after 500 more bytes.
    ex.bytes = ex.offset;
  } else {
    if (ranged && rules_.on_start_over) rules_.on_start_over(StartOver::RangeIgnored, ex.offset);
    ex.total = head.content_length.value_or(0);
    ex.bytes = 0;
  }
  if (rules_.part == PartMode::Kept) {
    // Without O_CREAT, a resume whose part has vanished fails to open instead of creating a file
    // that lacks its beginning. O_NOFOLLOW makes the open fail when the part's name is a symbolic
    // link.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (appending ? O_APPEND : O_CREAT | O_TRUNC);
    kept_fd_ = ::open(part_path_.c_str(), flags, 0600);
    if (kept_fd_ < 0) {
      ex.failure = Failure{.kind = Failure::Kind::Open, .message = util::os_error_text(errno), .appending = appending};
      return false;
    }
    // Owner-only whoever made the part first.
    ::fchmod(kept_fd_, 0600);
  } else {
    auto created = PartFile::create(rules_.final_path);
    if (!created) {
      ex.failure = Failure{.kind = Failure::Kind::Open, .message = created.error()};
      return false;
    }
    fresh_.emplace(std::move(*created));
    part_path_ = fresh_->path();
  }
  // Set only once the part is open, so an accepted exchange has somewhere to write.
  ex.accepted = true;
  // A failed `Fresh` download can leave gathered bytes behind; they must not lead the next body.
  buffer_.clear();
  buffer_.reserve(rules_.buffer_bytes);
  ex.start_offset = ex.bytes;
  if (rules_.on_body) rules_.on_body(BodyStart{head, appending, ex.bytes, ex.total});
  // Taken after the `on_body` hook, so the time it spends does not count as transfer time.
  ex.start = ex.last_report = rules_.clock();
  // A resumed part starts from its own percentage: at 600 of 1000 bytes, the next rise to report
  // is 61.
  ex.last_percent = rules_.percent(ex.bytes, ex.total);
  return true;
}

bool FileDownload::take_piece(std::string_view piece, Exchange& ex) {
  if (rules_.cancelled && rules_.cancelled()) {
    ex.cancelled = true;
    return false;
  }
  if (rules_.inspect && !rules_.inspect(piece)) {
    ex.failure = Failure{.kind = Failure::Kind::Refused};
    return false;
  }
  auto write_out = [this](std::string_view bytes) {
    return fresh_ ? fresh_->write(bytes) : util::write_all(kept_fd_, bytes);
  };
  util::Status written = util::ok();
  // Gathered bytes go out before a piece that would not fit beside them. With a limit of 8 and 6
  // gathered, a piece of 4 flushes the 6 and is then gathered itself. A piece of 8 or more skips
  // the buffer, which is empty by then, so the file's order holds.
  if (buffer_.size() + piece.size() > rules_.buffer_bytes) written = flush_buffer();
  if (written && piece.size() >= rules_.buffer_bytes) {
    written = write_out(piece);
  } else if (written) {
    buffer_.insert(buffer_.end(), piece.begin(), piece.end());
  }
  if (!written) {
    ex.failure = Failure{.kind = Failure::Kind::Write, .message = written.error()};
    return false;
  }
  // Counts bytes taken in, gathered ones included, so progress can run ahead of what is on disk.
  ex.bytes += piece.size();
  ex.since_report_bytes += piece.size();
  report_if_due(ex);
  return true;
}

void FileDownload::report_if_due(Exchange& ex) {
  const std::uint8_t percent = rules_.percent(ex.bytes, ex.total);
  const bool complete = ex.total > 0 ? ex.bytes >= ex.total : rules_.report_each_piece_without_total;
  const auto now = rules_.clock();
  // Any one of the three reasons is enough. At 41 percent last time and 41 now, a report waits for
  // the interval to pass; at 42 it goes out at once.
  if (!complete && percent <= ex.last_percent && now - ex.last_report < rules_.report_interval) return;
  if (rules_.on_progress) {
    rules_.on_progress(FileProgress{ex.bytes, ex.total, ex.start_offset, ex.since_report_bytes, now - ex.last_report,
                                    now - ex.start, percent});
  }
  ex.last_percent = percent;
  ex.last_report = now;
  ex.since_report_bytes = 0;
}

util::Status FileDownload::flush_buffer() {
  if (buffer_.empty()) return util::ok();
  const std::string_view bytes(buffer_.data(), buffer_.size());
  auto written = fresh_ ? fresh_->write(bytes)
                 : kept_fd_ >= 0 ? util::write_all(kept_fd_, bytes)
                                 : util::Status(util::fail(std::string("the part file is not open")));
  // Emptied after a failed write too. Part of the bytes may have reached the file, and a second
  // flush from `close_kept` would write those again.
  buffer_.clear();
  return written;
}

// Closes the kept part with what it received (a failure to write the rest is ignored: the next attempt resumes
// from the part's length).
void FileDownload::close_kept() {
  if (kept_fd_ < 0) return;
  (void)flush_buffer();
  ::close(kept_fd_);
  // Makes further calls do nothing; the destructor calls this again after a finished exchange,
  // when the number may already belong to another open file.
  kept_fd_ = -1;
}

// A fresh part is moved by its holder; a kept one has no holder and is moved by its path.
util::Status FileDownload::commit(bool replace) {
  if (fresh_) return fresh_->commit(replace);
  return move_into_place(part_path_, rules_.final_path, replace);
}

}  // namespace corvane::net
