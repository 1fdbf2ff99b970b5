/*
 * Replays resumed, restarted and failed downloads against a local stub and checks which bytes are
 * left on disk. The first test plants a ten-byte part file, lets a Scripted server answer in a
 * fixed order, and judges the fetch by the Range headers it sent, the start-overs it reported, the
 * part file and the error kind. A fetch that succeeds is then committed, which puts the final file
 * in place. The second test covers Fresh mode, where an older final file must survive until the
 * commit and a cancelled attempt leaves nothing behind.
 */
#include "net/file_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/testing/http_stub.h"
#include "util/testing/temp_dir.h"

namespace corvane::net {
namespace {
namespace fs = std::filesystem;
using util::testing::HttpStub;
using util::testing::StubReply;
using Kind = FileDownloadFailure::Kind;

// Twenty bytes, so that a kept part of ten ("0123456789") leaves "abcdefghij" to come from offset
// 10.
constexpr std::string_view kWhole = "0123456789abcdefghij";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

StubReply reply(unsigned status, std::string body, std::optional<std::string> content_range = std::nullopt) {
  StubReply r{status, std::move(body), "application/octet-stream"};
  if (content_range) r.headers.push_back({"Content-Range", *content_range});
  return r;
}

// The server answers the n-th request with the n-th reply (the last one repeats).
struct Scripted {
  std::vector<StubReply> replies;
  // The handler captures this, so a Scripted has to stay where it was built. The lock makes
  // picking a reply and advancing next one step. With two replies the indexes run 0, 1, 1; the
  // list must hold at least one, because size() - 1 would wrap on an empty one.
  HttpStub stub{[this](const util::testing::StubRequest&) {
    std::lock_guard lock(mutex);
    return replies[std::min(next++, replies.size() - 1)];
  }};
  std::mutex mutex;
  std::size_t next = 0;
};

TEST(FileDownload, AKeptPartFollowsTheServersAnswerToItsRange) {
  StubReply short_body = reply(206, "abcde", "bytes 10-19/20");
  // Ten bytes are announced but five are sent, so the body ends early and the part stops at 10 + 5
  // = 15 bytes.
  short_body.announced_length = 10;
  StubReply stall{206, "", "application/octet-stream"};
  stall.headers.push_back({"Content-Range", "bytes 10-19/20"});
  // The first piece arrives and then the server goes quiet, so the part grows to 13 bytes before
  // the no-data limit ends the fetch.
  stall.pieces = std::vector<std::string>{"abc", "defghij"};
  stall.stall_after = 1;
  struct Case {
    const char* what;
    std::vector<StubReply> replies;
    std::vector<std::optional<std::string>> ranges;  // the Range header of each request
    std::optional<Kind> failure;
    std::string part_after;  // the part file's bytes when the fetch returned
    std::vector<StartOver> start_overs;
  };
  // Every row starts from the same ten-byte part. In the two 416 rows the second request carries
  // no Range, which is why their range lists end in nullopt.
  const std::vector<Case> cases = {
      {"206 from the right offset appends", {reply(206, "abcdefghij", "bytes 10-19/20")}, {"bytes=10-"}, {},
       std::string(kWhole), {}},
      {"206 from the wrong offset leaves the part as it was", {reply(206, std::string(kWhole), "bytes 0-19/20")},
       {"bytes=10-"}, Kind::RangeMismatch, "0123456789", {}},
      {"206 without a Content-Range is not appended", {reply(206, "abcdefghij")}, {"bytes=10-"}, Kind::RangeMismatch,
       "0123456789", {}},
      {"200 after a range starts the file over", {reply(200, std::string(kWhole))}, {"bytes=10-"}, {},
       std::string(kWhole), {StartOver::RangeIgnored}},
      {"416 deletes the part and fetches the file whole", {reply(416, ""), reply(200, std::string(kWhole))},
       {"bytes=10-", std::nullopt}, {}, std::string(kWhole), {StartOver::RangeNotSatisfiable}},
      {"a status after the 416 ends the download", {reply(416, ""), reply(404, "gone")}, {"bytes=10-", std::nullopt},
       Kind::Status, "", {StartOver::RangeNotSatisfiable}},
      {"another status leaves the part", {reply(503, "busy")}, {"bytes=10-"}, Kind::Status, "0123456789", {}},
      {"a short body keeps what arrived", {short_body}, {"bytes=10-"}, Kind::Transport, "0123456789abcde", {}},
      {"a stall keeps what arrived", {stall}, {"bytes=10-"}, Kind::Stalled, "0123456789abc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    util::testing::TempDir tmp{"cz-file-download"};
    Scripted server{c.replies};
    const fs::path final_path = tmp.path() / "model.bin";
    // Written before the download is built, under the name it resumes from, and exactly as long as
    // resume_from says.
    write_file(tmp.path() / "model.bin.partial", "0123456789");
    std::vector<StartOver> start_overs;
    std::vector<FileProgress> reports;
    // The four-byte buffer is smaller than the ten bytes still to come, and the 400 ms limit is
    // what ends the stalled row.
    FileDownload download({.final_path = final_path,
                           .resume_from = 10,
                           .no_data_timeout = std::chrono::milliseconds(400),
                           .buffer_bytes = 4,
                           .report_interval = std::chrono::hours(1),
                           .on_progress = [&](const FileProgress& p) { reports.push_back(p); },
                           .on_start_over = [&](StartOver why, std::uint64_t dropped) {
                             EXPECT_EQ(dropped, 10u);
                             start_overs.push_back(why);
                           }});
    auto got = download.fetch(server.stub.base_url() + "/model.bin");
    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : server.stub.requests()) ranges.push_back(request.header("range"));
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(start_overs, c.start_overs);
    // Has to be read before the commit, which takes the part file away. A missing part counts as
    // empty, as in the row where a 404 follows the 416.
    EXPECT_EQ(fs::exists(download.part_path()) ? read_all(download.part_path()) : "", c.part_after);
    if (c.failure) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.failure);
      EXPECT_FALSE(fs::exists(final_path));
      continue;
    }
    ASSERT_TRUE(got) << static_cast<int>(got.error().kind) << " " << got.error().message;
    // Counts the whole file, including the ten bytes that were on disk before a 206 brought the
    // rest.
    EXPECT_EQ(got->bytes, 20u);
    EXPECT_EQ(got->total, 20u);
    // Each percent rise reports (the interval never passes), the last at the whole file.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().bytes, 20u);
    EXPECT_EQ(reports.back().percent, 100);
    ASSERT_TRUE(download.commit());
    EXPECT_EQ(read_all(final_path), kWhole);
    EXPECT_FALSE(fs::exists(download.part_path()));
    // The committed file is readable and writable by its owner and closed to everyone else.
    EXPECT_EQ(fs::status(final_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(FileDownload, AFreshPartIsNeverResumedAndGoesWithAFailure) {
  util::testing::TempDir tmp{"cz-file-download"};
  Scripted server{{reply(200, std::string(kWhole))}};
  const fs::path final_path = tmp.path() / "model.bin";
  write_file(final_path, "old model");
  {
    bool cancel = false;
    // The flag is still false when the fetch starts and on_body sets it, so the cancel falls after
    // the answer has begun. resume_from is given on purpose: the check of the request headers at
    // the end shows that Fresh mode ignores it.
    FileDownload download({.final_path = final_path,
                           .part = PartMode::Fresh,
                           .resume_from = 10,
                           .cancelled = [&] { return cancel; },
                           .on_body = [&](const BodyStart&) { cancel = true; }});
    auto got = download.fetch(server.stub.base_url() + "/model.bin");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Cancelled);
    EXPECT_FALSE(download.part_path().empty());
    // Checked while the download object is still alive, so it is the failed fetch that removed the
    // part and not the destructor.
    EXPECT_FALSE(fs::exists(download.part_path()));
  }
  FileDownload download({.final_path = final_path, .part = PartMode::Fresh});
  auto got = download.fetch(server.stub.base_url() + "/model.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(read_all(final_path), "old model");  // replaced only by the commit
  ASSERT_TRUE(download.commit());
  EXPECT_EQ(read_all(final_path), kWhole);
  for (const auto& request : server.stub.requests()) EXPECT_FALSE(request.header("range"));
  // One entry remains in the directory, the committed model.bin, so neither attempt left a part
  // file under any name.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace corvane::net
