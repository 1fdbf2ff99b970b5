// A meeting's folder, audio file, opener and degradation rate, as the page calls them through the command table:
// the stored folder resolved against the current root, and what each call lets the web view load.
#include "api/meeting_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/tests/api_test_support.h"
#include "config/recording_preferences.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using shell::AssetGrant;
using util::LogLevel;
using util::testing::LogCapture;

// Stored as a bare name in most rows here, so the commands have to join it to the current
// recordings root to reach a folder.
constexpr std::string_view MEETING = "Standup_2025-03-01_09-30";

// Adds a recordings root below the temporary directory to the shared API fixture. Rows come from
// add_meeting, folders from folder() and touch(), and the outcome is read from the answer text,
// the grants and the log.
class MeetingFolderTest : public testing::MeetingsApiTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because use_root() already needs the shell and its stores.
    MeetingsApiTest::SetUp();
    use_root(tmp_ / "rec");
  }

  // Changes the stored preference and root_ together, so the paths a test expects follow the root
  // the commands resolve against. It creates no directory itself.
  void use_root(const fs::path& root) {
    root_ = root;
    auto set = config::set_recordings_root(shell_->stores(), root);
    ASSERT_TRUE(set) << set.error();
  }

  // Creates missing parents too, so the first folder below a root also brings the root into being.
  // Calling it for an existing folder is harmless.
  fs::path folder(const fs::path& where, std::string_view name = MEETING) {
    fs::create_directories(where / name);
    return where / name;
  }

  static void touch(const fs::path& file, std::string_view text = "x") { util::testing::write_file(file, text); }

  static std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

  // Grants add up over the calls of one test, so a comparison with the whole list also proves that
  // no earlier call granted more.
  std::vector<AssetGrant> grants() const { return shell_->asset_scope().grants(); }

  fs::path root_;
};

TEST_F(MeetingFolderTest, FolderPathResolvesTheStoredRowAgainstTheCurrentRoot) {
  const fs::path first = folder(root_);
  add_meeting("rel", "R", "2025-03-01T09:30:00Z", std::string(MEETING));
  add_meeting("abs", "A", "2025-03-01T09:30:00Z", "/elsewhere/Other");
  add_meeting("none", "N", "2025-03-01T09:30:00Z");

  EXPECT_EQ(call("api_get_meeting_folder_path", {{"meetingId", "rel"}}), quoted(first));
  // The answer is the joined path, while the grant holds the canonical one with links resolved. A
  // folder grant carries false, true here and a file grant true, false, so the two kinds cannot be
  // mixed up unnoticed.
  EXPECT_EQ(grants(), (std::vector<AssetGrant>{{fs::canonical(first), false, true}}));

  // Nothing is created below the new root, and the path is still answered: a relative row follows
  // the root without a check that the folder exists. The absolute row below ignores the root.
  use_root(tmp_ / "moved");
  EXPECT_EQ(call("api_get_meeting_folder_path", {{"meetingId", "rel"}}), quoted(tmp_ / "moved" / MEETING));
  EXPECT_EQ(call("api_get_meeting_folder_path", {{"meetingId", "abs"}}), "\"/elsewhere/Other\"");
  EXPECT_EQ(call("api_get_meeting_folder_path", {{"meetingId", "none"}}), "null");
  EXPECT_EQ(call("api_get_meeting_folder_path", {{"meetingId", "missing"}}), "null");

  LogCapture logs;
  // A blank id is an error, while an unknown id is a plain null. The three spaces in the expected
  // log text are one separator and the two of the id itself.
  EXPECT_EQ(call("api_get_meeting_folder_path", {{"meetingId", "  "}}),
            R"(error: "encountered unexpected or invalid data: meeting_id cannot be empty")");
  EXPECT_TRUE(logs.any_starting_with(LogLevel::Error, "Error getting folder_path for meeting   : "));
}

// Three rows lead to the home directory or the root itself, which must not be opened to the web
// view as if they were one meeting's folder. The fourth is an ordinary folder and is granted.
TEST_F(MeetingFolderTest, TheScopeWidensOnlyToMeetingFolders) {
  const fs::path outside = folder(tmp_ / "old-root");
  add_meeting("home", "H", "2025-03-01T09:30:00Z", tmp_.home().string());
  add_meeting("root", "R", "2025-03-01T09:30:00Z", root_.string());
  add_meeting("old", "O", "2025-03-01T09:30:00Z", outside.string());
  // No folder() call has made the root in this test, and the link below needs an existing parent
  // directory.
  fs::create_directories(root_);
  // By its name the link lies inside the root, but it resolves to the home directory. A check on
  // the unresolved path would let it through.
  fs::create_directory_symlink(tmp_.home(), root_ / "link-home");
  add_meeting("link", "L", "2025-03-01T09:30:00Z", "link-home");

  LogCapture logs;
  // A refused grant does not change the answer: the path still comes back, and the refusal shows
  // only as one warning for each of the three ids.
  for (const char* id : {"home", "root", "link"}) {
    const std::string answer = call("api_get_meeting_folder_path", {{"meetingId", id}});
    EXPECT_TRUE(answer.starts_with("\"/")) << id << ": " << answer;
  }
  EXPECT_TRUE(grants().empty());
  EXPECT_EQ(logs.count_containing("Failed to add "), 3u);
  EXPECT_TRUE(logs.any_starting_with(LogLevel::Warn, "Failed to add "));

  // This folder lies outside the current root and is granted all the same, so meetings recorded
  // under an earlier root keep working.
  EXPECT_EQ(call("api_get_meeting_folder_path", {{"meetingId", "old"}}), quoted(outside));
  EXPECT_EQ(grants(), (std::vector<AssetGrant>{{fs::canonical(outside), false, true}}));
}

// Each case builds its own folder, so the order of names is tested apart from what other cases
// left on disk.
TEST_F(MeetingFolderTest, AudioPathTakesTheFirstNameThatExists) {
  // The files, directories and dangling links to create in the folder, and the file name expected
  // in the answer; no name means null.
  struct Case {
    const char* id;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::vector<std::string> dangling;
    std::optional<std::string> answer;
  };
  // With audio.mp4 and audio.wav both present, audio.mp4 is answered. A directory of that name
  // still counts as existing, but a dangling link does not, so that case falls through to
  // audio.wav.
  const Case cases[] = {
      {"both", {"audio.wav", "audio.mp4"}, {}, {}, "audio.mp4"},
      {"webm", {"audio.webm"}, {}, {}, "audio.webm"},
      {"dir", {"audio.wav"}, {"audio.mp4"}, {}, "audio.mp4"},
      {"dangling", {"audio.wav"}, {}, {"audio.mp4"}, "audio.wav"},
      {"silent", {"transcripts.json"}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path dir = folder(root_, std::string(c.id) + "_2025-03-01_09-30");
    for (const auto& f : c.files) touch(dir / f);
    for (const auto& d : c.dirs) fs::create_directory(dir / d);
    // Nothing named gone is ever created, so an existence test that follows the link finds no
    // target.
    for (const auto& l : c.dangling) fs::create_symlink(dir / "gone", dir / l);
    add_meeting(c.id, "T", "2025-03-01T09:30:00Z", dir.filename().string());
    const std::string expected = c.answer ? quoted(dir / *c.answer) : "null";
    EXPECT_EQ(call("api_get_meeting_audio_path", {{"meetingId", c.id}}), expected) << c.id;
  }
  // The expected grants stand in the order of the cases. The silent case answers null and adds
  // none.
  const fs::path both = fs::canonical(root_ / "both_2025-03-01_09-30" / "audio.mp4");
  const fs::path webm = fs::canonical(root_ / "webm_2025-03-01_09-30" / "audio.webm");
  const fs::path wav = fs::canonical(root_ / "dangling_2025-03-01_09-30" / "audio.wav");
  // The folder named audio.mp4 is answered but is no file to grant.
  EXPECT_EQ(grants(), (std::vector<AssetGrant>{{both, true, false}, {webm, true, false}, {wav, true, false}}));

  add_meeting("nofolder", "T", "2025-03-01T09:30:00Z");
  EXPECT_EQ(call("api_get_meeting_audio_path", {{"meetingId", "nofolder"}}), "null");
  EXPECT_EQ(call("api_get_meeting_audio_path", {{"meetingId", "missing"}}), "null");
}

// The link sits in the meeting's folder but its target lies beside the root. The answer names the
// link as found, and the grant is refused because the resolved file is outside the folder.
TEST_F(MeetingFolderTest, AnAudioLinkLeadingOutOfItsFolderIsNotGranted) {
  const fs::path dir = folder(root_);
  touch(tmp_ / "secret.mp4");
  fs::create_symlink(tmp_ / "secret.mp4", dir / "audio.mp4");
  add_meeting("m", "T", "2025-03-01T09:30:00Z", std::string(MEETING));
  LogCapture logs;
  EXPECT_EQ(call("api_get_meeting_audio_path", {{"meetingId", "m"}}), quoted(dir / "audio.mp4"));
  EXPECT_TRUE(grants().empty());
  EXPECT_TRUE(logs.any_starting_with(LogLevel::Warn, "Failed to add "));
}

TEST_F(MeetingFolderTest, OpenFolderHandsOnlyAnExistingFolderToTheOpener) {
  const fs::path dir = folder(root_);
  // A plain file where the folder should be: existing is not enough, it has to be a directory.
  touch(root_ / "file_2025-03-01_09-30");
  add_meeting("m", "T", "2025-03-01T09:30:00Z", std::string(MEETING));
  add_meeting("file", "T", "2025-03-01T09:30:00Z", "file_2025-03-01_09-30");
  add_meeting("gone", "T", "2025-03-01T09:30:00Z", "Gone_2025-03-01_09-30");
  add_meeting("null", "T", "2025-03-01T09:30:00Z");

  EXPECT_EQ(call("open_meeting_folder", {{"meetingId", "m"}}), "null");
  // The opener receives the resolved absolute path, not the relative name held in the row.
  EXPECT_EQ(shell_->opened(), std::vector<std::string>{dir.string()});

  EXPECT_EQ(call("open_meeting_folder", {{"meetingId", "file"}}),
            "error: \"Recording folder not found: " + (root_ / "file_2025-03-01_09-30").string() + "\"");
  EXPECT_EQ(call("open_meeting_folder", {{"meetingId", "gone"}}),
            "error: \"Recording folder not found: " + (root_ / "Gone_2025-03-01_09-30").string() + "\"");
  // For the same vanished folder the audio lookup answers null, where opening it is an error.
  EXPECT_EQ(call("api_get_meeting_audio_path", {{"meetingId", "gone"}}), "null");
  EXPECT_EQ(call("open_meeting_folder", {{"meetingId", "null"}}),
            R"(error: "Recording folder path not available for this meeting")");
  EXPECT_EQ(call("open_meeting_folder", {{"meetingId", "missing"}}), R"(error: "Meeting not found")");
  // A blank id is reported like an unknown one here, unlike in the folder path command, which
  // rejects it as invalid data.
  EXPECT_EQ(call("open_meeting_folder", {{"meetingId", " "}}), R"(error: "Meeting not found")");
  // Still the single entry from the first call, so none of the refused calls reached the opener.
  EXPECT_EQ(shell_->opened().size(), 1u);

  // With the table renamed the query itself fails, which must be told apart from a meeting that is
  // not found.
  exec("ALTER TABLE meetings RENAME TO meetings_away");
  const std::string failed = call("open_meeting_folder", {{"meetingId", "m"}});
  EXPECT_TRUE(failed.starts_with(R"(error: "Database error: )")) << failed;
}

TEST_F(MeetingFolderTest, DegradationRateIsTheShareOfSegmentsWithoutWords) {
  // The words argument is spliced in behind the last member, so it must bring its own leading
  // comma. An empty argument gives a segment with no words key at all.
  const auto segment = [](std::string_view words) {
    return std::string(R"({"id":"s","text":"t","audio_start_time":0.0,"audio_end_time":1.0,"duration":1.0,)"
                       R"("display_time":"[00:00]","confidence":0.9,"sequence_id":1)") +
           std::string(words) + "}";
  };
  const std::string word = R"(,"words":[{"word":"t","startSec":0.0,"endSec":1.0}])";
  const auto envelope = [](const std::vector<std::string>& segments) {
    std::string list;
    for (const auto& s : segments) list += (list.empty() ? "" : ",") + s;
    return R"({"version":"1.0","last_updated":"2025-03-01T09:30:00Z","total_segments":)" +
           std::to_string(segments.size()) + R"(,"segments":[)" + list + "]}";
  };
  struct Case {
    const char* id;
    std::optional<std::string> file;
    std::string rate;
  };
  // An empty word list and a missing one both count as without words: the first case has two such
  // segments of four, 2 / 4 = 0.5. The second has one of three, and 0.33333334 is 1 / 3 in single
  // precision. No segments, no file and a broken file give 0.0, so nothing is divided by zero.
  const Case cases[] = {
      {"half", envelope({segment(word), segment(R"(,"words":[])"), segment(""), segment(word)}), "0.5"},
      {"third", envelope({segment(word), segment(""), segment(word)}), "0.33333334"},
      {"empty", envelope({}), "0.0"},
      {"nofile", std::nullopt, "0.0"},
      {"broken", "{\"version\":", "0.0"},
  };
  for (const auto& c : cases) {
    const fs::path dir = folder(root_, std::string(c.id) + "_2025-03-01_09-30");
    if (c.file) touch(dir / "transcripts.json", *c.file);
    add_meeting(c.id, "T", "2025-03-01T09:30:00Z", dir.filename().string());
  }
  LogCapture logs;
  for (const auto& c : cases) {
    EXPECT_EQ(call("api_get_meeting_degradation_rate", {{"meetingId", c.id}}), c.rate) << c.id;
  }
  // Only the broken file is reported. The meeting without a file answers 0.0 without this message.
  EXPECT_EQ(logs.count_containing("transcripts.json read/parse failed for "), 1u);
  EXPECT_TRUE(
      logs.any_starting_with(LogLevel::Info, "meeting half degradation rate: 0.5000 (4 transcribed segments)"));

  add_meeting("nofolder", "T", "2025-03-01T09:30:00Z");
  EXPECT_EQ(call("api_get_meeting_degradation_rate", {{"meetingId", "nofolder"}}), "0.0");
  EXPECT_EQ(call("api_get_meeting_degradation_rate", {{"meetingId", "missing"}}), "0.0");
  // An empty id is rejected, while an unknown meeting or one without a folder simply has the rate
  // 0.0.
  EXPECT_EQ(call("api_get_meeting_degradation_rate", {{"meetingId", ""}}),
            R"(error: "encountered unexpected or invalid data: meeting_id cannot be empty")");
}

}  // namespace
}  // namespace corvane::api
