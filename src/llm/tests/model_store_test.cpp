/*
 * Checks how ModelManager scans, deletes and downloads model files, using a temporary folder on
 * disk and an HTTP stub in place of the real hosts. Most tests follow one path: they put a model
 * file or a `.partial` file in the folder, call the store, then compare the result, the bytes on
 * disk, the requests the stub saw and the status. The model file and its partial are the shared
 * state: what one download leaves behind decides how the next one starts. Tests with several steps
 * therefore remove or overwrite these files in between, and the order of their steps matters.
 */
#include "llm/model_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "util/testing/http_stub.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::testing::HttpStub;
using util::testing::read_file;
using util::testing::StubReply;
using util::testing::StubRequest;
using util::testing::write_file;

constexpr const char* kModel = "qwen3.5:2b";
constexpr const char* kFile = "Qwen3.5-2B-Q4_K_M.gguf";

// A sparse file of `bytes` bytes.
void sized_file(const fs::path& path, std::uint64_t bytes) {
  // resize_file does not create a missing file, so an empty one is written first. The length is
  // then set without writing data, which is what makes files of over a gigabyte affordable here.
  write_file(path, "");
  fs::resize_file(path, bytes);
}

// A GGUF-looking body of n bytes.
std::string gguf_body(std::size_t n) {
  // The text depends only on the position, so gguf_body(600) equals the first 600 bytes of
  // gguf_body(1000), and a piece that is lost or appended twice shows up in a plain comparison.
  // Byte 4 is 'e', byte 25 is 'z' and byte 26 is 'a' again. For n below 4 the final substr cuts
  // the signature itself.
  std::string body = "GGUF";
  for (std::size_t i = 4; i < n; ++i) body.push_back(static_cast<char>('a' + i % 26));
  return body.substr(0, n);
}

// A reply to "Range: bytes=E-" over `whole`: 206 with the rest and its Content-Range, 200 without a range.
StubReply ranged(const StubRequest& req, const std::string& whole) {
  auto range = req.header("range");
  if (!range) return StubReply{200, whole, "application/octet-stream"};
  // substr(6) drops "bytes=" and stoull stops at the dash, so "bytes=1000-" gives 1000. A start
  // beyond the end of `whole` would make the substr below throw; a start equal to its size gives
  // an empty body.
  const std::size_t from = std::stoull(range->substr(6));
  StubReply reply{206, whole.substr(from), "application/octet-stream"};
  // The last position in a Content-Range is inclusive, hence size minus one: from byte 1000 of
  // 3000 the header reads "bytes 1000-2999/3000".
  reply.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(whole.size() - 1) + "/" +
                                         std::to_string(whole.size())}};
  return reply;
}

// Each test gets its own empty folder, but the stores made within one test share it. A second
// make() therefore sees the files that the first store left, which the multi-step tests rely on.
class ModelStoreTest : public ::testing::Test {
 protected:
  // Builds a store on the test's folder and initialises it before handing it out. The sleep does
  // nothing, so pauses the store asks for cost no time, and the short no-data timeout lets a
  // stalled transfer fail within the test. A test that needs a transfer to stay open passes a
  // longer timeout.
  std::shared_ptr<ModelManager> make(DownloadSourceTable sources = {},
                                     std::chrono::milliseconds no_data_timeout = 400ms) {
    DownloadOptions options;
    options.sources = std::move(sources);
    options.no_data_timeout = no_data_timeout;
    options.sleep = [](std::chrono::milliseconds) {};
    auto made = ModelManager::new_with_models_dir(dir_, std::move(options));
    EXPECT_TRUE(made) << made.error();
    EXPECT_TRUE((*made)->init());
    return *made;
  }
  // Only kModel gets an entry, with the primary address first. An empty fallback stays an empty
  // string rather than becoming the bare stub address, so the model then has a single source and a
  // failure cannot be hidden by a second request.
  DownloadSourceTable sources(const HttpStub& stub, std::string fallback = "/fallback/m.gguf") {
    return {{kModel, {stub.base_url() + "/primary/m.gguf", fallback.empty() ? "" : stub.base_url() + fallback}}};
  }
  ModelStatus status_of(ModelManager& store) { return store.get_model_info(kModel)->status; }
  fs::path model_path() const { return dir_ / kFile; }
  fs::path partial_path() const { return dir_ / (std::string(kFile) + ".partial"); }

  // tmp_ has to stay declared before dir_: members are initialised in declaration order, and dir_
  // is built from tmp_.path().
  util::testing::TempDir tmp_{"cz-llm-store"};
  fs::path dir_ = tmp_.path() / "models" / "summary";
};

TEST_F(ModelStoreTest, ScanJudgesSizesWithinTheToleranceAndKeepsCatalogueOrder) {
  auto store = make();
  EXPECT_EQ(store->list_models().size(), 4u);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask leaves only the permission bits. The fixture never creates this folder itself, so
  // both its existence and the owner-only mode come from the store.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct Case {
    std::uint64_t bytes;
    const char* status;
  };
  // The catalogue size of this model is 1270 MB, and the accepted range is ten percent either way:
  // 1143 to 1397. Sizes are compared in whole units, rounded down. 1397 * MIB + 1048575 is one
  // byte short of 1398 and still counts as 1397, while 1143 * MIB - 1 counts as 1142 and is
  // corrupted. A file that is too large reports the same expected_min_size as one that is too
  // small.
  const Case cases[] = {
      {1143 * MIB, R"({"type":"available"})"},
      {1397 * MIB + 1048575, R"({"type":"available"})"},
      {1143 * MIB - 1, R"({"type":"corrupted","file_size":1142,"expected_min_size":1143})"},
      {1398 * MIB, R"({"type":"corrupted","file_size":1398,"expected_min_size":1143})"},
  };
  for (const auto& c : cases) {
    sized_file(model_path(), c.bytes);
    // The scan has to follow the resize, so that the status read next belongs to the size just set
    // and not to the previous case.
    store->scan_models();
    EXPECT_EQ(to_json(status_of(*store)).dump(), c.status) << c.bytes;
  }
  const auto listed = store->list_models();
  ASSERT_EQ(listed.size(), 4u);
  const char* order[] = {"qwen3.5:2b", "qwen3.5:4b", "gemma3:4b", "gemma3:1b"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(listed[i].name, order[i]);
  // The whole text is compared, so the names and order of the keys are fixed here along with the
  // values. A model that is not downloaded still reports the path where its file would go.
  EXPECT_EQ(to_json(listed[1]).dump(),
            R"x({"name":"qwen3.5:4b","display_name":"Qwen 3.5 4B (High Quality)","status":{"type":"not_downloaded"},)x"
            R"("path":")" + (dir_ / "Qwen3.5-4B-Q4_K_M.gguf").string() +
                R"(","size_mb":2614,"context_size":32768,"description":"High-quality Qwen 3.5 model for built-in )"
                R"(summaries. Best local Qwen option in the current lineup.","provider_name":"Qwen",)"
                R"("gguf_file":"Qwen3.5-4B-Q4_K_M.gguf"})");
}

TEST_F(ModelStoreTest, DeleteRemovesFileAndPartialAndAMissingFileIsNoError) {
  auto store = make();
  // Nothing has been downloaded yet, so this deletes a file that does not exist. That counts as
  // success, whereas the unknown name at the end of the test is an error.
  EXPECT_TRUE(store->delete_model(kModel));
  EXPECT_EQ(status_of(*store).kind, ModelStatus::Kind::NotDownloaded);
  // 1200 lies inside the accepted 1143 to 1397, so the scan takes the sparse file for a ready
  // model although it has no GGUF signature: a scan goes by size.
  sized_file(model_path(), 1200 * MIB);
  write_file(partial_path(), "GGUF");
  store->scan_models();
  EXPECT_TRUE(store->is_model_ready(kModel, false));
  EXPECT_TRUE(store->delete_model(kModel));
  EXPECT_FALSE(fs::exists(model_path()));
  EXPECT_FALSE(fs::exists(partial_path()));
  EXPECT_FALSE(store->is_model_ready(kModel, false));
  EXPECT_EQ(store->delete_model("llama3").error(), "Unknown model: llama3");
}

TEST_F(ModelStoreTest, ResumedRangeIsAppendedAndCountedAndTheFileAppearsOnlyWhenWhole) {
  const std::string whole = gguf_body(3000);
  HttpStub stub([&](const StubRequest& req) { return ranged(req, whole); });
  auto store = make(sources(stub));
  write_file(partial_path(), whole.substr(0, 1000));
  std::vector<DownloadProgress> reports;
  auto done = store->download_model_detailed(kModel, [&](DownloadProgress p) { reports.push_back(p); });
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(stub.requests()[0].header("range"), "bytes=1000-");
  EXPECT_EQ(read_file(model_path()), whole);
  EXPECT_FALSE(fs::exists(partial_path()));
  ASSERT_GE(reports.size(), 2u);
  // The first report already contains the 1000 bytes found on disk, and its total is the full
  // 3000, not the 2000 still to come. Progress is 1000 * 100 / 3000, cut to 33.
  EXPECT_EQ(reports.front().downloaded_bytes, 1000u);
  EXPECT_EQ(reports.front().total_bytes, 3000u);
  EXPECT_EQ(reports.front().progress, 33);
  EXPECT_EQ(reports.back().downloaded_bytes, 3000u);
  EXPECT_EQ(reports.back().progress, 100);
  // 3000 bytes are far below the 1143 MB a scan asks for, yet the download ends as available,
  // because it reached the total the server had named. Running scan_models() at this point would
  // judge the file by the catalogue size instead.
  EXPECT_EQ(status_of(*store).kind, ModelStatus::Kind::Available);
  struct stat st {};
  ASSERT_EQ(::stat(model_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ModelStoreTest, ResumeAnswersThatDoNotContinueThePartial) {
  const std::string whole = gguf_body(2000);
  // 200 to a range: the file starts over, with a warning.
  {
    HttpStub stub([&](const StubRequest&) { return StubReply{200, whole, "application/octet-stream"}; });
    auto store = make(sources(stub));
    // These eight bytes are no prefix of `whole`. If the body of the 200 were appended to them,
    // the comparison of the finished file below would fail.
    write_file(partial_path(), "junkjunk");
    util::testing::LogCapture logs;
    ASSERT_TRUE(store->download_model_detailed(kModel, {}));
    EXPECT_EQ(logs.count_containing("Server doesn't support resume, starting fresh download"), 1u);
    EXPECT_EQ(read_file(model_path()), whole);
  }
  // A 206 that starts elsewhere is never appended: the next source is tried.
  {
    // Both blocks use the same folder. The model finished in the first block has to go, or the
    // store would deal with that file before it looked at the partial.
    fs::remove(model_path());
    write_file(partial_path(), whole.substr(0, 500));
    HttpStub stub([&](const StubRequest& req) {
      if (req.target.starts_with("/primary")) {
        // The partial ends at byte 500 but this answer starts at 100. Appending it would repeat
        // bytes 100 to 499 and give a file of 2400 bytes instead of 2000.
        StubReply reply{206, whole.substr(100), "application/octet-stream"};
        reply.headers = {{"Content-Range", "bytes 100-1999/2000"}};
        return reply;
      }
      return ranged(req, whole);
    });
    auto store = make(sources(stub));
    util::testing::LogCapture logs;
    auto done = store->download_model_detailed(kModel, {});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(stub.request_count(), 2u);
    EXPECT_EQ(logs.count_containing("primary source (127.0.0.1) answered a range from byte 100 instead of byte 500"),
              1u);
    EXPECT_EQ(read_file(model_path()), whole);
  }
}

// Answers without a Content-Length (chunked): a resumed 206 completes on the total its Content-Range names; a
// whole body of a size outside the model's bounds is never renamed into place.
TEST_F(ModelStoreTest, AnswersWithoutALengthCompleteOnTheRangesTotalAndAreBoundedBeforeTheRename) {
  const std::string whole = gguf_body(3000);
  {
    HttpStub stub([&](const StubRequest& req) {
      StubReply reply = ranged(req, whole);
      // The pieces cover the 2000 bytes after the partial, split 700 and 1300. With no length
      // announced, the 3000 in the first report can only come from the Content-Range.
      reply.pieces = std::vector<std::string>{reply.body.substr(0, 700), reply.body.substr(700)};
      return reply;
    });
    auto store = make(sources(stub, ""));
    write_file(partial_path(), whole.substr(0, 1000));
    std::vector<DownloadProgress> reports;
    auto done = store->download_model_detailed(kModel, [&](DownloadProgress p) { reports.push_back(p); });
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(model_path()), whole);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().total_bytes, 3000u);
  }
  {
    fs::remove(model_path());
    // A plain 200 without a length names no total at all, so there is nothing to compare the byte
    // count with and the catalogue bounds decide. 3000 bytes round down to 0 MB, which is refused.
    // The partial is removed too, so a later attempt does not resume from a refused body.
    HttpStub stub([&](const StubRequest&) {
      StubReply reply{200, "", "application/octet-stream"};
      reply.pieces = std::vector<std::string>{whole.substr(0, 1500), whole.substr(1500)};
      return reply;
    });
    auto store = make(sources(stub, ""));
    auto done = store->download_model_detailed(kModel, {});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("File validation failed: the download has 0 MB")) << done.error();
    EXPECT_FALSE(fs::exists(model_path()));
    EXPECT_FALSE(fs::exists(partial_path()));
    EXPECT_NE(status_of(*store).kind, ModelStatus::Kind::Available);
  }
}

TEST_F(ModelStoreTest, SourcesAreTriedInOrderAndOnlyTheLastFailureIsNamed) {
  const std::string whole = gguf_body(100);
  // The stub captures this by reference, so changing it below changes the answers of the server
  // that is already running.
  bool fallback_ok = true;
  HttpStub stub([&](const StubRequest& req) {
    if (req.target.starts_with("/fallback") && fallback_ok) return StubReply{200, whole, "application/octet-stream"};
    return StubReply{404, "missing", "text/plain"};
  });
  auto store = make(sources(stub));
  ASSERT_TRUE(store->download_model_detailed(kModel, {}));
  EXPECT_EQ(stub.request_count(), 2u);
  EXPECT_EQ(read_file(model_path()), whole);

  // Without this the 100-byte file would be found first and taken over as a partial to resume.
  fs::remove(model_path());
  fallback_ok = false;
  EXPECT_EQ(store->download_model_detailed(kModel, {}).error(),
            "Failed to download from all sources: fallback source (127.0.0.1) returned status 404 Not Found");
  EXPECT_FALSE(store->is_downloading(kModel));
  EXPECT_EQ(status_of(*store).kind, ModelStatus::Kind::NotDownloaded);

  // A source made only of blanks counts as missing, like an empty one. The store reports that
  // before downloading, and the model must not stay marked as downloading afterwards.
  auto without = make({{kModel, {"  ", ""}}});
  EXPECT_EQ(without->download_model_detailed(kModel, {}).error(),
            "Model 'qwen3.5:2b' does not have a download source configured yet");
  EXPECT_FALSE(without->is_downloading(kModel));
  EXPECT_EQ(without->download_model_detailed("llama3", {}).error(), "Unknown model: llama3");
}

TEST_F(ModelStoreTest, BodiesThatAreNotAWholeModelNeverBecomeTheModel) {
  // An HTML page with 200: the signature check fails and nothing is left.
  {
    HttpStub stub([](const StubRequest&) { return StubReply{200, "<!DOCTYPE html><p>Not here</p>", "text/html"}; });
    auto store = make(sources(stub, ""));
    // The four numbers are the character codes of "<!DO", the start of the page. The body arrived
    // complete, so only the signature tells it from a model; keeping it as a partial would make
    // the next attempt append to HTML.
    EXPECT_EQ(store->download_model_detailed(kModel, {}).error(),
              "File validation failed: Invalid model file: magic number [60, 33, 68, 79] doesn't match GGUF/GGML");
    EXPECT_FALSE(fs::exists(model_path()));
    EXPECT_FALSE(fs::exists(partial_path()));
  }
  // A body shorter than announced: failed, the partial kept for a resume, never available.
  {
    StubReply short_reply{200, gguf_body(600), "application/octet-stream"};
    // The body stops 400 bytes before the announced length. Those 600 bytes are still a correct
    // beginning, so unlike the HTML page they stay on disk.
    short_reply.announced_length = 1000;
    HttpStub stub([&](const StubRequest&) { return short_reply; });
    auto store = make(sources(stub, ""));
    auto done = store->download_model_detailed(kModel, {});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Stream interrupted - Network unstable")) << done.error();
    EXPECT_FALSE(fs::exists(model_path()));
    EXPECT_EQ(read_file(partial_path()), gguf_body(600));
    EXPECT_FALSE(store->is_model_ready(kModel, true));
  }
}

TEST_F(ModelStoreTest, AStallTimesOutAndTheNextDownloadResumes) {
  const std::string whole = gguf_body(4000);
  bool stall = true;
  HttpStub stub([&](const StubRequest& req) {
    if (!stall) return ranged(req, whole);
    StubReply reply{200, whole.substr(0, 1500), "application/octet-stream"};
    reply.announced_length = whole.size();
    reply.stall_after = 0;
    return reply;
  });
  auto store = make(sources(stub, ""));
  // The 400 ms no-data timeout from make() ends this attempt. The 1500 bytes that came before the
  // stall must have been written to the partial, since the next request starts from its length.
  EXPECT_EQ(store->download_model_detailed(kModel, {}).error(), std::string(DOWNLOAD_TIMEOUT));
  EXPECT_EQ(read_file(partial_path()), whole.substr(0, 1500));
  stall = false;
  ASSERT_TRUE(store->download_model_detailed(kModel, {}));
  EXPECT_EQ(stub.requests().back().header("range"), "bytes=1500-");
  EXPECT_EQ(read_file(model_path()), whole);
}

// The stub sends 40 of 100 bytes and then stalls. With a no-data timeout of 60 s the transfer
// stays open until the cancel, which leaves time to look at the store from this thread.
TEST_F(ModelStoreTest, RunningDownloadKeepsItsStatusRefusesASecondAndStopsOnCancel) {
  StubReply reply{200, gguf_body(40), "application/octet-stream"};
  reply.announced_length = 100;
  reply.stall_after = 0;
  HttpStub stub([&](const StubRequest&) { return reply; });
  auto store = make(sources(stub, ""), 60s);
  util::Status first;
  std::thread running([&] { first = store->download_model_detailed(kModel, {}); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  // 40 of 100 bytes gives 40 percent, so reaching this status means the body has arrived and the
  // stall has begun. The deadline keeps a broken download from hanging the test here; the checks
  // below then fail instead.
  while (status_of(*store) != ModelStatus::downloading(40) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  // There is no model file in the folder yet, only the partial. A scan that judged by the folder
  // alone would overwrite the running status with not_downloaded.
  store->scan_models();
  EXPECT_EQ(to_json(status_of(*store)).dump(), R"({"type":"downloading","progress":40})");
  EXPECT_EQ(store->download_model_detailed(kModel, {}).error(), "Download already in progress");
  // A cancel of another model does not touch this one, and is not lost by this one's start.
  store->cancel_download("gemma3:1b");
  EXPECT_TRUE(store->is_downloading(kModel));
  store->cancel_download(kModel);
  // `first` is written by the other thread and may be read only after the join. The join returns
  // because the cancel ends the stalled transfer.
  running.join();
  EXPECT_EQ(first.error(), std::string(DOWNLOAD_CANCELLED));
  EXPECT_EQ(read_file(partial_path()), gguf_body(40));
  EXPECT_FALSE(store->is_downloading(kModel));
  EXPECT_EQ(status_of(*store).kind, ModelStatus::Kind::NotDownloaded);
}

TEST_F(ModelStoreTest, ExistingFilesDecideBeforeAnyRequest) {
  HttpStub stub([](const StubRequest& req) { return ranged(req, gguf_body(64)); });
  auto store = make(sources(stub, ""));
  // Sound: no request, one report at 100.
  sized_file(model_path(), 1270 * MIB);
  std::vector<DownloadProgress> reports;
  ASSERT_TRUE(store->download_model_detailed(kModel, [&](DownloadProgress p) { reports.push_back(p); }));
  EXPECT_EQ(stub.request_count(), 0u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].progress, 100);
  EXPECT_EQ(reports[0].downloaded_bytes, 1270 * MIB);
  EXPECT_TRUE(store->is_model_ready(kModel, false));
  // Incomplete: taken over as the partial and resumed from its length.
  write_file(model_path(), gguf_body(64).substr(0, 20));
  // No scan runs after the file shrank to 20 bytes, so the download has to look at the file on
  // disk itself rather than trust the ready state it reported just before.
  ASSERT_TRUE(store->download_model_detailed(kModel, {}));
  EXPECT_EQ(stub.requests().back().header("range"), "bytes=20-");
  EXPECT_EQ(read_file(model_path()), gguf_body(64));
  // A partial already as long as the file (its rename never happened): the refused range starts it over.
  fs::remove(model_path());
  write_file(partial_path(), gguf_body(64));
  // ranged() never refuses a range: for 64 of 64 bytes it would send an empty 206. This stub
  // answers 416 instead, so two requests are expected, one with the range and one without.
  HttpStub strict([](const StubRequest& req) {
    if (req.header("range")) return StubReply{416, "", "text/plain"};
    return StubReply{200, gguf_body(64), "application/octet-stream"};
  });
  auto strict_store = make(sources(strict, ""));
  ASSERT_TRUE(strict_store->download_model_detailed(kModel, {}));
  EXPECT_EQ(strict.request_count(), 2u);
  EXPECT_EQ(read_file(model_path()), gguf_body(64));
  // Too large: deleted and fetched whole.
  sized_file(model_path(), 1398 * MIB);
  ASSERT_TRUE(store->download_model_detailed(kModel, {}));
  // No range header means that nothing of the oversized file was reused as a partial.
  EXPECT_FALSE(stub.requests().back().header("range"));
  EXPECT_EQ(read_file(model_path()), gguf_body(64));
}

TEST(ModelDownloadHelpers, LabelsAndSignatures) {
  EXPECT_EQ(format_download_source_label("https://huggingface.co/a/b", false), "primary source (huggingface.co)");
  EXPECT_EQ(format_download_source_label("not a url", true), "fallback source (unknown-host)");
  util::testing::TempDir tmp("cz-llm-gguf");
  // These are the four signatures the check accepts. The bytes after them are not examined for
  // structure, as "rest" shows.
  for (const char* magic : {"GGUF", "ggml", "ggjt", "ggla"}) {
    write_file(tmp.path() / "f", std::string(magic) + "rest");
    EXPECT_TRUE(validate_gguf_file(tmp.path() / "f")) << magic;
  }
  // Two bytes cannot hold a four-byte signature, even though they begin like one. A short file and
  // a missing one both come back as a failed result, not as an exception.
  write_file(tmp.path() / "f", "GG");
  EXPECT_FALSE(validate_gguf_file(tmp.path() / "f"));
  EXPECT_FALSE(validate_gguf_file(tmp.path() / "missing"));
}

TEST(ModelStoreFolder, WithoutAFolderTheStoreUsesTheConfigFallback) {
  // The isolated home has to exist before the store is made, because without a folder the store
  // settles on one under the config directory. It does so at creation; init() is not called here.
  util::testing::TempDir tmp("cz-llm-fallback", util::testing::TempDir::Home::Isolate);
  auto store = ModelManager::new_with_models_dir(std::nullopt);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->models_dir(), tmp.config_home() / "Corvane" / "models" / "summary");
}

}  // namespace
}  // namespace corvane::llm
