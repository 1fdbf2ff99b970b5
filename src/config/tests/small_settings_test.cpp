// The one-record settings files (initial prompt, audio player, speaker diarization), argument decoding and the
// start-up step that creates the default files.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "config/audio_player.h"
#include "config/custom_words.h"
#include "config/default_config_files.h"
#include "config/initial_prompt.h"
#include "config/speaker_diarization_config.h"
#include "config/vad_config.h"
#include "settings_test_support.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"

namespace corvane::config {
namespace {

using testing::golden;
using util::OrderedJson;

class SmallSettingsTest : public testing::SettingsFolderTest {};

// Each key is read alone: a missing or mistyped one takes its default without failing the reading.
// Only text that is not JSON makes the file an error.
TEST_F(SmallSettingsTest, InitialPromptPerKeyReading) {
  using namespace initial_prompt;
  auto missing = command::get_initial_prompt_config();
  ASSERT_TRUE(missing);
  EXPECT_EQ(util::to_compact(*missing), R"({"enabled":false,"default_prompt":"Meeting discussion with team members."})");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_initial_prompt_config", *missing);

  struct Case {
    const char* file;
    const char* answer;
  };
  // In the second case the number 1 is no boolean, so enabled falls back to false, while the empty
  // string beside it is a valid prompt and is kept. In the last case the document is a bare string
  // without keys, so both defaults apply.
  const Case cases[] = {
      {R"({"enabled":"yes"})", R"({"enabled":false,"default_prompt":"Meeting discussion with team members."})"},
      {R"({"enabled":1,"default_prompt":""})", R"({"enabled":false,"default_prompt":""})"},
      {R"({"enabled":true,"default_prompt":5})", R"({"enabled":true,"default_prompt":"Meeting discussion with team members."})"},
      {R"("text")", R"({"enabled":false,"default_prompt":"Meeting discussion with team members."})"},
  };
  for (const auto& c : cases) {
    write_file(FILE_NAME, c.file);
    auto answer = command::get_initial_prompt_config();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(util::to_compact(*answer), c.answer) << c.file;
    EXPECT_ANSWER_MATCHES_SCHEMA("get_initial_prompt_config", *answer);
  }
  write_file(FILE_NAME, "{");
  auto broken = get_initial_prompt_config();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to parse initial prompt config: ")) << broken.error();

  // The strict reader has no defaults: an omission that the file reader forgives is an error in a
  // command argument.
  EXPECT_EQ(from_json_strict(OrderedJson::parse(R"({"enabled":true})")).error(), "missing field `default_prompt`");
}

TEST_F(SmallSettingsTest, InitialPromptSaveGolden) {
  using namespace initial_prompt;
  // The accented letters carry non-ASCII text through both the file and the answer, so the two
  // golden files also pin how it is written.
  ASSERT_TRUE(command::save_initial_prompt_config({true, "Agenda: budget \u00e9t\u00e9"}));
  EXPECT_EQ(read_file(FILE_NAME), golden("initial_prompt.json"));
  EXPECT_EQ(util::to_compact(*command::get_initial_prompt_config()), golden("initial_prompt_answer.json"));
}

// Unlike the initial prompt, this record is read as a whole, and one bad field fails the reading.
// A missing file is still no error: it answers enabled and is not created by being read.
TEST_F(SmallSettingsTest, AudioPlayerIsStrict) {
  using namespace audio_player;
  EXPECT_EQ(util::to_compact(*command::get_audio_player_config()), R"({"enabled":true})");
  EXPECT_FALSE(exists(FILE_NAME));

  struct Case {
    const char* file;
    const char* error;
  };
  // A plain JSON parse keeps one of two equal keys without complaint, so the duplicate case shows
  // that repeats are noticed. An empty file is an error, unlike a missing one; its expected text
  // stops at the prefix because the rest is the parser's wording.
  const Case cases[] = {
      {"{}", "Failed to parse audio player config: missing field `enabled`"},
      {R"({"enabled":null})", "Failed to parse audio player config: invalid type: null, expected a boolean"},
      {R"({"enabled":true,"enabled":false})", "Failed to parse audio player config: duplicate field `enabled`"},
      {"", "Failed to parse audio player config: "},
  };
  for (const auto& c : cases) {
    write_file(FILE_NAME, c.file);
    auto config = get_audio_player_config();
    ASSERT_FALSE(config) << c.file;
    EXPECT_TRUE(config.error().starts_with(c.error)) << config.error();
  }
  // Unknown keys are ignored. The value false differs from the missing-file default of true, which
  // shows that it came from the file.
  write_file(FILE_NAME, R"({"enabled":false,"volume":3})");
  EXPECT_FALSE(get_audio_player_config()->enabled);

  ASSERT_TRUE(command::save_audio_player_config({false}));
  EXPECT_EQ(read_file(FILE_NAME), golden("audio_player.json"));
  EXPECT_EQ(util::to_compact(*command::get_audio_player_config()), golden("audio_player_answer.json"));
}

TEST_F(SmallSettingsTest, SpeakerDiarizationStrictFileAndEffectiveSwitch) {
  using namespace speaker_diarization;
  auto effective = command::get_speaker_diarization_effective_config();
  ASSERT_TRUE(effective);
  EXPECT_EQ(util::to_compact(*effective), R"({"preferenceEnabled":false,"effectivelyEnabled":false,"configured":false})");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_speaker_diarization_effective_config", *effective);

  // Saving false leaves both switches as they were and turns only configured from false to true,
  // so a stored "off" can be told from no choice at all.
  ASSERT_TRUE(command::save_speaker_diarization_config({false}));
  EXPECT_EQ(util::to_compact(*command::get_speaker_diarization_effective_config()),
            R"({"preferenceEnabled":false,"effectivelyEnabled":false,"configured":true})");

  ASSERT_TRUE(save_speaker_diarization_config({true}));
  EXPECT_EQ(read_file(FILE_NAME), golden("speaker_diarization_config.json"));
  EXPECT_EQ(util::to_compact(*command::get_speaker_diarization_effective_config()),
            golden("speaker_diarization_effective_answer.json"));
  EXPECT_TRUE(*is_speaker_diarization_effectively_enabled());

  write_file(FILE_NAME, R"({"enabled":true,"other":1})");
  EXPECT_TRUE(get_speaker_diarization_config()->enabled);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_speaker_diarization_config", *command::get_speaker_diarization_config());
  // A malformed file must surface as an error from the plain check and from the command, not pass
  // for a disabled switch.
  for (const char* bad : {"{}", R"({"enabled":"true"})", R"({"enabled":true,"enabled":true})"}) {
    write_file(FILE_NAME, bad);
    auto err = is_speaker_diarization_effectively_enabled();
    ASSERT_FALSE(err) << bad;
    EXPECT_TRUE(err.error().starts_with("Failed to parse speaker diarization config: ")) << err.error();
    EXPECT_FALSE(command::get_speaker_diarization_effective_config());
  }
}

}  // namespace
}  // namespace corvane::config

namespace corvane::config {
namespace {

// The dispatcher decodes command arguments with get<T>(); the records' strict readers must be what it finds.
TEST_F(SmallSettingsTest, EveryWriterKeepsAMalformedFileAsBak) {
  struct Case {
    std::string_view file;
    const char* malformed;
    std::function<util::Status()> save;
  };
  // The first two texts are not JSON. The last two parse, but enabled has the wrong type, which
  // the strict records count as malformed too, so those bytes are also kept.
  const Case cases[] = {
      {custom_words::FILE_NAME, "{\"words\": [", [] { return custom_words::save_custom_words_config({}); }},
      {initial_prompt::FILE_NAME, "{oops", [] { return initial_prompt::save_initial_prompt_config({}); }},
      {audio_player::FILE_NAME, R"({"enabled": "yes"})", [] { return audio_player::save_audio_player_config({}); }},
      {speaker_diarization::FILE_NAME, R"({"enabled": 1})",
       [] { return speaker_diarization::save_speaker_diarization_config({}); }},
  };
  for (const auto& c : cases) {
    write_file(c.file, c.malformed);
    ASSERT_TRUE(c.save()) << c.file;
    EXPECT_EQ(read_file(std::string(c.file) + ".bak"), c.malformed) << c.file;
    // A well-formed file is replaced without a copy: the .bak keeps the malformed bytes.
    ASSERT_TRUE(c.save()) << c.file;
    EXPECT_EQ(read_file(std::string(c.file) + ".bak"), c.malformed) << c.file;
  }
}

// The refusal has to come before any reading, because neither of these two files would ever reach
// an end.
TEST_F(SmallSettingsTest, ReadersRefuseWhatIsNotABoundedRegularFile) {
  std::filesystem::create_directories(app_dir());
  // The folder must exist first, since mkfifo creates no parents. No process writes to this pipe,
  // so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(file(audio_player::FILE_NAME).c_str(), 0600), 0);
  // The link leads to a device that yields zeros without end.
  std::filesystem::create_symlink("/dev/zero", file(custom_words::FILE_NAME));
  auto fifo = audio_player::get_audio_player_config();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "Failed to read audio player config: not a regular file");
  auto zero = custom_words::get_custom_words_config();
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "Failed to read custom words config: not a regular file");
}

TEST(SettingsArgumentDecoding, GetUsesTheStrictReaders) {
  auto prompt = util::OrderedJson::parse(R"({"enabled":true,"default_prompt":"p","x":1})")
                    .get<initial_prompt::InitialPromptConfigData>();
  EXPECT_EQ(prompt, (initial_prompt::InitialPromptConfigData{true, "p"}));
  // The library's own type errors do not derive from std::invalid_argument, so this catch would
  // miss them. Catching here therefore shows that the record's strict reader ran.
  try {
    (void)util::OrderedJson::parse(R"({"enabled":1})").get<speaker_diarization::SpeakerDiarizationConfig>();
    ADD_FAILURE() << "accepted a number";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `1`, expected a boolean");
  }
}

}  // namespace
}  // namespace corvane::config

namespace corvane::config {
namespace {

class StartupFilesTest : public testing::SettingsFolderTest {};

// Both log lines are expected from a single start, so the failure of one file does not keep the
// next from being tried. The second start, with the obstacle gone, shows that an earlier failure
// is not remembered.
TEST_F(StartupFilesTest, FailuresAreLoggedAndStartupGoesOn) {
  // Only the parent is created, so that a regular file can take the folder's name and make its
  // creation fail.
  std::filesystem::create_directories(app_dir().parent_path());
  { std::ofstream(app_dir()) << "a file where the folder belongs"; }
  {
    testing::LogCapture logs;
    initialize_default_config_files();
    EXPECT_EQ(logs.count_containing("Failed to initialize custom words config: Failed to create config directory: "),
              1u);
    EXPECT_EQ(logs.count_containing("Failed to initialize VAD config: Failed to create config directory: "), 1u);
  }
  std::filesystem::remove(app_dir());
  initialize_default_config_files();
  EXPECT_EQ(read_file(custom_words::FILE_NAME), golden("custom_words_default.json"));
  EXPECT_EQ(read_file(vad_config::FILE_NAME), golden("vad_config_default.json"));
  // The new folder is open to its owner alone, mode 0700.
  EXPECT_EQ(std::filesystem::status(app_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(StartupFilesTest, TemporaryFilesOfWritersThatAreGoneAreRemoved) {
  // Yields the id of a process that has ended. The waitpid below is needed because an unreaped
  // child still holds its id.
  pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string own = std::to_string(::getpid());
  std::filesystem::create_directories(app_dir());
  // A temporary name is the target file, the writer's process id, a number and .tmp. These two
  // carry the dead id and must go, whichever settings file they belong to.
  write_file("custom_words.json." + dead + ".0.tmp", "{\"words\": [");
  write_file("recording_preferences.json." + dead + ".17.tmp", "{");
  write_file("custom_words.json." + own + ".3.tmp", "in progress");  // this process's own write
  // Process 1 exists as long as the system runs, so this writer counts as alive.
  write_file("audio_player.json.1.0.tmp", "a live process's");
  // Holds the dead id but lacks the number after it, so it does not fit the pattern and stays.
  write_file("notes." + dead + ".tmp", "not a temporary name");
  std::filesystem::create_symlink("/nowhere", file("vad_config.json." + dead + ".1.tmp"));

  initialize_default_config_files();
  EXPECT_FALSE(exists("custom_words.json." + dead + ".0.tmp"));
  EXPECT_FALSE(exists("recording_preferences.json." + dead + ".17.tmp"));
  EXPECT_TRUE(exists("custom_words.json." + own + ".3.tmp"));
  EXPECT_TRUE(exists("audio_player.json.1.0.tmp"));
  EXPECT_TRUE(exists("notes." + dead + ".tmp"));
  // The link's target does not exist, and exists() follows links, so it would answer false even
  // with the link in place. is_symlink looks at the link itself.
  EXPECT_TRUE(std::filesystem::is_symlink(file("vad_config.json." + dead + ".1.tmp")));
}

}  // namespace
}  // namespace corvane::config
