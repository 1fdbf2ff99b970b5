/*
 * Drives the engine's downloads against a loopback server and checks the files left on disk, the
 * requests and ranges the server saw, the progress reported and the model's final status. Options
 * hold the server's port, so a test needs its server first, then options, then make, which creates
 * the engine and scans the models folder, and then a download. Files come in two kinds: sparse
 * ones at real sizes, which meet the built-in catalogue's thresholds without using the disk, and
 * tiny generated models whose exact sizes become the expected ones. Downloads run on the runtime's
 * threads, so the progress reports are kept under a mutex.
 */
#include "parakeet_engine/model_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parakeet_engine/tests/engine_fixture.h"
#include "parakeet_engine/tests/file_server.h"
#include "util/testing/http_stub.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::parakeet_engine {
namespace {
namespace fs = std::filesystem;
using util::testing::closed_port;
using testing::FileServer;
using testing::sparse;
using testing::V2_INT8;
using testing::V3_FP32;
using testing::V3_INT8;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Download : ::testing::Test {
  util::testing::TempDir tmp{"cz-parakeet-download"};
  util::testing::LogCapture logs;
  shell::Runtime runtime{2, 4};
  std::unique_ptr<FileServer> server = std::make_unique<FileServer>();
  std::shared_ptr<ParakeetEngine> engine;
  // Guards reports, which the progress callback fills from a runtime thread. Tests that read
  // reports after download() has returned do so without the lock, as that download is over by
  // then.
  std::mutex mutex;
  std::vector<DetailedDownloadProgress> reports;

  // The engine is given tmp.path() as its models directory and keeps its models one level down,
  // under "parakeet".
  fs::path folder(const std::string& name) { return tmp.path() / "parakeet" / name; }

  // The expected sizes stay at their defaults here; a test that downloads tiny files must replace
  // them with what serve_tiny returns.
  DownloadOptions options(bool mirror) {
    DownloadOptions o;
    o.sources = {server->base("/hub3"), server->base("/hub2"), mirror ? server->base("/mirror") : ""};
    // Long enough that a loaded machine's pause between a request and its (bodiless) answer is not taken for a
    // stall; the stall tests wait this long once.
    o.no_data_limit = std::chrono::seconds(2);
    return o;
  }

  // Can be called again within a test: the new engine replaces the old one and learns its statuses
  // from the folder as it is at that moment, so a loop over cases clears the folder first.
  void make(Catalogue catalogue, DownloadOptions o) {
    auto made = ParakeetEngine::new_with_models_dir(tmp.path(), std::move(catalogue));
    ASSERT_TRUE(made) << made.error();
    engine = *made;
    engine->downloads().set_options(std::move(o));
    testing::run(runtime, engine->discover_models());
  }

  // The tiny generated model of `quantization`, served under each prefix; its exact sizes as the expected ones.
  ExpectedSizes serve_tiny(QuantizationType quantization, const std::vector<std::string>& prefixes) {
    const fs::path source = tmp.path() / "source";
    testing::install_model(source, quantization, "alpha");
    ExpectedSizes sizes;
    for (const auto& entry : fs::directory_iterator(source)) {
      const std::string name = entry.path().filename().string();
      for (const auto& prefix : prefixes) server->put(prefix + "/" + name, read_all(entry.path()));
      // The sizes go into all three tables, so the caller need not care which one the model under
      // test is looked up in.
      for (auto* table : {&sizes.v3_int8, &sizes.v2_int8, &sizes.fp32}) (*table)[name] = fs::file_size(entry.path());
    }
    // Without this, a later call for another quantisation would find the earlier files still in
    // the folder and serve them too.
    fs::remove_all(source);
    return sizes;
  }

  // The name is taken by value so that the coroutine owns a copy: with spawn the download goes on
  // after the caller's string may be gone.
  shell::Task<util::Status> start(std::string name) {
    ProgressCallback callback = [this](DetailedDownloadProgress p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    };
    co_return co_await engine->downloads().download_model(name, std::move(callback));
  }
  util::Status download(const std::string& name) { return testing::run(runtime, start(name)); }
  // Returns at once with a future, for tests that must act while the download is still running;
  // download() blocks until the end.
  std::future<util::Status> spawn(const std::string& name) {
    return boost::asio::co_spawn(runtime.executor(), start(name), boost::asio::use_future);
  }
  ModelStatus status(const std::string& name) {
    return testing::run(runtime, engine->model_entry(name))->status;
  }
};

// No file is put on the server, so the empty request list shows that the sizes on disk alone
// decided. A download with nothing to fetch must still end with a report at 100 percent.
TEST_F(Download, CompleteFilesAtRealSizesAreSkippedWithoutARequest) {
  make(Catalogue::built_in(), options(true));
  sparse(folder(V3_INT8) / "encoder-model.int8.onnx", 645'480'000);  // exactly the threshold
  sparse(folder(V3_INT8) / "decoder_joint-model.int8.onnx", 18'200'000);
  sparse(folder(V3_INT8) / "nemo128.onnx", 140'000);
  sparse(folder(V3_INT8) / "vocab.txt", 93'900);
  ASSERT_TRUE(download(V3_INT8));
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(logs.count_containing("Skipping complete file:"), 4u);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().percent, 100);
  EXPECT_EQ(status(V3_INT8), ModelStatus(status::Available{}));
  EXPECT_FALSE(engine->downloads().is_downloading(V3_INT8));
}

TEST_F(Download, AFinalFileOneByteUnderItsThresholdIsResumedAsAPartial) {
  make(Catalogue::built_in(), options(true));
  sparse(folder(V3_INT8) / "encoder-model.int8.onnx", 645'479'999);
  sparse(folder(V3_INT8) / "decoder_joint-model.int8.onnx", 18'200'000);
  sparse(folder(V3_INT8) / "nemo128.onnx", 140'000);
  sparse(folder(V3_INT8) / "vocab.txt", 93'900);
  // With no range_start the scripted 206 claims to begin where the request asked: bytes
  // 645479999-645481998/645481999.
  server->script("/mirror/encoder-model.int8.onnx", {.status = 206, .body = std::string(2000, 'e')});
  ASSERT_TRUE(download(V3_INT8));
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].range, "bytes=645479999-");
  // 645,479,999 bytes on disk plus the 2,000 sent, so the short file was kept and appended to, not
  // fetched anew.
  EXPECT_EQ(fs::file_size(folder(V3_INT8) / "encoder-model.int8.onnx"), 645'481'999u);
  EXPECT_FALSE(fs::exists(folder(V3_INT8) / "encoder-model.int8.onnx.partial"));
  EXPECT_EQ(status(V3_INT8), ModelStatus(status::Available{}));
}

// The same 300,000,000-byte partial meets three kinds of answer. A 206 adds its 4,096 bytes,
// giving 300,004,096. A 416 leads to a second request without a range, which the script lets
// through, so the server sends the whole 5,000-byte file. A 200 means the body starts at byte 0,
// so it must replace the partial: appending it would leave a file with a wrong beginning.
TEST_F(Download, APartialEncoderFollowsTheServersAnswerToItsRange) {
  const std::string whole(5000, 'w');
  struct Case {
    const char* what;
    FileServer::Script script;
    std::vector<std::optional<std::string>> ranges;
    std::uint64_t final_size;
  };
  const std::vector<Case> cases = {
      {"206 appends", {.status = 206, .body = std::string(4096, 'a')}, {"bytes=300000000-"}, 300'004'096},
      {"416 starts over without a range", {.status = 416}, {"bytes=300000000-", std::nullopt}, 5000},
      {"200 to a range starts over", {.ignore_range = true}, {"bytes=300000000-"}, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp.path() / "parakeet");
    reports.clear();
    // A fresh server starts with no scripts and an empty request list. It has to be replaced
    // before options() is called, because that reads the new port.
    server = std::make_unique<FileServer>();
    make(Catalogue::built_in(), options(true));
    // The three files that are already complete: 18,433,900 bytes, which count as downloaded from
    // the start.
    const std::uint64_t rest = 18'200'000 + 140'000 + 93'900;
    sparse(folder(V3_INT8) / "encoder-model.int8.onnx.partial", 300'000'000);
    sparse(folder(V3_INT8) / "decoder_joint-model.int8.onnx", 18'200'000);
    sparse(folder(V3_INT8) / "nemo128.onnx", 140'000);
    sparse(folder(V3_INT8) / "vocab.txt", 93'900);
    server->put("/mirror/encoder-model.int8.onnx", whole);
    server->script("/mirror/encoder-model.int8.onnx", c.script);
    auto done = download(V3_INT8);
    // The encoder stays far below its minimum size, so the folder check refuses it in every case.
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Download completed but validation failed: ")) << done.error();
    std::vector<std::optional<std::string>> ranges;
    for (auto& s : server->requests()) ranges.push_back(s.range);
    EXPECT_EQ(ranges, c.ranges);
    // The file has its final name even though validation failed, so the rename comes before the
    // folder check.
    EXPECT_EQ(fs::file_size(folder(V3_INT8) / "encoder-model.int8.onnx"), c.final_size);
    ASSERT_FALSE(reports.empty());
    // 18,433,900 plus 300,000,000 makes 318,433,900 bytes in the first report, before the server's
    // answer is taken into account.
    EXPECT_EQ(reports.front().downloaded_bytes, rest + 300'000'000);  // the partial is credited
    if (c.final_size == 5000) {
      // The old partial no longer counts once the file starts over.
      EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                              [&](const auto& r) { return r.downloaded_bytes == rest + 5000; }));
    }
    EXPECT_EQ(status(V3_INT8), ModelStatus(status::Missing{}));
  }
}

// Appending a body that starts at another byte would corrupt the file without changing its
// expected length, so the answer is refused and the partial stays untouched for a later try.
TEST_F(Download, A206FromTheWrongOffsetKeepsThePartialAndWritesNoModelFile) {
  make(Catalogue::built_in(), options(true));
  const fs::path partial = folder(V3_INT8) / "encoder-model.int8.onnx.partial";
  sparse(partial, 300'000'000);
  // The request asks for byte 300000000 onwards, but the answer says bytes 0-4095/4096.
  server->script("/mirror/encoder-model.int8.onnx", {.status = 206, .body = std::string(4096, 'a'), .range_start = 0});
  auto done = download(V3_INT8);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Download failed for encoder-model.int8.onnx: the server answered from byte 0 instead of byte 300000000");
  EXPECT_EQ(fs::file_size(partial), 300'000'000u);
  EXPECT_FALSE(fs::exists(folder(V3_INT8) / "encoder-model.int8.onnx"));
  EXPECT_EQ(status(V3_INT8), ModelStatus(status::Missing{}));
}

// The large fp32 data file comes from the hub even when a mirror is up, and v2 comes from its own
// hub. The hub steps in when the mirror can't be reached, but a 404 from the mirror is an answer,
// so it ends the download with an error and no second source is tried.
TEST_F(Download, SourcesMirrorFirstHubForTheDataFileAndAfterAFailedSend) {
  struct Case {
    const char* what;
    const char* model;
    QuantizationType quantization;
    std::string mirror;  // "" none, "up" the server, "closed" a dead port
    std::optional<std::string> decoder_404;
    std::string expect_prefix_for_rest;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"fp32 from the mirror", V3_FP32, QuantizationType::FP32, "up", {}, "/mirror", {}},
      {"dead mirror", V3_FP32, QuantizationType::FP32, "closed", {}, "/hub3", {}},
      {"no mirror", V3_INT8, QuantizationType::Int8, "", {}, "/hub3", {}},
      {"v2 from its hub", V2_INT8, QuantizationType::Int8, "up", {}, "/hub2", {}},
      {"mirror 404", V3_FP32, QuantizationType::FP32, "up", "/mirror/decoder_joint-model.onnx", "/mirror",
       "Download failed for decoder_joint-model.onnx with status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp.path() / "parakeet");
    server = std::make_unique<FileServer>();
    auto o = options(c.mirror == "up");
    // Nothing listens on this port, so the connection fails and the attempt leaves no trace in the
    // server's request list.
    if (c.mirror == "closed") o.sources.mirror_v3 = "http://127.0.0.1:" + std::to_string(closed_port()) + "/m";
    // The files are served under all three prefixes, so a download from the wrong source would
    // still succeed; the path check below is what catches it.
    o.sizes = serve_tiny(c.quantization, {"/hub3", "/hub2", "/mirror"});
    make(testing::tiny_catalogue(), o);
    if (c.decoder_404) server->script(*c.decoder_404, {.status = 404, .body = "gone"});
    auto done = download(c.model);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
      EXPECT_EQ(status(c.model), ModelStatus(status::Missing{}));
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(status(c.model), ModelStatus(status::Available{}));
    for (const auto& seen : server->requests()) {
      const bool data = seen.path.ends_with("encoder-model.onnx.data");
      EXPECT_TRUE(seen.path.starts_with(data ? "/hub3/" : c.expect_prefix_for_rest + "/")) << seen.path;
      // The folder was removed at the start of the case, so there is no partial to resume and no
      // reason to send a range.
      EXPECT_FALSE(seen.range) << seen.path;
    }
    EXPECT_FALSE(fs::exists(folder(c.model) / "vocab.txt.partial"));
  }
}

TEST_F(Download, AStallKeepsThePartialAndTheNextDownloadResumesIt) {
  auto o = options(false);
  o.sizes = serve_tiny(QuantizationType::Int8, {"/hub3"});
  make(testing::tiny_catalogue(), o);
  // The server announces the full length, sends ten bytes and then holds the connection open, so
  // the download sees silence and not an early end.
  server->script("/hub3/encoder-model.int8.onnx", {.stall_after = 10});
  auto done = download(V3_INT8);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), DOWNLOAD_TIMEOUT);
  EXPECT_EQ(status(V3_INT8), ModelStatus(status::Missing{}));
  const fs::path partial = folder(V3_INT8) / "encoder-model.int8.onnx.partial";
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_EQ(fs::file_size(partial), 10u);
  EXPECT_FALSE(fs::exists(folder(V3_INT8) / "encoder-model.int8.onnx"));
  // The partial is readable and writable by its owner alone, and the folder is closed to other
  // users.
  EXPECT_EQ(fs::status(partial).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder(V3_INT8)).permissions() & fs::perms::all, fs::perms::owner_all);

  server->unscript("/hub3/encoder-model.int8.onnx");
  ASSERT_TRUE(download(V3_INT8));
  auto again = server->requests_for("/hub3/encoder-model.int8.onnx");
  ASSERT_EQ(again.size(), 2u);
  // The ten bytes kept from the stalled attempt set the offset, so the second request asks for the
  // rest and the finished model passes validation.
  EXPECT_EQ(again[1].range, "bytes=10-");
  EXPECT_EQ(status(V3_INT8), ModelStatus(status::Available{}));
}

// Covers three moments of one model: a second start during a running download is refused, a cancel
// marks the model missing at once, and a start after the cancel is accepted but must not touch the
// partial until the cancelled download has let go of it.
TEST_F(Download, ASecondStartIsRefusedAndACancelledOneHandsOverToTheNext) {
  auto o = options(false);
  // Far longer than the steps below need, so that the first download ends through the cancel and
  // not through its own timeout.
  o.no_data_limit = std::chrono::seconds(30);
  o.report_spacing = std::chrono::milliseconds(0);  // every piece reports: the test sees the ten bytes arrive
  o.sizes = serve_tiny(QuantizationType::Int8, {"/hub3"});
  make(testing::tiny_catalogue(), o);
  const std::string encoder = "/hub3/encoder-model.int8.onnx";
  server->script(encoder, {.stall_after = 10});
  // Spawned, because download() would block here on the stalled transfer.
  auto first = spawn(V3_INT8);
  ASSERT_TRUE(server->wait_for_requests(encoder, 1));
  // The server has sent its ten bytes; the cancel must come after the download took them, or nothing is
  // left to resume.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto took_ten = [&] {
    std::lock_guard lock(mutex);
    return !reports.empty() && reports.back().downloaded_bytes >= 10;
  };
  while (!took_ten() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(took_ten());

  auto refused = download(V3_INT8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string("Download already in progress for model: ") + V3_INT8);

  testing::run(runtime, engine->downloads().cancel_download(V3_INT8));
  EXPECT_EQ(status(V3_INT8), ModelStatus(status::Missing{}));
  // The stall must be lifted before the second start, or its request would stall too. The first
  // connection is not affected, as the server copied the script when that request came in.
  server->unscript(encoder);
  auto second = spawn(V3_INT8);  // waits for the cancelled one to end, then resumes its partial

  auto cancelled = first.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), DOWNLOAD_CANCELLED);
  auto resumed = second.get();
  ASSERT_TRUE(resumed) << resumed.error();
  auto seen = server->requests_for(encoder);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].range, "bytes=10-");
  // The server counts connections the client still holds, so 1 means the first was closed before
  // the second request was sent. Two at once would mean two writers on the same partial.
  EXPECT_EQ(server->max_open(encoder), 1);
  EXPECT_EQ(status(V3_INT8), ModelStatus(status::Available{}));
}

TEST_F(Download, DeleteRefusesWhatIsNotOnDiskAndTakesAGoneFolderAsDeleted) {
  auto o = options(false);
  make(testing::tiny_catalogue(), o);
  auto remove = [&](std::string name) { return testing::run(runtime, engine->downloads().delete_model(name)); };
  EXPECT_EQ(remove("nope").error(), "Parakeet model 'nope' not found");

  // The status is set by hand, so the refusal can be checked without a real download in progress.
  testing::run(runtime, engine->set_model_status(V2_INT8, status::Downloading{40}));
  EXPECT_EQ(remove(V2_INT8).error(),
            std::string("Can only delete corrupted or available Parakeet models. Model '") + V2_INT8 +
                "' has status: Downloading { progress: 40 }");

  // Marked available with no folder on disk: the delete still succeeds and puts the status back to
  // missing.
  testing::run(runtime, engine->set_model_status(V3_INT8, status::Available{}));
  auto gone = remove(V3_INT8);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(*gone, std::string("Successfully deleted Parakeet model '") + V3_INT8 + "'");
  EXPECT_EQ(status(V3_INT8), ModelStatus(status::Missing{}));

  testing::install_model(folder(V3_FP32), QuantizationType::FP32, "alpha");
  // The files were copied in behind the engine's back, so it must scan again before the model
  // counts as available and may be deleted.
  testing::run(runtime, engine->discover_models());
  ASSERT_TRUE(remove(V3_FP32));
  EXPECT_FALSE(fs::exists(folder(V3_FP32)));
}

}  // namespace
}  // namespace corvane::parakeet_engine
