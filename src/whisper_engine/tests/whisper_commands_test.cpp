/*
 * Runs the model commands through a headless shell, as the page would invoke them, and checks
 * answers, events and the files left on disk. The fixture registers the commands, roots the app
 * data in a temporary folder and resets the command state around each test, because that state is
 * shared by the process. A test that needs an engine calls init, which installs the hooks, sets
 * the models folder and then creates it. Downloads go to loopback stubs that script complete,
 * short, stalled, refused and redirected replies.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/language_preference.h"
#include "shell/headless/headless_shell.h"
#include "util/process.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/tests/engine_test_support.h"
#include "whisper_engine/tests/stream_stub.h"

namespace corvane::whisper_engine {
namespace {

namespace fs = std::filesystem;
using testing::StreamReply;
using testing::StreamRequest;
using testing::StreamStub;
using util::OrderedJson;

// Exactly 27 MiB, so pieces of 1 MiB come out as 27 equal parts.
constexpr std::uint64_t TINY_Q5_1_MIN = 28'311'552;

// "lmgg" and zeros up to the size, cut into pieces of `piece` bytes.
std::vector<std::string> model_pieces(std::uint64_t size, std::size_t piece) {
  // The size must be at least 4, or writing the four-byte magic would make the body longer than
  // asked.
  std::string body(size, '\0');
  body.replace(0, 4, "lmgg");
  std::vector<std::string> out;
  // The last piece may be shorter, since substr stops at the end. A piece size of 0 would never
  // advance.
  for (std::size_t at = 0; at < body.size(); at += piece) out.push_back(body.substr(at, piece));
  return out;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// shows that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Searches subfolders too, so leftovers under custom are found. With the error code a missing
// folder gives an empty list and no exception.
std::vector<fs::path> part_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (e.path().extension() == ".part") out.push_back(e.path());
  }
  return out;
}

// Members are destroyed in reverse order: the shell goes first, then the command table, and the
// temporary folder last.
class WhisperCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::reset_for_tests();
    table_ = std::make_shared<shell::CommandTable>();
    // A failed assertion here ends SetUp, and GoogleTest then skips the test body.
    for (auto& e : commands::whisper_commands()) ASSERT_TRUE(table_->add(std::move(e)));
    for (auto& e : commands::custom_model_commands()) ASSERT_TRUE(table_->add(std::move(e)));
    shell::ShellHooks hooks;
    // The path is copied into the hook, which therefore does not depend on the fixture object.
    hooks.app_data_dir = [dir = app_data()] { return util::Result<fs::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table_).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }
  // Runs even after SetUp stopped at a failed assertion, when shell_ may still be null, hence the
  // check.
  void TearDown() override {
    // Every download event a test made carries the payload the page reads.
    if (shell_) EXPECT_EVENTS_MATCH_SCHEMAS(shell_->events());
    commands::reset_for_tests();
  }

  fs::path app_data() const { return tmp_.path() / "app"; }
  fs::path models() const { return app_data() / "models"; }

  // Sets the folder and creates the engine with these hooks.
  void init(commands::CommandHooks hooks = {}) {
    // The hooks go in first because whisper_init builds the engine from them. A failed assertion
    // in this helper returns from the helper alone; the calling test carries on.
    commands::set_command_hooks(std::move(hooks));
    ASSERT_TRUE(commands::set_models_directory(*shell_));
    auto answer = shell_->invoke("whisper_init");
    ASSERT_TRUE(answer) << answer.error().dump();
  }
  // The default of 60 seconds keeps the no-data limit out of the way in tests that end a stall by
  // cancelling. Tests about the limit itself pass a short one.
  commands::CommandHooks hub_hooks(const StreamStub& stub, std::chrono::milliseconds no_data = std::chrono::seconds(60)) {
    commands::CommandHooks hooks;
    // The built-in models are fetched below this prefix, so the stub sees targets such as
    // /repo/resolve/main/ggml-tiny-q5_1.bin.
    hooks.engine_options.download.base_url = stub.base_url() + "/repo";
    hooks.engine_options.download.no_data_timeout = no_data;
    // Makes the stub's address count as the hub, so that links typed with its host and port are
    // accepted.
    hooks.hub.hub = huggingface::HubOrigin{"http", "127.0.0.1", stub.port()};
    hooks.hub.no_data_timeout = no_data;
    return hooks;
  }
  // An unexpected success becomes a readable text that fails the comparison. The error must be a
  // JSON string, as get throws on other types.
  std::string error_of(const shell::InvokeOutcome& outcome) {
    return outcome ? std::string("<success>") : outcome.error().get<std::string>();
  }
  // Asks the engine directly, without a command, so init must have run. An unknown name makes at
  // throw.
  ModelStatus status_of(const std::string& name) {
    auto engine = commands::shared_engine();
    auto map = testing::run(shell_->runtime(), engine->available_models());
    return map.at(name).status;
  }

  util::testing::TempDir tmp_{"cz-whisper-commands"};
  std::shared_ptr<shell::CommandTable> table_;
  std::unique_ptr<shell::HeadlessShell> shell_;
};

TEST_F(WhisperCommands, WithoutAnEngineQueriesFailAndInitKeepsOneEngine) {
  auto has = shell_->invoke("whisper_has_available_models");
  ASSERT_TRUE(has);
  EXPECT_EQ(*has, false);
  EXPECT_ANSWER_MATCHES_SCHEMA("whisper_has_available_models", *has);
  // Unlike the availability query above, which answers false, these have no meaningful answer
  // without an engine and fail.
  for (const char* name : {"whisper_get_available_models", "whisper_is_model_loaded", "whisper_get_current_model",
                           "whisper_get_models_directory"}) {
    EXPECT_EQ(error_of(shell_->invoke(name)), "Whisper engine not initialized") << name;
  }
  EXPECT_EQ(error_of(shell_->invoke("open_models_folder")), "Models directory not initialized");
  init();
  auto first = commands::shared_engine();
  ASSERT_TRUE(shell_->invoke("whisper_init"));
  // A second whisper_init succeeds but must hand back the same engine object, not replace it.
  EXPECT_EQ(commands::shared_engine(), first);
  // The folder is private to its owner: mode 0700, with no bits for group or others.
  EXPECT_EQ(fs::status(models()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto folder = shell_->invoke("whisper_get_models_directory");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, models().string());
  EXPECT_ANSWER_MATCHES_SCHEMA("whisper_get_models_directory", *folder);
  // Opening the folder must create it again when it has been deleted since init.
  fs::remove_all(models());
  ASSERT_TRUE(shell_->invoke("open_models_folder"));
  EXPECT_TRUE(fs::is_directory(models()));
  EXPECT_EQ(shell_->opened(), std::vector<std::string>{models().string()});
}

TEST_F(WhisperCommands, StartUpRemovesThePartFilesOfDownloadsWhoseWriterIsGone) {
  auto ended = util::ChildGuard::spawn({"/bin/true"});
  ASSERT_TRUE(ended) << ended.error();
  const std::string gone = std::to_string(ended->pid());
  // Waiting for the exit makes this the pid of a process that has ended, which the clean-up must
  // recognise as a gone writer.
  ASSERT_TRUE(ended->wait_for(std::chrono::seconds(10)));
  auto running = util::ChildGuard::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(running) << running.error();
  const std::string live = std::to_string(running->pid());
  const std::string self = std::to_string(::getpid());
  fs::create_directories(models() / "custom");
  // The name carries the writer's pid and a number before .part. Both the models folder and custom
  // are swept.
  const std::vector<fs::path> dead{models() / ("ggml-base.bin." + gone + ".0.part"),
                                   models() / "custom" / ("team.bin." + gone + ".7.part")};
  // Four reasons to stay: the writer is alive, the writer is this very process, the file is a
  // finished model, or the name holds a dead pid but does not end in .part.
  const std::vector<fs::path> kept{models() / ("ggml-small.bin." + live + ".1.part"),
                                   models() / "custom" / ("mine.bin." + self + ".2.part"), models() / "ggml-base.bin",
                                   models() / ("notes." + gone + ".0.txt")};
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // sweep.
  for (const auto& file : dead) std::ofstream(file) << "half a model";
  for (const auto& file : kept) std::ofstream(file) << "kept";
  // Setting the directory does the sweep by itself; no engine has been created at this point.
  ASSERT_TRUE(commands::set_models_directory(*shell_));
  for (const auto& file : dead) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(WhisperCommands, ModelChangeFollowsThePhaseWordAndTheDiarizationGate) {
  std::atomic<std::uint64_t> word{3};  // Stopping
  commands::CommandHooks hooks;
  // Reads the variable on each call, so the test can change the phase without creating the engine
  // again.
  hooks.phase_word = [&word] { return word.load(); };
  // An unreadable gate must not block a load; it shows up as diarizationGateDegraded in the
  // completion event.
  hooks.diarization_gate = [] { return util::Result<bool>(util::fail(std::string("unreadable"))); };
  init(hooks);
  fs::create_directories(models() / "custom");
  fs::copy_file(testing::generated_model("micro", true), models() / "custom" / "micro.bin");
  const auto listed = shell_->invoke("whisper_get_available_models");
  ASSERT_TRUE(listed);
  EXPECT_ANSWER_MATCHES_SCHEMA("whisper_get_available_models", *listed);
  const OrderedJson args = {{"modelName", "custom:micro.bin"}};
  // 8 and 16 are refused on their own, and 4 | 8 = 12 shows that a set bit still refuses in phase
  // 4, which is allowed when no bits are set.
  for (std::uint64_t refused : {3u, 8u, 16u, 4u | 8u}) {
    word = refused;
    EXPECT_EQ(error_of(shell_->invoke("whisper_load_model", args)), commands::RECORDING_IN_PROGRESS) << refused;
  }
  // Refusal comes before loading starts, so the page sees no loading event at all.
  EXPECT_TRUE(shell_->events().empty());
  word = 4;  // Settling, no bits
  auto loaded = shell_->invoke("whisper_load_model", args);
  ASSERT_TRUE(loaded) << loaded.error().dump();
  auto completed = shell_->events_named("model-loading-completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].payload, (OrderedJson{{"diarizationGateDegraded", true}, {"modelName", "custom:micro.bin"}}));
  EXPECT_EQ(*shell_->invoke("whisper_get_current_model"), "custom:micro.bin");
  const auto ready = shell_->invoke("whisper_validate_model_ready");
  ASSERT_TRUE(ready) << ready.error().dump();
  EXPECT_EQ(*ready, "custom:micro.bin");
  EXPECT_ANSWER_MATCHES_SCHEMA("whisper_validate_model_ready", *ready);

  auto failed = shell_->invoke("whisper_load_model", {{"modelName", "nope"}});
  ASSERT_FALSE(failed);
  auto events = shell_->events_named("model-loading-failed");
  ASSERT_EQ(events.size(), 1u);
  // The event and the command's answer must carry the same text, prefix included.
  EXPECT_EQ(events[0].payload["error"], error_of(failed));
  EXPECT_TRUE(error_of(failed).starts_with("Failed to load model: "));
}

TEST_F(WhisperCommands, TranscribingNoAudioAnswersAnErrorWhateverTheLanguage) {
  init();
  fs::create_directories(models() / "custom");
  fs::copy_file(testing::generated_model("micro", true), models() / "custom" / "micro.bin");
  ASSERT_TRUE(shell_->invoke("whisper_get_available_models"));
  ASSERT_TRUE(shell_->invoke("whisper_load_model", {{"modelName", "custom:micro.bin"}}));
  // The preference outlives this test, so it is put back at the end. Only EXPECT checks stand in
  // between: an ASSERT there would return early and skip the restore.
  const auto before = config::get_language_preference_internal();
  for (const char* language : {"en", "auto"}) {
    (void)config::set_language_preference_internal(language);
    auto answer = shell_->invoke("whisper_transcribe_audio", {{"audioData", OrderedJson::array()}});
    EXPECT_EQ(error_of(answer), "Transcription failed: No audio samples to transcribe") << language;
  }
  // The process lives on and the loaded model still transcribes.
  (void)config::set_language_preference_internal("en");
  // One second of silence at Whisper's 16 kHz. Only success is checked, as the words from a
  // generated model mean nothing.
  auto spoken = shell_->invoke("whisper_transcribe_audio", {{"audioData", std::vector<float>(16000, 0.0f)}});
  EXPECT_TRUE(spoken) << error_of(spoken);
  if (before) (void)config::set_language_preference_internal(*before);
}

TEST_F(WhisperCommands, BuiltInDownloadReportsProgressAndLandsWhole) {
  StreamStub stub([](const StreamRequest& req) {
    // A wrong download path gets a 404, so the success below also proves how the address is built.
    if (req.target != "/repo/resolve/main/ggml-tiny-q5_1.bin") return StreamReply{404, {}};
    return StreamReply{200, model_pieces(TINY_Q5_1_MIN, 1 << 20)};
  });
  init(hub_hooks(stub));
  ASSERT_TRUE(shell_->invoke("whisper_get_available_models"));
  auto done = shell_->invoke("whisper_download_model", {{"modelName", "tiny-q5_1"}});
  ASSERT_TRUE(done) << done.error().dump();
  std::vector<int> progress;
  for (const auto& e : shell_->events_named("model-download-progress")) progress.push_back(e.payload["progress"]);
  // Guards the index size() - 2 used below.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress[progress.size() - 1], 100);
  // The last two events both report 100, so a listener must accept the final value twice.
  EXPECT_EQ(progress[progress.size() - 2], 100);
  EXPECT_EQ(shell_->events_named("model-download-complete").size(), 1u);
  EXPECT_EQ(status_of("tiny-q5_1"), ModelStatus(model_status::Available{}));
  // The file has its full size under its final name, and no part file remains beside it.
  EXPECT_EQ(fs::file_size(models() / "ggml-tiny-q5_1.bin"), TINY_Q5_1_MIN);
  EXPECT_TRUE(part_files(models()).empty());
  // A cancellation with nothing running leaves the model alone.
  ASSERT_TRUE(shell_->invoke("whisper_cancel_download", {{"modelName", "tiny-q5_1"}}));
  EXPECT_EQ(status_of("tiny-q5_1"), ModelStatus(model_status::Available{}));
  EXPECT_TRUE(fs::exists(models() / "ggml-tiny-q5_1.bin"));
}

TEST_F(WhisperCommands, FailedDownloadsKeepTheOlderFileAndLeaveNoPart) {
  StreamStub stub([](const StreamRequest& req) {
    // The 404 has a body, which must not replace the older file written below.
    if (req.target.ends_with("ggml-tiny.bin")) return StreamReply{404, {"gone"}};
    // The announced length is 4 + 5 = 9 bytes and all of them arrive, so the transfer succeeds and
    // the size check is what rejects the file.
    if (req.target.ends_with("ggml-base.bin")) return StreamReply{200, {std::string("lmgg"), std::string("short")}};
    return StreamReply{200, {std::string("lmgg"), std::string("0000")}, true, 1};  // stalls after the first piece
  });
  // A limit of 300 ms makes the stalled reply fail quickly; its value reappears in the expected
  // message.
  init(hub_hooks(stub, std::chrono::milliseconds(300)));
  fs::create_directories(models());
  { std::ofstream(models() / "ggml-tiny.bin") << "older"; }
  struct Case {
    const char* model;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tiny", "Download failed with status: 404 Not Found"},
      {"base", "Downloaded file failed validation: the file has "},
      {"small", "Failed to read chunk: No data received for 300 ms"},
      {"large-v2", "Unsupported model: large-v2"},
  };
  for (const auto& c : cases) {
    shell_->clear_events();
    auto failed = shell_->invoke("whisper_download_model", {{"modelName", c.model}});
    // Compares the start only, since the validation message goes on with details.
    EXPECT_TRUE(error_of(failed).starts_with("Failed to download model: " + c.error)) << error_of(failed);
    auto errors = shell_->events_named("model-download-error");
    ASSERT_EQ(errors.size(), 1u) << c.model;
    // The event carries the bare reason, while the command's answer puts the prefix in front of
    // it.
    EXPECT_EQ("Failed to download model: " + errors[0].payload["error"].get<std::string>(), error_of(failed));
  }
  EXPECT_EQ(read_file(models() / "ggml-tiny.bin"), "older");
  EXPECT_FALSE(fs::exists(models() / "ggml-base.bin"));
  EXPECT_TRUE(part_files(models()).empty());
}

TEST_F(WhisperCommands, CancelStopsARunningDownloadEvenInAStall) {
  // With 0 the stub stalls after the response head, before any body byte; with 2 it stalls after 2
  // MiB. Cancelling must work in both states.
  for (std::size_t stall_after : {std::size_t(0), std::size_t(2)}) {
    StreamStub stub([stall_after](const StreamRequest&) {
      StreamReply reply{200, model_pieces(TINY_Q5_1_MIN, 1 << 20)};
      reply.stall_after = stall_after;
      return reply;
    });
    // The second round has a new stub on another port, so the engine must be created afresh with
    // hooks that point to it.
    commands::reset_for_tests();
    shell_->clear_events();
    init(hub_hooks(stub));
    ASSERT_TRUE(shell_->invoke("whisper_get_available_models"));
    // Must be asynchronous: the download cannot finish while the stub holds the connection open.
    auto running = shell_->invoke_async("whisper_download_model", OrderedJson{{"modelName", "tiny-q5_1"}});
    // Waiting for the stall makes sure that the cancellation meets a transfer in progress and not
    // one that has yet to connect.
    ASSERT_TRUE(stub.wait_for_stall());
    EXPECT_TRUE(std::holds_alternative<model_status::Downloading>(status_of("tiny-q5_1")));
    ASSERT_TRUE(shell_->invoke("whisper_cancel_download", {{"modelName", "tiny-q5_1"}}));
    // Checked before the download's own outcome is collected: once the cancel command has
    // answered, the part file must already be gone.
    EXPECT_TRUE(part_files(models()).empty());
    auto outcome = running.get();
    EXPECT_EQ(error_of(outcome), "Failed to download model: Download cancelled by user");
    EXPECT_EQ(shell_->events_named("model-download-error").size(), 1u);
    EXPECT_EQ(status_of("tiny-q5_1"), ModelStatus(model_status::Missing{}));
  }
}

TEST_F(WhisperCommands, DeletionFollowsTheStatus) {
  init();
  ASSERT_TRUE(shell_->invoke("whisper_get_available_models"));
  auto engine = commands::shared_engine();
  // Sets the status by hand, so a download appears to be at 40 without any transfer running.
  ASSERT_TRUE(testing::run(shell_->runtime(), engine->set_model_status("tiny", model_status::Downloading{40}, {})));
  EXPECT_EQ(error_of(shell_->invoke("whisper_delete_corrupted_model", {{"modelName", "tiny"}})),
            "Failed to delete model: Can only delete corrupted or available models. Model 'tiny' has status: "
            "Downloading { progress: 40 }");
  EXPECT_EQ(error_of(shell_->invoke("whisper_delete_corrupted_model", {{"modelName", "nope"}})),
            "Failed to delete model: Model 'nope' not found");
  // The header is right but the file is only 5 MiB. Listing again lets the engine notice it, since
  // a missing model could not be deleted.
  testing::write_sparse(models() / "ggml-base.bin", 5 * MIB, "lmgg");
  ASSERT_TRUE(shell_->invoke("whisper_get_available_models"));
  auto deleted = shell_->invoke("whisper_delete_corrupted_model", {{"modelName", "base"}});
  ASSERT_TRUE(deleted) << deleted.error().dump();
  EXPECT_EQ(*deleted, "Successfully deleted corrupted model 'base'");
  EXPECT_FALSE(fs::exists(models() / "ggml-base.bin"));
}

// Adds nothing to the fixture; the separate suite name lets these tests be selected on their own.
class CustomModels : public WhisperCommands {};

TEST_F(CustomModels, AddChecksTheHeaderAndKeepsTheTypedUrl) {
  const std::string micro = read_file(testing::generated_model("micro", true));
  std::string f32 = micro;
  // Offset 44 follows the 4-byte magic and ten 4-byte header fields. It holds the weight type of a
  // ggml Whisper file, where zero means F32.
  f32.replace(44, 4, std::string(4, '\0'));
  // The handler captures by reference, so the model strings are declared before the stub and
  // outlive its connection threads.
  StreamStub stub([&](const StreamRequest& req) {
    // The first piece ends after 10 bytes, inside the header, so the check has to gather bytes
    // across reads.
    if (req.target.ends_with("/micro.bin")) return StreamReply{200, {micro.substr(0, 10), micro.substr(10)}};
    // 4 + 36 = 40 bytes have the right magic but end before the weight type at offset 44.
    if (req.target.ends_with("/short.bin")) return StreamReply{200, {"lmgg" + std::string(36, 'x')}};
    if (req.target.ends_with("/f32.bin")) return StreamReply{200, {f32}};
    // At 64 bytes this one is long enough, so the foreign magic alone causes the refusal.
    if (req.target.ends_with("/gguf.bin")) return StreamReply{200, {"GGUF" + std::string(60, '\0')}};
    return StreamReply{401, {}};
  });
  init(hub_hooks(stub));
  const std::string base = stub.base_url() + "/org/repo/blob/main/";
  auto added = shell_->invoke("hf_add_custom_model", {{"url", base + "micro.bin"}, {"token", "secret"}});
  ASSERT_TRUE(added) << added.error().dump();
  EXPECT_EQ((*added)["isValid"], true);
  EXPECT_EQ((*added)["sourceUrl"], base + "micro.bin");
  // The meta file keeps the address as typed, with /blob/, although the request went to /resolve/.
  EXPECT_EQ(read_file(models() / "custom" / "micro.bin.meta"), base + "micro.bin");
  EXPECT_EQ(stub.requests()[0].target, "/org/repo/resolve/main/micro.bin");
  EXPECT_EQ(stub.requests()[0].headers.at("authorization"), "Bearer secret");
  EXPECT_FALSE(shell_->events_named("custom-model-download-progress").empty());

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"short.bin", "Downloaded file is not a valid GGML model"},
      {"gguf.bin", "Downloaded file is not a valid GGML model"},
      {"f32.bin", "Unsupported model format: " + std::string(huggingface::F32_UNSUPPORTED)},
      {"micro.bin", "Model 'micro.bin' already exists"},
      {"private.bin", "AUTH_REQUIRED"},
  };
  for (const auto& [file, text] : refused) {
    shell_->clear_events();
    EXPECT_EQ(error_of(shell_->invoke("hf_add_custom_model", {{"url", base + file}})), text) << file;
    // A refusal for lack of access is told by the answer alone, without an error event.
    EXPECT_EQ(shell_->events_named("custom-model-download-error").size(), text == "AUTH_REQUIRED" ? 0u : 1u);
    // micro.bin is left out because the copy added earlier must stay.
    if (file != "micro.bin") EXPECT_FALSE(fs::exists(models() / "custom" / file)) << file;
  }
  EXPECT_TRUE(part_files(models()).empty());
  auto listed = shell_->invoke("hf_get_custom_models");
  ASSERT_TRUE(listed);
  // The meta file lies in the same folder but is not listed as a model.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["filename"], "micro.bin");
  EXPECT_ANSWER_MATCHES_SCHEMA("hf_get_custom_models", *listed);
}

TEST_F(CustomModels, TheTokenNeverFollowsARedirectToAnotherPort) {
  const std::string micro = read_file(testing::generated_model("micro", true));
  // The store is declared before the hub, whose handler refers to it, and so is destroyed after
  // it.
  StreamStub store([&](const StreamRequest&) { return StreamReply{200, {micro}}; });
  StreamStub hub([&](const StreamRequest&) {
    StreamReply reply{302, {}};
    // Same host but another port, which is a different origin. That must be enough to drop the
    // token.
    reply.headers.push_back({"Location", store.base_url() + "/files/micro.bin"});
    return reply;
  });
  init(hub_hooks(hub));
  auto added = shell_->invoke(
      "hf_add_custom_model", {{"url", hub.base_url() + "/org/repo/resolve/main/micro.bin"}, {"token", "secret"}});
  ASSERT_TRUE(added) << added.error().dump();
  EXPECT_EQ(hub.requests().at(0).headers.at("authorization"), "Bearer secret");
  // Proves that the redirect was followed; otherwise the missing header would show nothing.
  ASSERT_EQ(store.requests().size(), 1u);
  EXPECT_FALSE(store.requests()[0].headers.contains("authorization"));
}

TEST_F(CustomModels, ListingReadsTheTreeAndRefusesBadIds) {
  StreamStub stub([](const StreamRequest& req) {
    if (req.target == "/api/models/org/private/tree/main?recursive=true") return StreamReply{401, {}};
    return StreamReply{200,
                       {R"([{"type":"file","path":"README.md","size":10},)"
                        R"({"type":"directory","path":"sub"},)"
                        R"({"type":"file","path":"sub/ggml-x.bin","size":5,"lfs":{"size":1234}}])"}};
  });
  init(hub_hooks(stub));
  auto listed = shell_->invoke("hf_list_repo_models", {{"repoId", "org/repo"}});
  ASSERT_TRUE(listed) << listed.error().dump();
  // Of the three entries the readme and the directory are dropped. The file in the subfolder
  // stays, listed by its bare name while the download address keeps sub/.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["filename"], "ggml-x.bin");
  EXPECT_TRUE((*listed)[0]["downloadUrl"].get<std::string>().ends_with("/resolve/main/sub/ggml-x.bin"));
  EXPECT_ANSWER_MATCHES_SCHEMA("hf_list_repo_models", *listed);
  // A null token is accepted and means that none is given.
  EXPECT_EQ(error_of(shell_->invoke("hf_list_repo_models", {{"repoId", "org/private"}, {"token", nullptr}})),
            "AUTH_REQUIRED");
  // Taken before the bad id, so an equal count afterwards shows it was refused without a request.
  const std::size_t sent = stub.requests().size();
  EXPECT_TRUE(error_of(shell_->invoke("hf_list_repo_models", {{"repoId", "../x"}})).starts_with("Invalid URL: "));
  EXPECT_EQ(stub.requests().size(), sent);
  // Cancelling with no download running is a success.
  ASSERT_TRUE(shell_->invoke("hf_cancel_download"));

  // A pasted link or repository is read without asking the hub.
  const std::string link = stub.base_url() + "/org/repo/blob/main/ggml-x.bin";
  // Both pairs must deduce the same type for the list to compile, hence the explicit std::string.
  for (const auto& [input, type] : {std::pair{link, "DirectUrl"}, std::pair{std::string("org/repo"), "Repo"}}) {
    auto parsed = shell_->invoke("hf_parse_input", {{"input", input}});
    ASSERT_TRUE(parsed) << input << ": " << parsed.error().dump();
    EXPECT_EQ((*parsed)["type"], type) << input;
    EXPECT_ANSWER_MATCHES_SCHEMA("hf_parse_input", *parsed);
  }
  auto url = shell_->invoke("hf_validate_url", {{"url", link}});
  ASSERT_TRUE(url) << url.error().dump();
  EXPECT_EQ((*url)["filename"], "ggml-x.bin");
  EXPECT_ANSWER_MATCHES_SCHEMA("hf_validate_url", *url);
  EXPECT_EQ(stub.requests().size(), sent);
}

}  // namespace
}  // namespace corvane::whisper_engine
