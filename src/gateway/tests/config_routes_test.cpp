// The configuration section routes behind the real authentication and scope layers, over the application's own
// section reads and writes on an isolated application-data folder: defaults and the files' reading rules, the
// unknown section, redaction, the PUT bodies, the writes' storage rules and the running detector's update, and
// the arming guard of meeting-detection writes.
#include <gtest/gtest.h>

#include <mutex>

#include "config/meeting_detection_config.h"
#include "config/speaker_identification.h"
#include "gateway/host/config_sections.h"
#include "gateway/routes/config.h"
#include "gateway/tests/auth_test_support.h"
#include "gateway/types/config_bodies.h"
#include "util/testing/file_size_limit.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

using util::Json;
namespace md = config::meeting_detection;

// Collects the configurations handed to the fake running detector. The mutex guards the list, so a
// test must hold it while reading as well.
struct DetectorSink {
  std::mutex mutex;
  std::vector<md::MeetingDetectionConfig> applied;
};

// Parameters are taken by value so that the coroutine's frame owns them; a reference could dangle
// if the body ran after the caller's arguments were gone.
shell::Task<void> record_applied(std::shared_ptr<DetectorSink> sink, md::MeetingDetectionConfig config) {
  std::lock_guard lock(sink->mutex);
  sink->applied.push_back(std::move(config));
  co_return;
}

class ConfigRoutesTest : public testing::GatewayAuthTest {
 protected:
  // The base setup comes first because shell_ and deps_ are used here. The host's section reads
  // and writes are replaced before build, and the tokens are provisioned last. Each token has a
  // single scope, so a test that passes with writer_ proves that write alone is enough.
  void SetUp() override {
    GatewayAuthTest::SetUp();
    home_.emplace("cz-config-routes", util::testing::TempDir::Home::Isolate);
    // These flags live outside the fixture and would carry over from one test to the next, so they
    // are cleared both here and in TearDown.
    config::speaker_identification::reset_write_back_flags_for_tests();
    shell::Shell* app = shell_.get();
    // The fake host forwards to the application's own section functions, so the routes work on
    // real files in the isolated folder. The lambda holds a plain pointer, so it is usable only
    // while the shell lives.
    deps_->fake_host->config_read = [app](std::string section) {
      return config_section_read(*app, std::move(section));
    };
    deps_->fake_host->config_write = [app](std::string section, Json value) {
      return config_section_write(*app, std::move(section), std::move(value));
    };
    build();
    reader_ = provision({"read"}).token.raw;
    writer_ = provision({"write"}).token.raw;
  }
  // The isolated home is released after the base teardown, so whatever the base still shuts down
  // does not fall back to another application-data folder.
  void TearDown() override {
    config::speaker_identification::reset_write_back_flags_for_tests();
    GatewayAuthTest::TearDown();
    home_.reset();
  }

  // Left out of SetUp so that a test can first see a write with no detector registered. The sink
  // is captured as a shared pointer and stays valid for as long as the registered function does.
  void register_detector() {
    auto sink = sink_;
    shell_->state().manage_new<RunningDetectorUpdate>(
        RunningDetectorUpdate{[sink](md::MeetingDetectionConfig c) { return record_applied(sink, std::move(c)); }});
  }

  std::filesystem::path file(std::string_view name) const { return home_->app_data() / std::string(name); }
  void write_file(std::string_view name, std::string_view text) const { util::testing::write_file(file(name), text); }
  std::string read_file(std::string_view name) const { return util::testing::read_file(file(name)); }
  // Reads the raw file and not the route's answer, which may differ from it: clamping, label
  // resets and kept fields become visible by comparing the two.
  Json stored(std::string_view name) const { return Json::parse(read_file(name)); }

  GatewayResponse get(std::string_view section) {
    return call(http::verb::get, "/v1/config/" + std::string(section), reader_);
  }
  // Sets the peer address by hand because some writes are judged by where they come from. The
  // default is loopback, so a test has to ask for a remote caller explicitly.
  GatewayResponse put(std::string_view section, std::string body, const std::string& token,
                      std::string peer = "127.0.0.1") {
    GatewayRequest request = make_request(http::verb::put, "/v1/config/" + std::string(section), std::move(body));
    request.head.set(http::field::authorization, "Bearer " + token);
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer), 50000);
    return send(std::move(request));
  }
  GatewayResponse put(std::string_view section, std::string body) { return put(section, std::move(body), writer_); }
  // The `config` of a 200 answer (null otherwise, with the failure shown).
  static Json config_of(const GatewayResponse& response) {
    // A non-fatal check is used because a function that returns a value cannot hold a fatal one.
    // Tests also call this function and drop the result just to require a 200.
    EXPECT_EQ(response.message.result(), http::status::ok) << response.message.body();
    // With exceptions turned off a malformed body parses to a discarded value, which is not an
    // object, so the function returns null instead of throwing.
    auto body = Json::parse(response.message.body(), nullptr, false);
    return body.is_object() && body.contains("config") ? body["config"] : Json();
  }

  std::optional<util::testing::TempDir> home_;
  std::shared_ptr<DetectorSink> sink_ = std::make_shared<DetectorSink>();
  std::string reader_, writer_;
};

// Automatic start is off here, so a token with the write scope alone may send it. The start delay
// of 1 is below what the file will hold, which the clamping test relies on.
const char* const MEETING_BODY =
    R"({"enabled":true,"ignored_apps":["a"],"check_interval_seconds":0,"show_notifications":true,)"
    R"("auto_record_start_enabled":false,"auto_record_end_enabled":false,"auto_record_start_delay_seconds":1,)"
    R"("auto_record_end_delay_seconds":60})";

// The extra fields are merged last and therefore win over both flags and the base body.
std::string meeting_body(bool enabled, bool auto_start, std::string_view more = "") {
  auto body = Json::parse(MEETING_BODY);
  body["enabled"] = enabled;
  body["auto_record_start_enabled"] = auto_start;
  if (!more.empty()) body.update(Json::parse(more));
  return body.dump();
}

// Goes through the allowlist itself, so a section added there is checked without a change here.
// The last check shows that answering defaults does not create the application-data folder.
TEST_F(ConfigRoutesTest, WithoutFilesEverySectionAnswersItsDefaultsAndNothingIsMade) {
  for (auto section : config_allowlist::KNOWN_SECTIONS) {
    auto answer = get(section);
    ASSERT_EQ(answer.message.result(), http::status::ok) << section << answer.message.body();
    auto body = Json::parse(answer.message.body());
    EXPECT_EQ(body["section"], section);
    EXPECT_EQ(body["withheld"], Json::array()) << section;
  }
  // The comparison is on the dumped text, so it also fixes the key order and the way the numbers
  // are printed.
  EXPECT_EQ(config_of(get("vad")).dump(),
            R"({"enabled":true,"hangover_frames":14,"onset_frames":1,"prefill_frames":14,"redemption_time_ms":500,)"
            R"("silence_threshold":0.2,"speech_threshold":0.3})");
  const Json apps = config_of(get("meeting-detection"))["ignored_apps"];
  EXPECT_EQ(apps, Json(md::default_ignored_apps()));
  EXPECT_EQ(apps.size(), 9u);
  EXPECT_EQ(apps.front(), "com.obsproject.obs-studio");
  EXPECT_EQ(apps.back(), "us.zoom.ringcentral");
  EXPECT_FALSE(std::filesystem::exists(home_->app_data()));
}

TEST_F(ConfigRoutesTest, FilesAreReadByTheirOwnRules) {
  // A bad field falls back alone: the negative prefill_frames becomes the default 14, while
  // speech_threshold from the same file is kept and the absent onset_frames gets its default 1.
  write_file("vad_config.json", R"({"prefill_frames":-3,"speech_threshold":1})");
  auto vad = config_of(get("vad"));
  EXPECT_EQ(vad["prefill_frames"], 14);
  EXPECT_EQ(vad["speech_threshold"], 1.0);
  EXPECT_EQ(vad["onset_frames"], 1);

  // The same truncated text has different results by section: meeting detection logs once and
  // answers its defaults, while diarization answers an internal error.
  write_file("meeting_detection_config.json", "{");
  {
    util::testing::LogCapture logs;
    EXPECT_EQ(config_of(get("meeting-detection")), Json(md::to_answer(md::MeetingDetectionConfig{})));
    EXPECT_EQ(logs.count_containing("falling back to defaults"), 1u);
  }
  write_file("speaker_diarization_config.json", "{");
  auto broken = get("diarization");
  EXPECT_EQ(broken.message.result(), http::status::internal_server_error);
  EXPECT_EQ(error_code(broken), "internal");

  // Reading this file changes it. The method rms becomes channel, enabled turns from false to
  // true, and the method is written back to disk.
  write_file("speaker_identification.json", R"({"detection_method":"rms","enabled":false})");
  auto upgraded = config_of(get("speaker-identification"));
  EXPECT_EQ(upgraded["detection_method"], "channel");
  EXPECT_EQ(upgraded["enabled"], true);
  EXPECT_EQ(stored("speaker_identification.json")["detection_method"], "channel");
  // The text is kept to show that the upgrade settles: the second read gives the same answer and
  // leaves the file byte for byte as it was.
  const auto rewritten = read_file("speaker_identification.json");
  EXPECT_EQ(config_of(get("speaker-identification")), upgraded);
  EXPECT_EQ(read_file("speaker_identification.json"), rewritten);
}

TEST_F(ConfigRoutesTest, AFailedLabelResetIsNotRetriedAndNeverFailsTheRead) {
  const std::string text = R"({"host_label":"Me","guest_label":"Guest"})";
  write_file("speaker_identification.json", text);
  // Declared outside the limited block so that the messages can be counted after the limit has
  // been lifted.
  util::testing::LogCapture logs;
  {
    // The router's own database writes would fail too, so the host's read is asked directly.
    util::testing::FileSizeLimit limit(8);
    // Both reads must answer the canonical label although it cannot be saved. Two rounds are
    // needed to tell a single attempt from one repeated on each read.
    for (int i = 0; i < 2; ++i) {
      auto value = read_section_file("speaker-identification");
      ASSERT_TRUE(value) << value.error().message;
      EXPECT_EQ((*value)["host_label"], "Host");
    }
  }
  // One message for two reads means the second did not try to save again. The file check after it
  // shows that the failed write left the earlier text whole.
  EXPECT_EQ(logs.count_containing("Failed to persist speaker label reset"), 1u);
  EXPECT_EQ(read_file("speaker_identification.json"), text);
}

TEST_F(ConfigRoutesTest, AnUnlistedSectionIsRefusedAndCountedOnReadsOnly) {
  const std::string message =
      "unknown config section 'VAD'; valid sections: vad, diarization, speaker-identification, meeting-detection, "
      "global-shortcut, audio-player, custom-words, initial-prompt";
  // Section names are matched by exact letter case, so VAD is unknown although vad is listed.
  auto read = get("VAD");
  EXPECT_EQ(read.message.result(), http::status::unprocessable_entity);
  EXPECT_EQ(error_code(read), "invalid_request");
  EXPECT_EQ(error_message(read), message);
  EXPECT_EQ(deps_->fake_host->tracked_as("config_section_miss").size(), 1u);

  // The body is not JSON, yet the answer is the one about the section: the name is checked before
  // the body is parsed. The miss count stays at 1 because the write adds nothing to it.
  auto write = put("VAD", "not json");
  EXPECT_EQ(write.message.result(), http::status::unprocessable_entity);
  EXPECT_EQ(error_message(write), message);
  EXPECT_EQ(deps_->fake_host->tracked_as("config_section_miss").size(), 1u);
  // The file reader refuses an unlisted name by itself, without the route in front of it.
  EXPECT_FALSE(read_section_file("Vad"));
}

TEST(ConfigAllowlist, SecretLookingKeysAreWithheldInWalkOrder) {
  // Matching keys are withheld whatever their value is: a number, a string, a boolean or a whole
  // object. The object under secret is replaced as one piece, so inner_token gets no path of its
  // own, and monkey stays although it contains key.
  auto value = Json::parse(R"({"apiKey":7,"list":[{"token_id":"t"}],"monkey":1,"nested":{"Password":true,"api-key":3},)"
                           R"("secret":{"inner_token":1}})");
  std::vector<std::string> withheld;
  auto redacted = config_allowlist::redact_at(value, "", withheld);
  EXPECT_EQ(withheld, (std::vector<std::string>{"apiKey", "list[0].token_id", "nested.Password", "secret"}));
  EXPECT_EQ(redacted.dump(), R"({"apiKey":"[withheld]","list":[{"token_id":"[withheld]"}],"monkey":1,)"
                             R"("nested":{"Password":"[withheld]","api-key":3},"secret":"[withheld]"})");
  // With an empty starting path a top-level array gives [0].SECRET, with no dot in front.
  std::vector<std::string> top;
  config_allowlist::redact_at(Json::parse(R"([{"SECRET":1}])"), "", top);
  EXPECT_EQ(top, std::vector<std::string>{"[0].SECRET"});
}

TEST(ConfigBodies, BodiesBecomeTheSectionValueOrAreRefused) {
  struct Case {
    const char* section;
    const char* body;
    const char* value;  // the section value, or null when refused
    const char* error;
  };
  // The null pill_position_pt counts as present, so the field reported missing is pill_enabled.
  // Both strings must outlive the table below, which stores their c_str pointers.
  const std::string shortcut_missing_pill =
      R"({"enabled":true,"custom_shortcut":null,"floating_button_position":{"vertical":"top","horizontal":"left"},)"
      R"("pill_position_pt":null})";
  // The value 4294967295 is the largest a u32 holds; a later case sends one more and is refused.
  const std::string vad_ok =
      R"({"enabled":true,"prefill_frames":1,"onset_frames":2,"hangover_frames":3,"speech_threshold":0.5,)"
      R"("silence_threshold":1,"redemption_time_ms":4294967295})";
  // A body in the shape of a GET answer is unwrapped when its config is an object; with config set
  // to true it is treated as an unknown field. A repeated enabled takes the last value, but
  // enabled beside preferenceEnabled is a duplicate, since diarization reads both as one field.
  // For zeta followed by alpha the error names alpha, so unknown fields are not reported in body
  // order.
  const Case cases[] = {
      {"audio-player", R"({"config":{"enabled":false},"section":"vad","withheld":["x"]})", R"({"enabled":false})", ""},
      {"audio-player", R"({"config":true,"enabled":true})", nullptr, "unknown field `config`, expected `enabled`"},
      {"audio-player", R"({"enabled":true,"enabled":false})", R"({"enabled":false})", ""},
      {"initial-prompt", R"({"volume":1})", nullptr, "unknown field `volume`, expected `enabled` or `default_prompt`"},
      {"diarization", R"({"enabled":true,"effectivelyEnabled":false,"configured":null})", R"({"enabled":true})", ""},
      {"diarization", R"({"preferenceEnabled":false})", R"({"enabled":false})", ""},
      {"diarization", "{}", nullptr, "missing field `preferenceEnabled`"},
      {"diarization", R"({"enabled":true,"preferenceEnabled":true})", nullptr, "duplicate field `preferenceEnabled`"},
      {"global-shortcut", shortcut_missing_pill.c_str(), nullptr,
       "full-object-replace: missing required field 'pill_enabled'"},
      {"global-shortcut", "[]", nullptr, "config body must be a JSON object"},
      {"global-shortcut", R"({"zzz":1})", nullptr, "full-object-replace: missing required field 'enabled'"},
      {"vad", vad_ok.c_str(),
       R"({"enabled":true,"hangover_frames":3,"onset_frames":2,"prefill_frames":1,"redemption_time_ms":4294967295,)"
       R"("silence_threshold":1.0,"speech_threshold":0.5})",
       ""},
      {"vad", R"({"prefill_frames":-1})", nullptr, "invalid value: integer `-1`, expected u64"},
      {"vad", R"({"prefill_frames":2.5})", nullptr, "invalid type: floating point `2.5`, expected u64"},
      {"vad", R"({"redemption_time_ms":4294967296})", nullptr, "invalid value: integer `4294967296`, expected u32"},
      {"vad", R"({"enabled":true,"prefill_frames":1})", nullptr, "missing field `onset_frames`"},
      {"vad", R"({"zeta":1,"alpha":2})", nullptr,
       "unknown field `alpha`, expected one of `enabled`, `prefill_frames`, `onset_frames`, `hangover_frames`, "
       "`speech_threshold`, `silence_threshold`, `redemption_time_ms`"},
      {"vad", "7", nullptr, "invalid type: integer `7`, expected struct VadPutDto"},
      {"custom-words", R"({"enabled":true,"matching_threshold":0.5,"words":[{"word":"Ada","note":1}]})",
       R"({"enabled":true,"matching_threshold":0.5,"words":[{"category":null,"threshold":null,"word":"Ada"}]})", ""},
  };
  for (const auto& c : cases) {
    auto value = parse_config_body(c.section, c.body);
    if (c.value) {
      ASSERT_TRUE(value) << c.section << " " << c.body << ": " << value.error().message;
      // Compares parsed values, so key order and spacing in the expected text do not matter.
      EXPECT_EQ(*value, Json::parse(c.value)) << c.body;
    } else {
      ASSERT_FALSE(value) << c.body;
      EXPECT_EQ(value.error().kind, GatewayErrorKind::InvalidRequest) << c.body;
      EXPECT_EQ(value.error().message, c.error) << c.body;
    }
  }
  // Text that is not JSON has its own kind of message, which gives the position; only the line
  // part is checked, not the full wording.
  auto malformed = parse_config_body("vad", "{\"enabled\":");
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().message.find("line 1"), std::string::npos) << malformed.error().message;
}

TEST_F(ConfigRoutesTest, WritesFollowEachFilesStorageRules) {
  // Starts with a key the section does not know. The vad write merges into the file and keeps it,
  // while the custom-words write further down replaces its file and drops a key of the same kind.
  write_file("vad_config.json", R"({"custom":"kept","enabled":false})");
  const std::string vad =
      R"({"enabled":true,"prefill_frames":1,"onset_frames":2,"hangover_frames":3,"speech_threshold":0.5,)"
      R"("silence_threshold":0.25,"redemption_time_ms":700})";
  auto answer = put("vad", vad);
  EXPECT_EQ(config_of(answer), Json::parse(vad));
  EXPECT_EQ(Json::parse(answer.message.body())["withheld"], Json::array());
  EXPECT_EQ(stored("vad_config.json")["custom"], "kept");
  EXPECT_EQ(stored("vad_config.json")["redemption_time_ms"], 700);

  write_file("custom_words.json", R"({"custom":"dropped","enabled":false,"matching_threshold":0.2,"words":[]})");
  config_of(put("custom-words", R"({"enabled":true,"matching_threshold":0.5,"words":[]})"));
  EXPECT_FALSE(stored("custom_words.json").contains("custom"));

  // A refused body touches nothing.
  EXPECT_EQ(put("vad", R"({"enabled":true})").message.result(), http::status::unprocessable_entity);
  // Still 700 from the accepted write, so the body with missing fields was refused before anything
  // was stored.
  EXPECT_EQ(stored("vad_config.json")["redemption_time_ms"], 700);

  // A null pill position keeps the stored one; the answer shows null.
  auto shortcut = [](std::string_view position) {
    // Only the position varies. pill_enabled is sent as null because the body must name each
    // field, even one without a value.
    return R"({"enabled":true,"custom_shortcut":"Ctrl+K","floating_button_position":{"vertical":"top",)"
           R"("horizontal":"left"},"pill_position_pt":)" +
           std::string(position) + R"(,"pill_enabled":null})";
  };
  // The first write stores the position 10.5, 20; the second sends null. The answer then repeats
  // the null while the file still holds the first position, so the answer shows what was sent and
  // not what is stored.
  config_of(put("global-shortcut", shortcut(R"({"x":10.5,"y":20})")));
  auto kept = config_of(put("global-shortcut", shortcut("null")));
  EXPECT_TRUE(kept["pill_position_pt"].is_null());
  EXPECT_EQ(stored("global_shortcut_config.json")["pill_position_pt"], Json::parse(R"({"x":10.5,"y":20.0})"));
  EXPECT_EQ(stored("global_shortcut_config.json")["custom_shortcut"], "Ctrl+K");

  // The label written is answered; a later read shows the canonical one.
  const std::string identification =
      R"({"enabled":true,"detection_method":"channel","host_label":"Me","guest_label":"Guest","rms_hysteresis":1.5})";
  // The write stores and answers Me as given; it is the read that resets the label, so the two
  // answers differ without another write between them.
  EXPECT_EQ(config_of(put("speaker-identification", identification))["host_label"], "Me");
  EXPECT_EQ(config_of(get("speaker-identification"))["host_label"], "Host");
}

TEST_F(ConfigRoutesTest, MeetingDetectionWritesAreClampedOnDiskAndReachTheRunningDetector) {
  {
    util::testing::LogCapture logs;
    // With no detector registered the write still succeeds and leaves a log message. The answer
    // repeats the delay of 1 that was sent, while the file and the next read have 3.
    auto answer = put("meeting-detection", MEETING_BODY);
    EXPECT_EQ(config_of(answer)["auto_record_start_delay_seconds"], 1);
    EXPECT_EQ(logs.count_containing("No detector state found, config will be applied on next start"), 1u);
  }
  EXPECT_EQ(stored("meeting_detection_config.json")["auto_record_start_delay_seconds"], 3);
  // The interval of 0 is stored as sent, so the raising of low values applies to the start delay
  // and not to this field.
  EXPECT_EQ(stored("meeting_detection_config.json")["check_interval_seconds"], 0);
  EXPECT_EQ(config_of(get("meeting-detection"))["auto_record_start_delay_seconds"], 3);

  // From here on a write also reaches the detector. The list must hold one entry: the earlier
  // write is not replayed on registration.
  register_detector();
  config_of(put("meeting-detection", MEETING_BODY));
  std::lock_guard lock(sink_->mutex);
  ASSERT_EQ(sink_->applied.size(), 1u);
  // The detector receives the delay as stored, 3, and not the 1 from the body, so it runs on the
  // same value a restart would load.
  EXPECT_EQ(sink_->applied[0].auto_record_start_delay_seconds, 3u);
  EXPECT_EQ(sink_->applied[0].check_interval_seconds, 0u);
  EXPECT_EQ(sink_->applied[0].ignored_apps, std::vector<std::string>{"a"});
}

TEST_F(ConfigRoutesTest, AFolderThatCannotBeMadeIsAnInvalidRequest) {
  // The application-data folder's parent is a regular file.
  util::testing::write_file(home_->path() / "blocker", "x");
  // Set after the routes were built, so this works only because the folder is looked up again at
  // the time of the write.
  home_->env().set("XDG_CONFIG_HOME", (home_->path() / "blocker").string());
  auto answer = put("audio-player", R"({"enabled":false})");
  // The failure to make the folder is answered as 422 with the cause in the message, and not as an
  // internal error.
  EXPECT_EQ(answer.message.result(), http::status::unprocessable_entity) << answer.message.body();
  EXPECT_NE(error_message(answer).find("Failed to create config directory"), std::string::npos)
      << error_message(answer);
}

TEST_F(ConfigRoutesTest, ArmingAutomaticRecordingsNeedsTheRecordScopeAndFromAfarThePrearm) {
  // Starts with detection on and automatic start off, so setting that one flag is what arms it.
  write_file("meeting_detection_config.json", R"({"enabled":true,"auto_record_start_enabled":false})");
  const auto read_write = provision({"read", "write"}).token.raw;
  const auto write_record = provision({"write", "record"}, true).token.raw;
  const auto arm = meeting_body(true, true);

  // The caller is local and may write, so the missing record scope is the only obstacle. The file
  // check shows that the refusal came before the write.
  auto refused = put("meeting-detection", arm, read_write);
  EXPECT_EQ(refused.message.result(), http::status::forbidden);
  EXPECT_EQ(error_code(refused), "insufficient_scope");
  EXPECT_EQ(error_message(refused), "arming meeting-detection auto-record requires the Record scope");
  EXPECT_EQ(stored("meeting_detection_config.json")["auto_record_start_enabled"], false);

  // This token has the record scope, so the answer moves on to the second condition: a caller that
  // is not on loopback also needs the prearm.
  auto remote = put("meeting-detection", arm, write_record, "192.168.1.20");
  EXPECT_EQ(remote.message.result(), http::status::forbidden);
  EXPECT_EQ(error_code(remote), "not_prearmed");
  EXPECT_EQ(stored("meeting_detection_config.json")["auto_record_start_enabled"], false);

  // Turning it off, changing the end or the delays needs no record scope.
  config_of(put("meeting-detection", meeting_body(true, false, R"({"auto_record_end_enabled":true})"), read_write));

  // The IPv6 loopback address counts as local, so no prearm is asked for. This is the first write
  // here that really arms.
  config_of(put("meeting-detection", arm, write_record, "::1"));
  // Kept armed: the write scope alone, from anywhere.
  config_of(put("meeting-detection", meeting_body(true, true, R"({"auto_record_start_delay_seconds":30})"), writer_,
                "127.0.0.1"));

  // Detection off with auto start on is not armed; switching detection on arms it.
  config_of(put("meeting-detection", meeting_body(false, true), writer_));
  // Armed means both flags are on. The file now has automatic start on and detection off, so
  // turning detection on is a change from unarmed to armed and needs the record scope again, even
  // though the automatic start flag itself does not change.
  auto switched_on = put("meeting-detection", meeting_body(true, true), writer_);
  EXPECT_EQ(switched_on.message.result(), http::status::forbidden);
  EXPECT_EQ(error_code(switched_on), "insufficient_scope");

  // The flag is set before build runs again, so the rebuilt routes answer with the prearm in
  // place.
  state_.remote_recording_prearmed = true;
  build();
  // The refused write left detection off, so this request from afar truly arms and does not merely
  // keep an armed state. It is the same request that was answered with not_prearmed above.
  config_of(put("meeting-detection", arm, write_record, "192.168.1.20"));
  EXPECT_EQ(stored("meeting_detection_config.json")["enabled"], true);
  EXPECT_EQ(stored("meeting_detection_config.json")["auto_record_start_enabled"], true);
}

}  // namespace
}  // namespace corvane::gateway
