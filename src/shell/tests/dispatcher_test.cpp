/*
 * Drives commands from end to end: entries go into a shared table, a dispatcher over that table
 * becomes the shell's invoke handler, and an invoke yields either the handler's value or a JSON
 * rejection. Along that path the tests pin argument decoding, managed state, the two command
 * modes, coroutine handlers, answers already written as JSON text, and caller checks. Fixture
 * tests add their commands before they build the shell. Number decoding, the responder and the
 * table's own rules are also tested directly, without a shell.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "shell/headless/headless_shell.h"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

// Stands in for the database's application state, registered only once "initialisation" has run.
struct FakeAppState {
  // The state test recognises the first registered instance by this default, since the refused
  // second one holds "other".
  std::string database = "meetings.sqlite";
};

// Keeps one table that both the test and the dispatcher refer to, so commands added through the
// fixture are the ones the shell finds. The run counter is atomic because task-mode handlers can
// run away from the test's own thread.
struct DispatcherTest : ::testing::Test {
  std::atomic<int> handler_runs{0};
  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>();
  // Being the last member, the shell is destroyed first, while the table and the counter still
  // exist.
  std::unique_ptr<HeadlessShell> shell;

  // A failed assertion leaves only this function, not the calling test, and shell is then still
  // null.
  void build() {
    ShellHooks hooks;
    hooks.app_data_dir = [] { return Result<std::filesystem::path>(std::filesystem::temp_directory_path()); };
    // The Dispatcher is a temporary that is gone when this statement ends, while its handler lives
    // on in the hooks and is called by later invokes.
    hooks.invoke_handler = Dispatcher(table).handler();
    auto built = HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell = std::move(*built);
  }

  void add(CommandEntry entry) { ASSERT_TRUE(table->add(std::move(entry))); }

  // Errors travel as JSON values, so a plain text error has to be compared as a JSON string.
  static OrderedJson rejection(const std::string& text) { return OrderedJson(text); }
};

TEST_F(DispatcherTest, KnownCommandAnswersItsValueAndNearNamesAreNotFound) {
  add(command("jobs_list", CommandMode::Task, 18, [this] {
    ++handler_runs;
    return OrderedJson::array({"job-1"});
  }));
  build();

  auto answer = shell->invoke("jobs_list");
  ASSERT_TRUE(answer);
  EXPECT_EQ(util::to_compact(*answer), R"(["job-1"])");

  // Names match byte for byte, with no trimming and no case folding. The message repeats the name
  // as sent, so the empty name gives "Command", two spaces, then "not found".
  for (std::string name : {"Jobs_list", "jobs_list ", "jobs_lis", " jobs_list", "JOBS_LIST", ""}) {
    auto miss = shell->invoke(name);
    ASSERT_FALSE(miss) << name;
    EXPECT_EQ(miss.error(), rejection("Command " + name + " not found")) << name;
  }
  // Only the first, exact call reached the handler; the six misses added nothing.
  EXPECT_EQ(handler_runs, 1);
}

// Narrow numbers never wrap or truncate: each value either decodes exactly or is refused.
TEST(DecodeJsonTest, IntegerTargetsCheckRangeAndIntegrality) {
  struct Case {
    const char* json;
    // One signed 64-bit column type serves all four targets. The largest unsigned 64-bit value
    // does not fit in it and is therefore written as -1.
    std::optional<std::int64_t> u16, i8, u64, i32;  // the decoded value, none when refused
  };
  const Case cases[] = {
      {"0", 0, 0, 0, 0},
      {"65535", 65535, {}, 65535, 65535},
      {"70000", {}, {}, 70000, 70000},
      {"-1", {}, -1, {}, -1},
      {"-128", {}, -128, {}, -128},
      {"-129", {}, {}, {}, -129},
      {"127", 127, 127, 127, 127},
      {"128", 128, {}, 128, 128},
      {"3.7", {}, {}, {}, {}},
      {"3.0", 3, 3, 3, 3},
      {"-0.0", 0, 0, 0, 0},
      {"1e300", {}, {}, {}, {}},
      {"2147483648", {}, {}, 2147483648, {}},
      {"-2147483648", {}, {}, {}, -2147483648LL},
      {"18446744073709551615", {}, {}, -1, {}},  // u64 max, compared as its bit pattern
      {"true", {}, {}, {}, {}},
      {"\"7\"", {}, {}, {}, {}},
      {"null", {}, {}, {}, {}},
  };
  // Presence is compared before the value is read, so a mismatch is reported without dereferencing
  // an empty result. The cast turns the expected number into the decoded type, which makes -1
  // become 18446744073709551615 for the unsigned 64-bit target.
  auto same = [](const auto& decoded, std::optional<std::int64_t> expected) {
    EXPECT_EQ(decoded.has_value(), expected.has_value());
    if (decoded && expected) {
      EXPECT_EQ(*decoded, static_cast<std::decay_t<decltype(*decoded)>>(*expected));
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Integrality goes by value, not by spelling: "3.0" and "-0.0" decode although they are
    // written as fractions, while 3.7 is refused by each target. 1e300 is whole but too large for
    // them all.
    auto value = OrderedJson::parse(c.json);
    same(decode_json<std::uint16_t>(value), c.u16);
    same(decode_json<std::int8_t>(value), c.i8);
    same(decode_json<std::uint64_t>(value), c.u64);
    same(decode_json<std::int32_t>(value), c.i32);
  }
  // The two refusals differ in their opening: a whole number outside the range is an "invalid
  // value", while a number with a fraction is an "invalid type".
  EXPECT_EQ(decode_json<std::uint16_t>(OrderedJson(70000)).error(),
            "invalid value: 70000 is out of range for an unsigned 16-bit integer");
  EXPECT_EQ(decode_json<std::uint16_t>(OrderedJson(3.7)).error(),
            "invalid type: 3.7 is not an integer, expected an unsigned 16-bit integer");
  // Kinds are not converted into one another, so 1 is no boolean and the string "1.5" is no
  // number. A whole number is still accepted as a double.
  EXPECT_FALSE(decode_json<bool>(OrderedJson(1)));
  EXPECT_TRUE(*decode_json<bool>(OrderedJson(true)));
  EXPECT_FALSE(decode_json<double>(OrderedJson("1.5")));
  EXPECT_EQ(*decode_json<double>(OrderedJson(2)), 2.0);
}

TEST_F(DispatcherTest, AnOutOfRangePortIsTheInvalidArgsAnswer) {
  // Stays empty until the handler runs, which lets the test show that refused ports never reach
  // it.
  std::optional<std::uint16_t> seen;
  add(command(
      "start_audio_streaming_server", CommandMode::Task, 1, [&](std::uint16_t port) { seen = port; },
      Arg<std::uint16_t>{"port"}));
  build();
  for (OrderedJson port : {OrderedJson(70000), OrderedJson(-1), OrderedJson(3.7)}) {
    auto answer = shell->invoke("start_audio_streaming_server", {{"port", port}});
    ASSERT_FALSE(answer) << port;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It stops after "invalid " because 70000 and 3.7 go on with different words.
    EXPECT_EQ(answer.error().get<std::string>().rfind(
                  "invalid args `port` for command `start_audio_streaming_server`: invalid ", 0),
              0u)
        << answer.error();
  }
  EXPECT_FALSE(seen);
  ASSERT_TRUE(shell->invoke("start_audio_streaming_server", {{"port", 9876}}));
  EXPECT_EQ(seen, 9876);
}

TEST_F(DispatcherTest, ArgumentErrorsUseTheExactTextsAndTheHandlerDoesNotRun) {
  add(command(
      "dismiss_transcript_gap", CommandMode::Task, 2,
      [this](const std::string& meeting_id) -> util::Status {
        ++handler_runs;
        if (meeting_id == "bad") return util::fail("Failed to dismiss transcript gap: no such meeting");
        return util::ok();
      },
      Arg<std::string>{"meetingId"}));
  build();

  auto missing = shell->invoke("dismiss_transcript_gap", OrderedJson::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), rejection("invalid args `meetingId` for command `dismiss_transcript_gap`: command "
                                       "dismiss_transcript_gap missing required key meetingId"));

  // A body that is not an object holds no keys either.
  auto not_object = shell->invoke("dismiss_transcript_gap", OrderedJson::array({"m1"}));
  EXPECT_EQ(not_object.error(), missing.error());

  const std::string prefix = "invalid args `meetingId` for command `dismiss_transcript_gap`: ";
  // An explicit null counts as a present value of the wrong type, so it gets the type error and
  // not the missing-key text.
  for (const OrderedJson& wrong : {OrderedJson(42), OrderedJson(nullptr), OrderedJson::object({{"id", 1}})}) {
    auto answer = shell->invoke("dismiss_transcript_gap", {{"meetingId", wrong}});
    ASSERT_FALSE(answer) << wrong.dump();
    const std::string text = answer.error().get<std::string>();
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_NE(text.find("type must be string"), std::string::npos) << text;
  }

  // Raw bytes cannot be searched for keys, so the answer names the bytes payload instead of
  // reporting a missing key.
  auto bytes = shell->invoke_async("dismiss_transcript_gap", InvokeBody(RawBytes{1, 2, 3})).get();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), rejection("invalid args `meetingId` for command `dismiss_transcript_gap`: command "
                                     "dismiss_transcript_gap expected a value for key meetingId but the IPC call "
                                     "used a bytes payload"));
  // Checked before the calls below, because those do run the handler.
  EXPECT_EQ(handler_runs, 0);

  // Extra keys are ignored; a handler without a result answers null; a handler error is a JSON string.
  auto ok = shell->invoke("dismiss_transcript_gap", {{"meetingId", "m1"}, {"unused", true}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_null());
  auto failed = shell->invoke("dismiss_transcript_gap", {{"meetingId", "bad"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), rejection("Failed to dismiss transcript gap: no such meeting"));
}

TEST_F(DispatcherTest, ParametersAreReadInOrderAndTheFirstFailureWins) {
  // Arguments are bound by position: filePath fills path, count fills count and overwrite fills
  // flag. The JSON key and the parameter name need not agree.
  add(command(
      "save_text_file", CommandMode::Task, 1,
      [](const std::string& path, int count, std::optional<bool> flag) {
        // An empty flag is written as null, so the answer shows what the handler received.
        return OrderedJson{{"path", path}, {"count", count}, {"flag", flag ? OrderedJson(*flag) : OrderedJson()}};
      },
      Arg<std::string>{"filePath"}, Arg<int>{"count"}, OptArg<bool>{"overwrite"}));
  build();

  // Both required keys missing: the first declared is reported.
  auto both = shell->invoke("save_text_file");
  EXPECT_EQ(both.error().get<std::string>().rfind("invalid args `filePath`", 0), 0u);

  // An optional argument left out and sent as null read the same.
  auto left_out = shell->invoke("save_text_file", {{"filePath", "/a"}, {"count", 2}});
  auto as_null = shell->invoke("save_text_file", {{"filePath", "/a"}, {"count", 2}, {"overwrite", nullptr}});
  ASSERT_TRUE(left_out);
  ASSERT_TRUE(as_null);
  EXPECT_EQ(*left_out, *as_null);
  // The ordered JSON type keeps insertion order, so the text can be compared with path, count and
  // flag in that sequence.
  EXPECT_EQ(util::to_compact(*left_out), R"({"path":"/a","count":2,"flag":null})");

  // Optional covers only a missing or null argument; a value of the wrong type is still refused
  // under its own key.
  auto wrong_optional = shell->invoke("save_text_file", {{"filePath", "/a"}, {"count", 2}, {"overwrite", "yes"}});
  ASSERT_FALSE(wrong_optional);
  EXPECT_EQ(wrong_optional.error().get<std::string>().rfind("invalid args `overwrite` for command `save_text_file`: ", 0),
            0u);
}

TEST_F(DispatcherTest, StateParameterFailsUntilTheStateIsManaged) {
  // Neither parameter is read from the request body: the shell and the managed state are supplied
  // by the dispatch. The calls below therefore pass no arguments, and the name given to StateParam
  // appears only as the field in the error.
  add(command(
      "get_database_directory", CommandMode::Task, 3,
      [](Shell& shell, std::shared_ptr<FakeAppState> app) {
        (void)shell.emit("database-read", app->database);
        return app->database;
      },
      AppParam{}, StateParam<FakeAppState>{"state"}));
  build();

  auto before = shell->invoke("get_database_directory");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), rejection("state not managed for field `state` on command `get_database_directory`. You "
                                      "must call `.manage()` before using this command"));

  ASSERT_TRUE(shell->state().manage_new<FakeAppState>());
  EXPECT_FALSE(shell->state().manage(std::make_shared<FakeAppState>(FakeAppState{"other"})));  // first one wins
  // State is looked up at the time of the call, so the same command now works without building the
  // shell again.
  auto after = shell->invoke("get_database_directory");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, OrderedJson("meetings.sqlite"));
  EXPECT_EQ(shell->events_named("database-read").size(), 1u);  // the handler ran only once
}

TEST_F(DispatcherTest, TaskModeCallsRunConcurrently) {
  // Each call waits until both have started: if the dispatcher serialised them the first would time out.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  add(command("jobs_pause", CommandMode::Task, 18, [&]() -> util::Result<bool> {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    // Waiting releases the mutex, which lets the second call enter and raise started to 2. That
    // call finds the condition already true and goes straight on, so the 30 seconds are spent only
    // when the calls do not overlap.
    if (!cv.wait_for(lock, 30s, [&] { return started == 2; })) return util::fail("the other call never started");
    return true;
  }));
  build();

  // Both calls must be under way before either answer is awaited. Waiting for the first answer
  // here would hold started at 1 until the timeout.
  auto first = shell->invoke_async("jobs_pause", OrderedJson::object());
  auto second = shell->invoke_async("jobs_pause", OrderedJson::object());
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().dump();
  ASSERT_TRUE(b) << b.error().dump();
}

TEST_F(DispatcherTest, ImmediateModeAnswersInsideTheDispatchOnTheCallingThread) {
  std::thread::id ran_on;
  add(command("toggle_console", CommandMode::Immediate, 33, [&ran_on] { ran_on = std::this_thread::get_id(); }));
  build();

  auto future = shell->invoke_async("toggle_console", OrderedJson::object());
  // A zero wait only polls, so a ready future shows that the answer existed before invoke_async
  // returned.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  // The handler returns nothing, which is answered as null.
  EXPECT_TRUE(future.get()->is_null());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, CoroutineHandlersAndThrowingHandlersAnswer) {
  add(command(
      "whisper_init", CommandMode::Task, 9,
      [](int n) -> Task<util::Result<int>> {
        // The sleep makes the coroutine suspend, so the test also covers an answer that arrives
        // after the task resumes.
        co_await sleep_for(1ms);
        co_return n * 2;
      },
      Arg<int>{"n"}));
  // An exception leaving a handler becomes a rejection carrying its what() text, here "boom",
  // instead of escaping to the caller.
  add(command("whisper_load_model", CommandMode::Task, 9, []() -> int { throw std::runtime_error("boom"); }));
  build();

  auto doubled = shell->invoke("whisper_init", {{"n", 21}});
  ASSERT_TRUE(doubled);
  EXPECT_EQ(*doubled, OrderedJson(42));
  auto thrown = shell->invoke("whisper_load_model");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), rejection("boom"));
}

TEST_F(DispatcherTest, AValueRejectingHandlerRejectsWithItsRecordAndArgumentErrorsStayTexts) {
  // With a JSON error type the handler rejects with a whole record, not a string: 1 is answered
  // with 2, and -1 with the code object.
  add(command(
      "commit_meeting_speaker_changes", CommandMode::Task, 14,
      [](int n) -> Task<std::expected<int, OrderedJson>> {
        co_await sleep_for(1ms);
        if (n < 0) co_return std::unexpected(OrderedJson{{"code", "validation"}});
        co_return n + 1;
      },
      Arg<int>{"n"}));
  // An immediate command has to answer inside the dispatch, while a coroutine may suspend first,
  // so the table refuses this pairing when the entry is added.
  EXPECT_FALSE(table->add(command(
      "now", CommandMode::Immediate, 1,
      []() -> Task<std::expected<void, OrderedJson>> { co_return std::expected<void, OrderedJson>(); })));
  build();

  EXPECT_EQ(*shell->invoke("commit_meeting_speaker_changes", {{"n", 1}}), OrderedJson(2));
  auto refused = shell->invoke("commit_meeting_speaker_changes", {{"n", -1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(util::to_compact(refused.error()), R"({"code":"validation"})");
  // The missing argument is found before the handler runs, so this rejection is a string even
  // though the handler's own errors are records.
  auto missing = shell->invoke("commit_meeting_speaker_changes");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            rejection("invalid args `n` for command `commit_meeting_speaker_changes`: command "
                      "commit_meeting_speaker_changes missing required key n"));
}

// A written answer reaches the page as its text, unchanged; a caller that reads trees gets it parsed.
TEST_F(DispatcherTest, AWrittenAnswerPassesAsItsTextAndParsesForTreeReaders) {
  // The id selects the outcome: "gone" returns an error, "throw" raises an exception, and other
  // ids are placed into JSON text by hand.
  add(command(
      "api_get_meeting", CommandMode::Task, 12,
      [](std::string id) -> Task<util::Result<util::JsonText>> {
        co_await sleep_for(1ms);
        if (id == "gone") co_return util::fail(std::string("Failed to retrieve meeting: gone"));
        if (id == "throw") throw std::runtime_error("boom");
        // 1.0 and 1 are equal trees; only the text keeps the writer's form.
        co_return util::JsonText(R"({"id":")" + id + R"(","start":1.0,"n":1})");
      },
      Arg<std::string>{"meetingId"}));
  // Returning finished JSON text does not lift the ban on coroutines in immediate mode.
  EXPECT_FALSE(table->add(command("now", CommandMode::Immediate, 1,
                                  []() -> Task<util::Result<util::JsonText>> { co_return util::JsonText("1"); })));
  add(command("jobs_list", CommandMode::Task, 18, [] { return OrderedJson{{"start", 1.0}}; }));
  build();

  // Compares text, so 1.0 and 1 must both arrive exactly as the handler wrote them.
  EXPECT_EQ(shell->invoke_written("api_get_meeting", {{"meetingId", "m1"}}), R"({"id":"m1","start":1.0,"n":1})");
  auto tree = shell->invoke("api_get_meeting", {{"meetingId", "m1"}});
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, (OrderedJson{{"id", "m1"}, {"start", 1.0}, {"n", 1}}));
  // A tree answer is written for the page as the shell would write it.
  EXPECT_EQ(shell->invoke_written("jobs_list"), R"({"start":1.0})");

  // Failures keep the ordinary rejection form even for a caller that asks for text. The three rows
  // cover a returned error, a thrown exception and an argument that never reached the handler.
  for (const auto& [args, error] : std::vector<std::pair<OrderedJson, std::string>>{
           {{{"meetingId", "gone"}}, "Failed to retrieve meeting: gone"},
           {{{"meetingId", "throw"}}, "boom"},
           {OrderedJson::object(),
            "invalid args `meetingId` for command `api_get_meeting`: command api_get_meeting missing required key "
            "meetingId"}}) {
    auto refused = shell->invoke_written("api_get_meeting", args);
    ASSERT_FALSE(refused) << args;
    EXPECT_EQ(refused.error(), rejection(error));
  }
}

TEST(ResponderTest, AnswersOnceAndAWrittenAnswerThatDoesNotParseIsARejection) {
  std::vector<InvokeOutcome> trees;
  std::vector<std::string> texts;
  Responder with_text([&](InvokeOutcome o) { trees.push_back(std::move(o)); },
                      [&](util::JsonText t) { texts.push_back(std::move(t).release()); });
  // The first answer settles the responder; the two that follow are dropped without reaching
  // either callback. The text callback gets "[1.50]" with its trailing zero, which shows that the
  // text was not parsed and written again.
  with_text.resolve_written(util::JsonText("[1.50]"));
  with_text.resolve(OrderedJson(2));
  with_text.resolve_written(util::JsonText("[3]"));
  EXPECT_EQ(texts, std::vector<std::string>{"[1.50]"});
  EXPECT_TRUE(trees.empty());

  // Without a text callback, written JSON is parsed and handed over as a tree, so "[1.50]" arrives
  // as the number 1.5.
  Responder trees_only([&](InvokeOutcome o) { trees.push_back(std::move(o)); });
  trees_only.resolve_written(util::JsonText("[1.50]"));
  Responder broken([&](InvokeOutcome o) { trees.push_back(std::move(o)); });
  broken.resolve_written(util::JsonText("[1,"));
  // The first entry comes from trees_only and the second from broken. Stopping here on a wrong
  // count keeps the indexing below within bounds.
  ASSERT_EQ(trees.size(), 2u);
  ASSERT_TRUE(trees[0]);
  EXPECT_EQ(*trees[0], OrderedJson::array({1.5}));
  ASSERT_FALSE(trees[1]);
  EXPECT_TRUE(trees[1].error().get<std::string>().starts_with("the answer is not valid JSON: ")) << trees[1].error();
}

TEST_F(DispatcherTest, CallersThatAreNotTheApplicationsPagesAreRefused) {
  add(command("jobs_list", CommandMode::Task, 18, [this] {
    ++handler_runs;
    return 1;
  }));
  build();

  // Each entry spoils one property of an acceptable caller and leaves the other two valid, so a
  // single failing check is enough to refuse.
  const CallerIdentity foreign[] = {
      {"main", "https://example.com", true},  // a remote page loaded into the window
      {"main", std::string(APP_ORIGIN), false},  // an iframe of our page
      {"", std::string(APP_ORIGIN), true},       // no window
  };
  for (const auto& caller : foreign) {
    auto answer = shell->invoke("jobs_list", OrderedJson::object(), caller);
    ASSERT_FALSE(answer) << caller.origin;
    EXPECT_EQ(answer.error(), rejection(caller_refused_message("jobs_list")));
  }
  EXPECT_EQ(handler_runs, 0);
  // The window need not be main; a page of the application in a window labelled "pill" is
  // accepted, and the count rises from 0 to 1.
  EXPECT_TRUE(shell->invoke("jobs_list", OrderedJson::object(), HeadlessShell::own_page("pill")));
  EXPECT_EQ(handler_runs, 1);
}

TEST(CommandTableTest, RefusesDuplicatesAndReplacesKeepingModeAndArea) {
  CommandTable table;
  ASSERT_TRUE(table.add(command("get_vad_config", CommandMode::Task, 2, [] { return 1; })));
  EXPECT_FALSE(table.add(command("get_vad_config", CommandMode::Task, 2, [] { return 2; })));
  // A replacement must keep the mode of the entry it replaces, so going from task to immediate is
  // refused.
  EXPECT_FALSE(table.replace(command("get_vad_config", CommandMode::Immediate, 2, [] { return 2; })));
  // Replacing needs an existing entry; an unknown name is not added.
  EXPECT_FALSE(table.replace(command("save_vad_config", CommandMode::Task, 2, [] { return 2; })));
  EXPECT_FALSE(table.add(command("hide_console", CommandMode::Immediate, 33, []() -> Task<int> { co_return 1; })));
  ASSERT_TRUE(table.replace(command("get_vad_config", CommandMode::Task, 2, [] { return 2; })));
  // Refused entries leave nothing behind and a replacement takes the old place, so one entry
  // remains after six attempts.
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace corvane::shell
