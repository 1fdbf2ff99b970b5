/*
 * Runs the recording preferences against real store files in a temporary home: load, save, root
 * change, the backend migration and the commands built on them. Most tests write a store file,
 * open fresh stores on it, act, and then compare both the returned record and the JSON on disk,
 * since a load may fall back to defaults while the file has to stay as it was. The audio server
 * restrictor and the capture backend selector are process-wide hooks that tests replace to observe
 * a save, and TearDown clears them. One test runs two threads to show that an interface save and a
 * root change do not overwrite each other.
 */
#include "config/recording_preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "config/tests/settings_test_support.h"
#include "shell/headless/headless_shell.h"
#include "shell/kv_store.h"
#include "util/log.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;

constexpr std::string_view kPrefsTarget = "corvane::config::recording_preferences";

// Member order matters: the paths are taken from `tmp`, so it has to be declared, and thus built,
// before them.
struct RecordingPreferencesTest : ::testing::Test {
  util::testing::TempDir tmp{"prefs", util::testing::TempDir::Home::Isolate};
  const fs::path dir = tmp.path();
  const fs::path home = tmp.home();
  const fs::path app_data = tmp.app_data();
  util::testing::LogCapture logs;
  std::unique_ptr<shell::FileKvStores> stores;

  void SetUp() override {
    fs::create_directories(app_data);
    // The stores receive a function for the folder, not the folder itself; it captures the
    // fixture, which outlives them because they are its member.
    stores = std::make_unique<shell::FileKvStores>([this]() -> util::Result<fs::path> { return app_data; });
  }
  void TearDown() override {
    // Tests install lambdas that refer to their own local variables. Left in place, a hook would
    // be called by a later test's save after those variables are gone.
    set_audio_server_restrictor({});
    set_capture_backend_selector({});
  }

  fs::path store_file() { return app_data / "recording_preferences.json"; }
  fs::path default_root() { return home / "corvane-recordings"; }

  // A store file with these top-level entries, opened afresh.
  void write_store(const OrderedJson& contents) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the new stores open it. Entries that are not passed in are gone, as the file is replaced
    // whole.
    std::ofstream(store_file()) << contents.dump(2);
    stores = std::make_unique<shell::FileKvStores>([this]() -> util::Result<fs::path> { return app_data; });
  }
  // Parses the file directly instead of asking `stores`, so a value that is held in memory but was
  // not written does not pass.
  OrderedJson stored() { return OrderedJson::parse(util::testing::read_file(store_file())); }

  // Matches by prefix because several messages end in an error text that varies.
  bool logged(util::LogLevel level, std::string_view prefix) {
    for (const auto& text : logs.messages(level, kPrefsTarget)) {
      if (text.starts_with(prefix)) return true;
    }
    return false;
  }

  OrderedJson full_record() {
    // All ten keys are present, and folders, auto_save, file_format, microphone and the retention
    // keys differ from the defaults. A load that falls back is thereby told apart from one that
    // read the record. The backend is already "coreaudio", so loading this record triggers no
    // migration.
    return OrderedJson::parse(R"({"save_folder": "/data/save", "recordings_root": "/data/rec", "auto_save": false,
      "file_format": "wav", "preferred_mic_device": "USB Mic", "preferred_system_device": null,
      "system_audio_backend": "coreaudio", "audio_retention_days": 30, "retention_mode": "whole_meeting",
      "retention_ack": "30:whole_meeting"})");
  }
};

TEST_F(RecordingPreferencesTest, DefaultFolderFollowsTheUserFolders) {
  struct Case {
    const char* what;
    const char* user_dirs;  // nullptr: no file
    const char* videos_env;
    fs::path expected;
  };
  // The cases fix the order of choice: a usable videos folder from the file, then the videos
  // variable of the environment, then documents, then home. The value "$HOME/" means the folder is
  // disabled, so it is passed over and documents win. In the last case the file names documents,
  // yet /mnt/videos from the environment comes first.
  const std::vector<Case> cases = {
      {"no user folders", nullptr, nullptr, home / "corvane-recordings"},
      {"videos relative to home", "# comment\nXDG_VIDEOS_DIR=\"$HOME/My Videos\"\n", nullptr,
       home / "My Videos" / "corvane-recordings"},
      {"absolute videos", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_VIDEOS_DIR=\"/srv/media/\"\n", nullptr,
       fs::path("/srv/media/corvane-recordings")},
      {"videos disabled: documents", "XDG_VIDEOS_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", nullptr,
       home / "Docs" / "corvane-recordings"},
      {"relative value is not a folder", "XDG_VIDEOS_DIR=\"Videos\"\n", nullptr, home / "corvane-recordings"},
      {"environment when the file is silent", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "/mnt/videos",
       fs::path("/mnt/videos/corvane-recordings")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case without a file would otherwise read the one from the case before. Removing a path
    // that does not exist is no error, so this also works in the first round.
    fs::remove(dir / "config" / "user-dirs.dirs");
    if (c.user_dirs) std::ofstream(dir / "config" / "user-dirs.dirs") << c.user_dirs;
    if (c.videos_env) {
      tmp.env().set("XDG_VIDEOS_DIR", c.videos_env);
    } else {
      tmp.env().unset("XDG_VIDEOS_DIR");
    }
    EXPECT_EQ(get_default_recordings_folder(), c.expected);
  }
  // The last case left the variable set to an absolute folder, which would satisfy the check below
  // without the home lookup being used.
  tmp.env().unset("XDG_VIDEOS_DIR");

  // Without HOME the account's home folder is used, never the working folder.
  tmp.env().unset("HOME");
  EXPECT_TRUE(get_default_recordings_folder().is_absolute());
  auto answer = get_default_recordings_folder_path_command();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_string());
  EXPECT_ANSWER_MATCHES_SCHEMA("get_default_recordings_folder_path", *answer);
}

TEST_F(RecordingPreferencesTest, EmptyStoreGivesTheDefaultRecordWithoutWriting) {
  auto p = load_recording_preferences(*stores);
  EXPECT_EQ(p.save_folder, default_root());
  EXPECT_EQ(p.recordings_root, default_root());
  EXPECT_TRUE(p.auto_save);
  EXPECT_EQ(p.file_format, "mp4");
  // Four optionals are tested at once: the expression is false when none of them holds a value.
  EXPECT_FALSE(p.preferred_mic_device || p.preferred_system_device || p.audio_retention_days || p.retention_ack);
  EXPECT_EQ(p.system_audio_backend, "coreaudio");
  EXPECT_EQ(p.retention_mode, RetentionMode::AudioOnly);
  EXPECT_TRUE(logged(util::LogLevel::Info, "No stored preferences found, using defaults"));
  // Defaults are computed for the caller and not stored, and the default folder is not created
  // until something is saved or opened.
  EXPECT_FALSE(fs::exists(store_file()));
  EXPECT_FALSE(fs::exists(default_root()));

  auto answer = get_recording_preferences_command(*stores);
  ASSERT_TRUE(answer.has_value());
  // Compares the text and not the parsed value, which also fixes the order of the keys and that
  // unset options are sent as null instead of being left out.
  EXPECT_EQ(answer->dump(),
            "{\"save_folder\":\"" + default_root().string() + "\",\"recordings_root\":\"" + default_root().string() +
                "\",\"auto_save\":true,\"file_format\":\"mp4\",\"preferred_mic_device\":null,"
                "\"preferred_system_device\":null,\"system_audio_backend\":\"coreaudio\","
                "\"audio_retention_days\":null,\"retention_mode\":\"audio_only\",\"retention_ack\":null}");
}

TEST_F(RecordingPreferencesTest, MissingOptionalKeysTakeTheirDefaults) {
  // The three keys without a default, save_folder, auto_save and file_format, are all given.
  // Leaving out any one of them would discard the record, as the next test shows.
  write_store({{"preferences", {{"save_folder", "/data/save"}, {"auto_save", false}, {"file_format", "wav"},
                                {"extra", 1}}}});
  auto p = load_recording_preferences(*stores);
  EXPECT_EQ(p.save_folder, "/data/save");
  EXPECT_EQ(p.recordings_root, default_root());
  EXPECT_FALSE(p.auto_save);
  EXPECT_EQ(p.file_format, "wav");
  EXPECT_EQ(p.retention_mode, RetentionMode::AudioOnly);
  EXPECT_FALSE(p.audio_retention_days);
  EXPECT_EQ(p.system_audio_backend, "coreaudio");

  // The unknown key is dropped by the next save; other keys of the store file stay.
  write_store({{"preferences", full_record()}, {"transfer_leftover_sources", {"/old"}}});
  auto full = load_recording_preferences(*stores);
  // The root in the full record lies outside the test's folder, so it is replaced before the save.
  full.recordings_root = dir / "rec";
  ASSERT_TRUE(save_recording_preferences(*stores, full));
  auto file = stored();
  EXPECT_EQ(file["transfer_leftover_sources"], OrderedJson::array({"/old"}));
  EXPECT_FALSE(file["preferences"].contains("extra"));
  EXPECT_EQ(file["preferences"]["audio_retention_days"], 30);
  EXPECT_EQ(file["preferences"]["retention_ack"], "30:whole_meeting");
}

TEST_F(RecordingPreferencesTest, AnUnreadableRecordGivesTheWholeDefaultRecord) {
  struct Case {
    const char* what;
    const char* key;
    OrderedJson value;  // discarded: the key is removed
    // When true the key is erased and `value` is not used. The absent and the null auto_save carry
    // the same nullptr and differ in this flag alone.
    bool remove;
  };
  // Null is refused where a key has a default, as with recordings_root and retention_mode, so null
  // is not the same as absent. Days must fit 32 unsigned bits: 4294967296 is one more than the
  // largest such value.
  const std::vector<Case> cases = {
      {"missing auto_save", "auto_save", nullptr, true},
      {"null auto_save", "auto_save", nullptr, false},
      {"missing save_folder", "save_folder", nullptr, true},
      {"missing file_format", "file_format", nullptr, true},
      {"null recordings_root", "recordings_root", nullptr, false},
      {"numeric file_format", "file_format", 4, false},
      {"text auto_save", "auto_save", "yes", false},
      {"negative days", "audio_retention_days", -1, false},
      {"fractional days", "audio_retention_days", 1.5, false},
      {"days beyond 32 bits", "audio_retention_days", 4294967296ULL, false},
      {"unknown retention mode", "retention_mode", "forever", false},
      {"null retention mode", "retention_mode", nullptr, false},
      {"numeric device", "preferred_mic_device", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OrderedJson record = full_record();
    if (c.remove) {
      record.erase(c.key);
    } else {
      record[c.key] = c.value;
    }
    write_store({{"preferences", record}});
    // Without this the warning from the previous case would satisfy the check below even if this
    // case logged nothing.
    logs.clear();
    auto p = load_recording_preferences(*stores);
    // One bad key discards the other nine as well; no valid part of the record is carried over.
    EXPECT_EQ(p, RecordingPreferences::defaults());
    EXPECT_TRUE(logged(util::LogLevel::Warn, "Failed to deserialize preferences: "));
    EXPECT_EQ(stored()["preferences"], record);  // left as it was until the next save
  }

  write_store({{"preferences", "not an object"}});
  EXPECT_EQ(load_recording_preferences(*stores), RecordingPreferences::defaults());
}

TEST_F(RecordingPreferencesTest, AKeyGivenTwiceFails) {
  // The reader takes raw text because an OrderedJson object keeps one value per key, so a repeated
  // key could no longer be seen after parsing.
  auto read = parse_recording_preferences(
      R"({"save_folder": "/a", "auto_save": true, "file_format": "mp4", "auto_save": false})");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().find("duplicate field `auto_save`"), std::string::npos) << read.error();

  // A store file repeating a key is refused whole: the defaults are used and the file is kept.
  const std::string text =
      R"({"preferences": {"save_folder": "/a", "recordings_root": "/r", "recordings_root": "/s",)"
      R"( "auto_save": true, "file_format": "mp4"}})";
  // Written as plain text for the same reason: write_store takes an OrderedJson, which cannot hold
  // the repeated recordings_root.
  std::ofstream(store_file()) << text;
  EXPECT_EQ(load_recording_preferences(*stores), RecordingPreferences::defaults());
  EXPECT_TRUE(logged(util::LogLevel::Warn, "Failed to access store: "));
  EXPECT_EQ(util::testing::read_file(store_file()), text);

  // The opposite case: a full record without repeats survives reading and writing back with every
  // key equal.
  auto ok = parse_recording_preferences(full_record().dump());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(recording_preferences_to_json(*ok), full_record());
}

TEST_F(RecordingPreferencesTest, TheBackendMigrationRunsOnceWithItsMarker) {
  OrderedJson record = full_record();
  record["system_audio_backend"] = "ScreenCaptureKit";
  write_store({{"preferences", record}, {"transfer_leftover_sources", {"/x"}}});

  // A single load changes the stored backend and sets the marker in the file, and leaves the
  // unrelated key alone.
  EXPECT_EQ(load_recording_preferences(*stores).system_audio_backend, "coreaudio");
  auto file = stored();
  EXPECT_EQ(file["preferences"]["system_audio_backend"], "coreaudio");
  EXPECT_EQ(file[std::string(BACKEND_MIGRATION_KEY)], true);
  EXPECT_EQ(file["transfer_leftover_sources"], OrderedJson::array({"/x"}));
  EXPECT_TRUE(logged(util::LogLevel::Info, "Migrated the stored ScreenCaptureKit backend choice to Core Audio"));

  // With the marker set, a stored "screencapturekit" stays in the file but still loads as "coreaudio"; so does
  // any other text without the marker.
  for (auto [backend, marker] : {std::pair<const char*, bool>{"screencapturekit", true}, {"pulse", false},
                                 {"screencapturekitt", false}}) {
    SCOPED_TRACE(backend);
    record["system_audio_backend"] = backend;
    OrderedJson contents = {{"preferences", record}};
    // With the marker the migration counts as done. The other two values run without it: "pulse"
    // is a different backend and "screencapturekitt" is one letter too long, so matching the start
    // of the text would not be enough.
    if (marker) contents[std::string(BACKEND_MIGRATION_KEY)] = true;
    write_store(contents);
    EXPECT_EQ(load_recording_preferences(*stores).system_audio_backend, "coreaudio");
    // The file must be equal to what was written, so "coreaudio" appears in the loaded record
    // only, and a load that migrates nothing must not add the marker.
    EXPECT_EQ(stored(), contents);
  }
}

TEST_F(RecordingPreferencesTest, ARelativeRootIsRefusedWithTheQuotedPath) {
  write_store({{"preferences", full_record()}});
  const std::string before = util::testing::read_file(store_file());
  int restricted = 0;
  // Counts calls to the hook, to show that a refused root is turned down before the audio server
  // hears of it.
  set_audio_server_restrictor([&](const fs::path&) { ++restricted; });

  auto p = load_recording_preferences(*stores);
  p.recordings_root = "recordings";
  auto saved = save_recording_preferences(*stores, p);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "recordings_root must be an absolute path, got \"recordings\"");

  // An empty path is not absolute and is refused by the same rule, with the empty quotes kept in
  // the message.
  auto set = set_recordings_root(*stores, "");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "recordings_root must be an absolute path, got \"\"");
  EXPECT_EQ(util::testing::read_file(store_file()), before);
  EXPECT_EQ(restricted, 0);
  // A relative path would resolve against the working folder, so this is where a folder created
  // before the check would turn up.
  EXPECT_FALSE(fs::exists("recordings"));
}

TEST_F(RecordingPreferencesTest, SetRecordingsRootCreatesStoresAndMovesTheAudioServer) {
  write_store({{"preferences", full_record()}});
  std::vector<fs::path> restricted;
  int backend_selected = 0;
  set_audio_server_restrictor([&](const fs::path& root) { restricted.push_back(root); });
  set_capture_backend_selector([&] { ++backend_selected; });

  // Neither level exists yet, so the change has to create the parent as well as the root.
  const fs::path root = dir / "new" / "place";
  ASSERT_TRUE(set_recordings_root(*stores, root));
  EXPECT_TRUE(fs::is_directory(root));
  struct stat st{};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One root change tells the audio server once, with the new root, and selects the capture
  // backend once.
  EXPECT_EQ(restricted, std::vector<fs::path>{root});
  EXPECT_EQ(backend_selected, 1);
  EXPECT_TRUE(logged(util::LogLevel::Info, "Successfully persisted recording preferences to disk"));

  auto p = load_recording_preferences(*stores);
  EXPECT_EQ(p.recordings_root, root);
  // A root change loads the stored record, replaces one field and saves it, so the other
  // preferences survive.
  EXPECT_EQ(p.save_folder, "/data/save");
  EXPECT_EQ(p.retention_ack, "30:whole_meeting");

  // A store that cannot be read (a FIFO in its place): the load falls back to the defaults and the save reports
  // the store error.
  fs::remove(store_file());
  // Opening a FIFO for reading waits until a writer appears. The store has to look at the file
  // type before it opens the path, or this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(store_file().c_str(), 0600), 0);
  // New stores are needed because the old ones have already been used with the regular file.
  stores = std::make_unique<shell::FileKvStores>([this]() -> util::Result<fs::path> { return app_data; });
  EXPECT_EQ(get_recordings_root(*stores), default_root());
  EXPECT_TRUE(logged(util::LogLevel::Warn, "Failed to access store: "));
  auto failed = set_recordings_root(*stores, dir / "third");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to access store: ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with("not a regular file")) << failed.error();
  // Still the one call from the first change: a save that fails must not point the audio server at
  // a root that was not stored.
  EXPECT_EQ(restricted.size(), 1u);
}

TEST_F(RecordingPreferencesTest, AMalformedStoreIsKeptAsBakAndNoLongerBlocksSaves) {
  std::ofstream(store_file()) << "{broken";
  logs.clear();
  EXPECT_EQ(get_recordings_root(*stores), default_root());
  // Both conditions have to hold for the same message, which `logged` cannot check, as it looks at
  // the prefix alone.
  bool named = false;
  for (const auto& text : logs.messages(util::LogLevel::Warn, kPrefsTarget)) {
    named = named || (text.starts_with("Failed to access store: ") &&
                      text.find("recording_preferences.json") != std::string::npos);
  }
  EXPECT_TRUE(named);

  // A save after a parse failure starts a new store, and the broken text must then be found under
  // the .bak name, byte for byte.
  ASSERT_TRUE(set_recordings_root(*stores, dir / "fresh"));
  EXPECT_EQ(util::testing::read_file(app_data / "recording_preferences.json.bak"), "{broken");
  EXPECT_EQ(stored()["preferences"]["recordings_root"], (dir / "fresh").string());
  EXPECT_EQ(get_recordings_root(*stores), dir / "fresh");
}

TEST_F(RecordingPreferencesTest, AFailedSaveLeavesTheRootThatIsOnDisk) {
  ASSERT_TRUE(set_recordings_root(*stores, dir / "first"));
  // The folder is made beforehand so that writing the store is the step that fails. The record
  // with its ten keys is far longer than the 64 bytes allowed below.
  fs::create_directories(dir / "second-but-much-longer-name-than-the-first");
  // Declared outside the block so the limit is lifted before the result is checked.
  util::Status failed;
  {
    testing::FileSizeLimit limit(64);
    failed = set_recordings_root(*stores, dir / "second-but-much-longer-name-than-the-first");
  }
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to save store to disk: ")) << failed.error();
  // Asks the same stores that failed to save. If the new root stayed in memory after the failure,
  // this would return it while the disk still names the first.
  EXPECT_EQ(get_recordings_root(*stores), dir / "first");
  EXPECT_EQ(stored()["preferences"]["recordings_root"], (dir / "first").string());
}

TEST_F(RecordingPreferencesTest, AnInterfaceSaveNeverWritesBackAReplacedRoot) {
  constexpr int kRounds = 1000;
  // Roots are named by round number, so a root's age can be read from its last path element. Round
  // 0 is stored before the threads start.
  ASSERT_TRUE(set_recordings_root(*stores, dir / "r" / "0"));
  // std::stoi throws on a name that is not a number, so a default root written by mistake would
  // not pass unnoticed as some round.
  auto index_of = [&](const fs::path& root) { return std::stoi(root.filename().string()); };
  std::atomic<int> completed{0};
  std::atomic<bool> done{false};
  // Widen the window between the interface save's load and its write: in every 50th round, when that save
  // announces itself, give the root changer up to 20 ms to finish a round. Under the lock it cannot.
  const auto interface_thread = std::this_thread::get_id();
  // Needs no atomic: the thread test comes first in the condition below, so only the interface
  // thread reaches the increment.
  int announced = 0;
  // The sink refers to locals of this test, which is why the previous one is kept and put back
  // before the function returns.
  auto previous_sink = util::exchange_log_sink([&](const util::LogRecord& r) {
    if (std::this_thread::get_id() != interface_thread || !r.message.starts_with("Saving recording preferences") ||
        ++announced % 50 != 0) {
      return;
    }
    // Waits for a round that finishes after this point. The wait ends when the count moves, when
    // the changer is done or after 20 ms, so a lock that holds the changer back costs time but
    // cannot hang the test.
    const int seen = completed.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (completed.load() == seen && !done.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  });
  std::thread roots([&] {
    for (int i = 1; i < kRounds; ++i) {
      EXPECT_TRUE(set_recordings_root(*stores, dir / "r" / std::to_string(i)));
      // Stored after the change has returned, so the count never names a root that is not yet on
      // disk.
      completed.store(i);
    }
    done.store(true);
  });
  // The root an interface save has just written (handed to the audio server right after the write) is never
  // older than a root change that had already finished.
  std::atomic<int> stale{0};
  set_audio_server_restrictor([&](const fs::path& written) {
    // The root changer calls this hook too and is filtered out. Example: the interface save loads
    // root 6, root 7 is stored and counted, then the save writes 6 back: 6 < 7 counts as stale.
    // The check relies on the hook running before another root change can finish; otherwise a
    // correct save could be counted.
    if (std::this_thread::get_id() == interface_thread && index_of(written) < completed.load()) ++stale;
  });
  // Carries the default root, as an interface with an outdated view might send. The command must
  // take the root from the store instead.
  RecordingPreferences incoming = RecordingPreferences::defaults();
  // Runs at least kRounds saves and goes on until the changer has finished, so the two overlap
  // whichever is faster.
  for (int round = 0; round < kRounds || !done.load(); ++round) {
    incoming.auto_save = round % 2 == 0;
    EXPECT_TRUE(set_recording_preferences_command(*stores, incoming));
  }
  // Joined before the sink is swapped and before the locals used by the thread go out of scope.
  roots.join();
  util::set_log_sink(std::move(previous_sink));
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(get_recordings_root(*stores), dir / "r" / std::to_string(kRounds - 1));
  EXPECT_EQ(stored()["preferences"]["recordings_root"], (dir / "r" / std::to_string(kRounds - 1)).string());
}

TEST_F(RecordingPreferencesTest, TheInterfaceSaveKeepsTheRootAndRetention) {
  OrderedJson record = full_record();
  record["recordings_root"] = (dir / "rec").string();
  write_store({{"preferences", record}});

  // Differs from the stored record in folder, format, device and backend, which must be taken
  // over, and in root and retention, which must not.
  RecordingPreferences incoming;
  incoming.save_folder = "/elsewhere";
  incoming.recordings_root = "/somewhere/else";
  incoming.auto_save = true;
  incoming.file_format = "mp3";
  incoming.preferred_mic_device = "Headset";
  incoming.system_audio_backend.reset();
  // Retention is held as a group: the stored 30 days, whole_meeting and the matching
  // acknowledgement must all stay, not just some of them.
  incoming.audio_retention_days = 7;
  incoming.retention_mode = RetentionMode::AudioOnly;
  auto answer = set_recording_preferences_command(*stores, incoming);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->is_null());

  auto p = load_recording_preferences(*stores);
  EXPECT_EQ(p.save_folder, "/elsewhere");
  EXPECT_EQ(p.file_format, "mp3");
  EXPECT_EQ(p.preferred_mic_device, "Headset");
  EXPECT_EQ(p.recordings_root, dir / "rec");
  EXPECT_EQ(p.audio_retention_days, 30u);
  EXPECT_EQ(p.retention_mode, RetentionMode::WholeMeeting);
  EXPECT_EQ(p.retention_ack, "30:whole_meeting");
  // Clearing the backend is a choice that is stored as null; it is not replaced by the default on
  // the way to disk.
  EXPECT_TRUE(stored()["preferences"]["system_audio_backend"].is_null());

  // A stored relative root cannot be saved through the interface either.
  record["recordings_root"] = "rel";
  write_store({{"preferences", record}});
  // The incoming root is absolute, yet the save is refused: the stored "rel" replaces it before
  // the check. The prefix in the message is added by the command.
  auto refused = set_recording_preferences_command(*stores, incoming);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Failed to save recording preferences: recordings_root must be an absolute path, got \"rel\"");

  // The argument decoder of the command layer uses the strict reader.
  OrderedJson bad = full_record();
  bad.erase("auto_save");
  EXPECT_THROW(bad.get<RecordingPreferences>(), std::exception);
  EXPECT_EQ(full_record().get<RecordingPreferences>().file_format, "wav");
}

TEST_F(RecordingPreferencesTest, EnsureRecordingsDirectory) {
  std::ofstream(dir / "file") << "x";
  // An existing path is accepted as it is, even a regular file, and is left unchanged.
  EXPECT_TRUE(ensure_recordings_directory(dir / "file"));
  EXPECT_TRUE(fs::is_regular_file(dir / "file"));

  auto relative = ensure_recordings_directory("corvane-relative");
  ASSERT_FALSE(relative.has_value());
  EXPECT_FALSE(fs::exists("corvane-relative"));

  auto under_file = ensure_recordings_directory(dir / "file" / "sub");
  ASSERT_FALSE(under_file.has_value());
  // Error 20 is ENOTDIR on Linux: a path element that should be a folder is a file. The system's
  // error number must reach the message.
  EXPECT_NE(under_file.error().find("(os error 20)"), std::string::npos) << under_file.error();
}

TEST_F(RecordingPreferencesTest, FolderCommandsUseTheShell) {
  shell::ShellHooks hooks;
  hooks.app_data_dir = [this]() -> util::Result<fs::path> { return app_data; };
  auto built = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(built.has_value()) << built.error();
  auto& sh = **built;

  // open_recordings_folder creates the missing default root and opens it.
  auto opened = open_recordings_folder_command(sh);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(fs::is_directory(default_root()));
  EXPECT_EQ(sh.opened(), std::vector<std::string>{default_root().string()});

  // Starts the coroutine on the shell's own executor and blocks this thread until it ends. The
  // dialog answer has to be scripted before each call, since the command would otherwise find none
  // to take.
  auto pick = [&] {
    return boost::asio::co_spawn(sh.runtime().executor(), select_recording_folder_command(sh),
                                 boost::asio::use_future)
        .get();
  };
  sh.script_dialog(fs::path("/picked/folder"));
  auto chosen = pick();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, OrderedJson("/picked/folder"));
  sh.script_dialog(shell::Cancel{});
  auto cancelled = pick();
  ASSERT_TRUE(cancelled.has_value());
  // Cancelling is a successful answer of null, not an error.
  EXPECT_TRUE(cancelled->is_null());
  for (const auto& answer : {*chosen, *cancelled}) EXPECT_ANSWER_MATCHES_SCHEMA("select_recording_folder", answer);
  EXPECT_TRUE(logged(util::LogLevel::Info, "User cancelled recordings folder selection"));
  EXPECT_FALSE(fs::exists(store_file()));  // picking stores nothing
}

TEST_F(RecordingPreferencesTest, CommandsThroughTheDispatcher) {
  auto table = std::make_shared<shell::CommandTable>();
  // Adding an entry reports failure, so two commands under one name would show up here.
  for (auto& entry : recording_preferences_commands()) ASSERT_TRUE(table->add(std::move(entry)));
  EXPECT_EQ(table->size(), 5u);
  shell::Dispatcher dispatcher(table);
  shell::ShellHooks hooks;
  hooks.app_data_dir = [this]() -> util::Result<fs::path> { return app_data; };
  // The hooks are moved into the shell when it is built, so the handler has to be set before that.
  hooks.invoke_handler = dispatcher.handler();
  auto built = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(built.has_value()) << built.error();
  auto& sh = **built;

  OrderedJson record = full_record();
  record.erase("file_format");
  // file_format has no default, so decoding the argument fails and the command itself is not run.
  // The message names both the argument and the command.
  auto refused = sh.invoke("set_recording_preferences", {{"preferences", record}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().get<std::string>().starts_with("invalid args `preferences` for command "
                                                             "`set_recording_preferences`: "))
      << refused.error();

  record["file_format"] = "ogg";
  auto saved = sh.invoke("set_recording_preferences", {{"preferences", record}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  auto loaded = sh.invoke("get_recording_preferences");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)["file_format"], "ogg");
  // The argument asked for /data/rec. Nothing was stored before, so the kept root is the default
  // one, and the save also created its folder.
  EXPECT_EQ((*loaded)["recordings_root"], default_root().string());  // the stored (default) root is kept
  EXPECT_TRUE(fs::is_directory(default_root()));
}

}  // namespace
}  // namespace corvane::config
