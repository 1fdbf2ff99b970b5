// The import upload route: the refusals before the body (query, provider, extension, budget) over the in-memory
// router with a body that records whether it was read, and the stored file, its limits, its clean-up on every
// refusal and a client hanging up mid-body over a real loopback listener driven by curl. The limits are lowered
// for the tests; the host is a fake that records the submission.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "database/migrations.h"
#include "gateway/server/http_server.h"
#include "gateway/lifecycle/import_lifecycle.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/auth_test_support.h"
#include "gateway/tests/listener_test_support.h"
#include "gateway/upload/import_route.h"
#include "gateway/upload/temp_file.h"

namespace corvane::gateway {
namespace {

namespace fs = std::filesystem;
using testing::GatewayAuthTest;
using util::OrderedJson;

// The tail that the refusals of an extension share, compared word for word, so a change to the
// list of formats or to its order has to be repeated here.
constexpr std::string_view SUPPORTED =
    R"(supported: ["mp4", "m4a", "wav", "mp3", "flac", "ogg", "aac", "mkv", "webm", "wma"])";

// A body that only counts whether anyone read it.
class WatchedBody final : public RequestBody {
 public:
  explicit WatchedBody(std::string bytes) : inner_(std::move(bytes)) {}
  // Neither reader is a coroutine itself, so the flag is set at the call, even if the returned
  // task is never awaited. A route that merely asks for the body is therefore caught too.
  shell::Task<util::Result<std::string>> read_all(std::size_t limit) override {
    read = true;
    return inner_.read_all(limit);
  }
  shell::Task<util::Result<std::string>> read_some() override {
    read = true;
    return inner_.read_some();
  }
  bool read = false;

 private:
  StringBody inner_;
};

// Runs the route with a fake host, a small tracker and a 1024 byte upload limit. With a decoded
// limit of 1200 the largest wav is 600 bytes (factor 2) and the largest mp3 or mp4 is 100 bytes
// (factor 12). Tests use the in-memory upload() unless they need a real connection, for which they
// call serve() first.
class ImportUploadTest : public GatewayAuthTest {
 protected:
  void SetUp() override {
    GatewayAuthTest::SetUp();
    ASSERT_TRUE(database::migrate_and_ensure_schema(pool_));
    imports_ = tmp_.path() / "cache" / "agent-imports";
    // The test and the route share this tracker, so a test can fill it beforehand and read its
    // counts afterwards. The limits are in state_ before build() runs.
    tracker_ = std::make_shared<ImportTempLifecycle>(IMPORT_BUDGET_BYTES, 3, 1200);
    state_.imports_dir = imports_;
    state_.import_lifecycle = tracker_;
    state_.import_upload_limit = 1024;
    build();
    token_ = provision({"write"}).token.raw;
    host().import_answer = std::string("job-1");
  }
  void TearDown() override {
    // A test that called serve() has a task running on the shell's runtime. The message on stop_
    // ends its signal, serve_connections returns and ended_ turns true; waiting for that keeps the
    // base class from taking down what the task still uses. The enabled flag is process-wide, so
    // it is put back for later tests.
    if (serving_) {
      stop_->send(1);
      EXPECT_TRUE(testing::eventually([&] { return ended_->load(); }));
      GATEWAY_ENABLED = false;
    }
    GatewayAuthTest::TearDown();
  }
  testing::FakeHost& host() { return *deps_->fake_host; }

  // Sends the request straight to the router, without a socket, so the peer address that a
  // listener would fill in is set by hand to loopback.
  GatewayResponse upload(const std::string& query, std::shared_ptr<RequestBody> body) {
    GatewayRequest request = make_request(http::verb::post, "/v1/jobs/import?" + query);
    request.body = std::move(body);
    request.head.set(http::field::authorization, "Bearer " + token_);
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000);
    return send(std::move(request));
  }
  GatewayResponse upload(const std::string& query, std::string bytes) {
    return upload(query, std::make_shared<StringBody>(std::move(bytes), 100));
  }
  std::vector<fs::path> stored_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error code the iterator of a missing folder is simply the end, so "no files" also
    // covers an upload refused before the folder was created.
    for (const auto& entry : fs::directory_iterator(imports_, ec)) out.push_back(entry.path());
    return out;
  }

  // The router behind a real loopback listener on the shell's runtime.
  void serve() {
    GATEWAY_ENABLED = true;
    // Port 0 lets the system choose a free port, which is read back below for curl and the raw
    // client; a fixed port could clash with another process.
    auto listener = bind_listener(shell_->runtime().executor(),
                                  tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    ASSERT_TRUE(listener);
    port_ = (*listener)->local_endpoint().port();
    auto served = std::make_shared<const ServedRouter>(*router_);
    // The task captures shared pointers and not the fixture, so it holds on to the listener, the
    // router copy and both stop objects by itself. ended is set after serve_connections returns,
    // which is what TearDown waits for.
    shell_->runtime().spawn_task([listener = *listener, served, stop = stop_, ended = ended_]() -> shell::Task<void> {
      auto signal = [stop]() -> shell::Task<void> { co_await stop->receive(); };
      co_await serve_connections(listener, served, nullptr, signal);
      ended->store(true);
    });
    serving_ = true;
  }
  struct Curled {
    std::string status;
    std::string body;
  };
  // POSTs the file at `path` with curl --data-binary.
  Curled curl(const std::string& query, const fs::path& path) {
    const auto out = tmp_.path() / "reply";
    // The body goes to a file and the status code to standard output, so neither has to be cut out
    // of the other. The time limit turns a server that never answers into a failed comparison, not
    // a hanging test.
    auto run = testing::run_program({"curl", "-s", "--max-time", "30", "-o", out.string(), "-w", "%{http_code}",
                                     "-H", "Authorization: Bearer " + token_, "--data-binary", "@" + path.string(),
                                     fmt::format("http://127.0.0.1:{}/v1/jobs/import?{}", port_, query)});
    return {run.stdout_data, testing::read_text(out)};
  }
  fs::path file_of(std::size_t size) {
    const auto path = tmp_.path() / ("body-" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << std::string(size, 'a');
    return path;
  }

  fs::path imports_;
  std::shared_ptr<ImportTempLifecycle> tracker_;
  std::string token_;
  bool serving_ = false;
  std::uint16_t port_ = 0;
  std::shared_ptr<shell::Channel<int>> stop_ = std::make_shared<shell::Channel<int>>();
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ImportUploadTest, AnUploadIsStoredUnderANewNameOnlyForItsOwnerAndHandedToTheImport) {
  serve();
  // 100 * 12 = 1200 is exactly the decoded limit, so this is also the largest mp4 that the fixture
  // admits.
  const auto body = file_of(100);  // an mp4's decoded estimate is 12 times its size
  std::optional<fs::path> seen;
  host().on_import = [&](const testing::FakeHost::ImportCall& call) { seen = call.source; };
  auto reply = curl("filename=Clip.MP4", body);
  ASSERT_EQ(reply.status, "202") << reply.body;
  EXPECT_EQ(reply.body, R"({"job_id":"job-1"})");
  auto files = stored_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".mp4");
  // A stem of 36 characters cannot be the client's "Clip": the name on disk is new, the extension
  // is lower-cased and the title alone keeps the name as sent.
  EXPECT_EQ(files[0].stem().string().size(), 36u);
  EXPECT_EQ(seen, files[0]);
  EXPECT_EQ(testing::read_text(files[0]), std::string(100, 'a'));
  EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(imports_).permissions(), fs::perms::owner_all);
  auto calls = host().import_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title, "Clip.MP4");
  // The slot stays taken after the 202, because the import is committed to job-1 and nothing here
  // ends that job.
  EXPECT_EQ(tracker_->live_import_count(), 1u);
  EXPECT_EQ(host().tracked_as("agent_job_created"),
            (std::vector<std::map<std::string, std::string>>{{{"origin", "agent"}, {"kind", "import"}}}));

  // One byte over the limit leaves nothing behind.
  auto large = curl("filename=big.wav", file_of(1025));
  EXPECT_EQ(large.status, "413");
  // A wav of 1025 bytes would also fail the decoded check, as 1025 * 2 = 2050 is over 1200, and
  // that refusal is a 413 too. The text shows that the byte limit stopped it first.
  EXPECT_NE(large.body.find("upload exceeds the 1024 byte limit"), std::string::npos) << large.body;
  EXPECT_EQ(stored_files().size(), 1u);
  EXPECT_EQ(tracker_->live_import_count(), 1u);
}

TEST_F(ImportUploadTest, AClientHangingUpMidBodyLeavesNoFileAndNoReservation) {
  serve();
  {
    testing::Client client(port_);
    ASSERT_TRUE(client.connected());
    // Announces 1000 bytes but sends 300, so the server is left waiting for the other 700.
    ASSERT_TRUE(client.send("POST /v1/jobs/import?filename=a.wav HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            token_ + "\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'a')));
    // Waiting for the file proves that the upload has begun. Closing the client earlier could end
    // the request before anything was stored, and the clean-up would go untested. The client
    // closes when this block ends.
    ASSERT_TRUE(testing::eventually([&] { return stored_files().size() == 1; }));
  }
  EXPECT_TRUE(testing::eventually([&] { return stored_files().empty() && tracker_->live_import_count() == 0; }));
  EXPECT_TRUE(host().import_calls().empty());
}

TEST_F(ImportUploadTest, RefusalsBeforeTheBodyLeaveItUnread) {
  struct Case {
    std::string query;
    http::status status;
    std::string message;
  };
  // A name without a dot is quoted whole in the message, with its quotation mark escaped. Provider
  // names are case-sensitive, and an empty provider is refused, not treated as absent. A bad
  // extension or a missing filename answers 400, an unknown provider 422.
  const Case cases[] = {
      {"filename=notes.txt", http::status::bad_request,
       std::string(R"(unsupported audio extension "txt"; )") + std::string(SUPPORTED)},
      {"filename=take.", http::status::bad_request, std::string(R"(unsupported audio extension ""; )") + std::string(SUPPORTED)},
      {"filename=a%22b", http::status::bad_request,
       std::string(R"(unsupported audio extension "a\"b"; )") + std::string(SUPPORTED)},
      {"filename=x.wav&provider=OpenAI", http::status::unprocessable_entity,
       "unknown transcription provider 'OpenAI'; expected one of: localWhisper, parakeet, groq, openai, "
       "openai-compatible"},
      {"filename=x.wav&provider=", http::status::unprocessable_entity,
       "unknown transcription provider ''; expected one of: localWhisper, parakeet, groq, openai, openai-compatible"},
      {"title=x", http::status::bad_request, "Failed to deserialize query string: missing field `filename`"},
  };
  for (const auto& c : cases) {
    auto body = std::make_shared<WatchedBody>("abc");
    auto response = upload(c.query, body);
    EXPECT_EQ(response.message.result(), c.status) << c.query << " " << response.message.body();
    EXPECT_EQ(error_message(response), c.message) << c.query;
    EXPECT_FALSE(body->read) << c.query;
  }

  // Three live uploads fill the budget.
  std::vector<ImportReservation> held;
  // Three is the live count given to the fixture's tracker. The tickets must outlive the request
  // below, since dropping one would free a slot.
  for (int i = 0; i < 3; ++i) {
    auto reserved = tracker_->reserve("wav", 1);
    ASSERT_TRUE(reserved);
    held.push_back(std::move(*reserved));
  }
  auto body = std::make_shared<WatchedBody>("abc");
  auto full = upload("filename=x.wav", body);
  EXPECT_EQ(full.message.result(), http::status::too_many_requests);
  EXPECT_EQ(error_code(full), "import_budget_full");
  EXPECT_EQ(full.message[http::field::retry_after], "5");
  EXPECT_FALSE(body->read);
  EXPECT_TRUE(stored_files().empty());
  EXPECT_TRUE(host().import_calls().empty());
}

// Sends uploads that get past the first checks and fail later, each at a further stage: empty
// body, decoded estimate, host, saved settings. The totals at the end cover all four, so one
// leaked file or slot fails the test.
TEST_F(ImportUploadTest, StoredFilesAreCheckedAndDeletedOnEveryLaterRefusal) {
  auto empty = upload("filename=x.wav", std::string());
  EXPECT_EQ(empty.message.result(), http::status::bad_request);
  EXPECT_EQ(error_message(empty), "request body was empty");

  // One byte more than fits: 101 * 12 = 1212 against 1200. The 600 byte wav files below give
  // exactly 1200 and so reach the later stages.
  auto mp3 = upload("filename=x.mp3", std::string(101, 'a'));
  EXPECT_EQ(mp3.message.result(), http::status::payload_too_large);
  EXPECT_EQ(error_message(mp3), "estimated decoded size 1212 bytes exceeds the 1200 byte in-memory limit");

  // The host refuses while a recording is saved: the file goes, the slot is free again.
  host().import_answer = std::unexpected(GatewayError::conflict_coded(
      "recording_stopping", "Cannot start audio import while a recording is finishing saving."));
  bool existed = false;
  // The file has to be looked at during the call, because it is deleted once the refusal comes
  // back.
  host().on_import = [&](const testing::FakeHost::ImportCall& call) { existed = fs::exists(call.source); };
  auto stopping = upload("filename=x.wav", std::string(600, 'a'));
  EXPECT_EQ(stopping.message.result(), http::status::conflict);
  EXPECT_EQ(error_code(stopping), "recording_stopping");
  EXPECT_TRUE(existed);

  // The query names neither provider nor model, so the route has to read the saved choice, and
  // that read now fails. The host is not asked: its call count stays at the one from the step
  // before.
  exec("DROP TABLE transcript_settings");
  auto unreadable = upload("filename=x.wav", std::string(600, 'a'));
  EXPECT_EQ(unreadable.message.result(), http::status::internal_server_error);
  EXPECT_EQ(host().tracked_as("import_config_read_error"),
            (std::vector<std::map<std::string, std::string>>{{{"retried", "true"}}}));
  EXPECT_EQ(host().import_calls().size(), 1u);

  EXPECT_TRUE(stored_files().empty());
  EXPECT_EQ(tracker_->live_import_count(), 0u);
  EXPECT_EQ(tracker_->in_flight_bytes(), 0u);
}

TEST_F(ImportUploadTest, TitleAndTranscriptionChoices) {
  exec("INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'groq', 'whisper-large-v3')");
  std::string wide;
  // Each character takes two bytes, so the cut at 200 keeps 100 of the 150. A limit counted in
  // characters would have left this title whole.
  for (int i = 0; i < 150; ++i) wide += "\xC3\xA9";  // 300 bytes
  struct Case {
    std::string query;
    std::string title;
    std::optional<std::string> provider, model;
  };
  // The saved row is used when the query names neither provider nor model. Naming one of them sets
  // the whole row aside and leaves the other empty, so a saved model is never paired with a
  // requested provider. The accepted uploads stay live and the tracker admits three, so a fourth
  // case would be refused.
  const Case cases[] = {
      {"filename=a.wav&title=" + wide, wide.substr(0, 200), "groq", "whisper-large-v3"},
      {"filename=Clip.MP4&model=tiny", "Clip.MP4", std::nullopt, "tiny"},
      {"filename=a.wav&provider=openai&language=de", "a.wav", "openai", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(upload(c.query, std::string(100, 'a')).message.result(), http::status::accepted) << c.query;
    const auto call = host().import_calls().back();
    EXPECT_EQ(call.title, c.title) << c.query;
    EXPECT_EQ(call.provider, c.provider) << c.query;
    EXPECT_EQ(call.model, c.model) << c.query;
  }
  EXPECT_EQ(host().import_calls().back().language, "de");
  // The first of these events belongs to the first upload, the one that took its provider from the
  // saved row.
  EXPECT_EQ(host().tracked_as("import_model_resolved").front(), (std::map<std::string, std::string>{{"provider", "groq"}}));
}

// The result is lower-cased, which the tracker needs because it compares extensions byte for byte.
// A leading dot alone is no extension, so ".wav" is refused, and a dot in a directory name does
// not count for "notes".
TEST(ImportExtension, TheLastDotOfTheLastComponentDecides) {
  const std::pair<std::string, std::string> accepted[] = {{"clip.MP3", "mp3"}, {"a.b.wav", "wav"}, {"../x.wav", "wav"}};
  for (const auto& [name, extension] : accepted) EXPECT_EQ(validated_extension(name), extension) << name;
  for (const std::string name : {"notes", ".wav", "dir.wav/notes", "x.wav2"}) {
    EXPECT_FALSE(validated_extension(name)) << name;
  }
}

}  // namespace
}  // namespace corvane::gateway
