// The leftover-source list in the recording preferences' store and the launch clean-up on real folder trees: the
// stray intent marker, stale staging folders, the double-store offers and their delayed events.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "recordings/cleanup.h"
#include "recordings/leftover.h"
#include "recordings/tests/recordings_test_support.h"
#include "recordings/transfer_names.h"
#include "shell/runtime.h"
#include "util/log_redact.h"
#include "util/testing/file_size_limit.h"
#include "util/testing/log_capture.h"

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
using testing::RecordingsTest;
using util::LogLevel;
using util::testing::write_file;
constexpr std::string_view kCleanupTarget = "corvane::recordings::cleanup";
constexpr std::string_view kLeftoverTarget = "corvane::recordings::leftover";

// Offers sent at once: the tests that look for events do not wait the real delay.
shell::Task<void> no_wait() { co_return; }

class TransferCleanupTest : public RecordingsTest {
 protected:
  void SetUp() override {
    RecordingsTest::SetUp();
    write_file(tmp_.config_home() / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
    default_folder_ = tmp_.home() / "Videos" / "corvane-recordings";
    ASSERT_EQ(config::get_default_recordings_folder(), default_folder_);
  }

  // Writes the store file's leftover key directly, as an older or damaged run could have left it.
  void store_raw(const util::OrderedJson& value) {
    auto store = stores().open(config::RECORDING_PREFERENCES_STORE);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->put(LEFTOVER_SOURCES_KEY, value));
  }
  util::OrderedJson stored_raw() {
    auto store = stores().open(config::RECORDING_PREFERENCES_STORE);
    if (!store) return nullptr;
    return (*store)->get(LEFTOVER_SOURCES_KEY).value_or(nullptr);
  }

  // The offered paths once `n` events arrived (or five seconds passed).
  std::multiset<std::string> offers(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (shell_->events_named(DOUBLE_STORE_EVENT).size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::multiset<std::string> out;
    for (const auto& e : shell_->events_named(DOUBLE_STORE_EVENT)) {
      EXPECT_EQ(e.window, "");
      EXPECT_EQ(e.payload.size(), 1u);
      out.insert(e.payload.value("path", std::string("?")));
    }
    return out;
  }

  fs::path default_folder_;
};

TEST_F(TransferCleanupTest, ListKeepsOneEntryPerFolderAndReadsMalformedValuesAsEmpty) {
  const fs::path a = tmp_ / "old" / "corvane-recordings";
  add_leftover_source(stores(), a);
  add_leftover_source(stores(), a.string() + "/");
  add_leftover_source(stores(), (tmp_ / "old//corvane-recordings").string());
  EXPECT_EQ(load_leftover_sources(stores()), std::vector<fs::path>{a});
  // The preferences record in the same file is left as it was.
  EXPECT_EQ(config::get_recordings_root(stores()), root_);

  util::testing::LogCapture logs;
  for (const auto& malformed : {util::OrderedJson("/x/corvane-recordings"), util::OrderedJson::parse("[\"/x\", 3]"),
                                util::OrderedJson::parse("{\"a\": \"/x\"}")}) {
    store_raw(malformed);
    EXPECT_TRUE(load_leftover_sources(stores()).empty()) << malformed.dump();
  }
  EXPECT_TRUE(logs.messages(LogLevel::Warn, kLeftoverTarget).empty());

  store_raw("/x/corvane-recordings");
  add_leftover_source(stores(), a);
  EXPECT_EQ(stored_raw(), util::OrderedJson::array({a.string()}));

  // Clearing compares components too and keeps the others in order.
  const fs::path b = tmp_ / "b";
  const fs::path c = tmp_ / "c";
  add_leftover_source(stores(), b);
  add_leftover_source(stores(), c);
  clear_leftover_source(stores(), b.string() + "//");
  EXPECT_EQ(load_leftover_sources(stores()), (std::vector<fs::path>{a, c}));
}

TEST_F(TransferCleanupTest, ConcurrentAddsLoseNoFolder) {
  constexpr int kRounds = 40;
  auto adder = [&](const std::string& side) {
    for (int i = 0; i < kRounds; ++i) add_leftover_source(stores(), tmp_ / (side + std::to_string(i)));
  };
  std::thread left(adder, "l");
  std::thread right(adder, "r");
  left.join();
  right.join();
  const auto listed = load_leftover_sources(stores());
  std::set<fs::path> unique(listed.begin(), listed.end());
  EXPECT_EQ(listed.size(), 2u * kRounds);
  EXPECT_EQ(unique.size(), 2u * kRounds);
}

TEST_F(TransferCleanupTest, UnwritableStoreIsLoggedAndNothingElseFails) {
  const fs::path kept = tmp_ / "kept";
  add_leftover_source(stores(), kept);
  const fs::path lost = tmp_ / "lost" / "corvane-recordings";
  util::testing::LogCapture logs;
  {
    util::testing::FileSizeLimit limit(16);
    add_leftover_source(stores(), lost);
    clear_leftover_source(stores(), kept);
  }
  const auto warnings = logs.messages(LogLevel::Warn, kLeftoverTarget);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("transfer leftover: could not persist leftover source " +
                                      util::redact_path(lost) + ": failed to save store to disk: "))
      << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("transfer leftover: could not clear leftover source " +
                                      util::redact_path(kept) + ": failed to save store to disk: "))
      << warnings[1];
  // Memory and disk still hold the last saved list.
  EXPECT_EQ(load_leftover_sources(stores()), std::vector<fs::path>{kept});
  ASSERT_TRUE(shell_->stores().open(config::RECORDING_PREFERENCES_STORE).value()->reload());
  EXPECT_EQ(load_leftover_sources(stores()), std::vector<fs::path>{kept});
}

TEST_F(TransferCleanupTest, OnlyARegularMarkerFileInTheActiveRootIsRemoved) {
  util::testing::LogCapture logs;
  const fs::path marker = root_ / INTENT_MARKER_NAME;
  write_file(marker, "{}");
  // A marker elsewhere, here in a backup beside the root, is not ours to judge.
  const fs::path other = root_.parent_path() / "corvane-recordings-backup-20250314T093005Z" / INTENT_MARKER_NAME;
  write_file(other, "{}");
  run_launch_cleanup(*shell_, root_, no_wait);
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(logs.messages(LogLevel::Info, kCleanupTarget),
            std::vector<std::string>{"launch cleanup: removed stray intent-marker in active recordings root " +
                                     util::redact_path(root_)});

  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const fs::path target = tmp_ / "target-file";
  write_file(target, "keep");
  for (const Case& c : {Case{"folder", [&] { fs::create_directories(marker / "inner"); }},
                        Case{"link", [&] { fs::create_symlink(target, marker); }}}) {
    logs.clear();
    c.make();
    run_launch_cleanup(*shell_, root_, no_wait);
    EXPECT_TRUE(fs::exists(fs::symlink_status(marker))) << c.name;
    EXPECT_TRUE(logs.messages(LogLevel::Info, kCleanupTarget).empty()) << c.name;
    EXPECT_TRUE(logs.messages(LogLevel::Warn, kCleanupTarget).empty()) << c.name;
    fs::remove_all(marker);
  }
  EXPECT_EQ(util::testing::read_file(target), "keep");
}

TEST_F(TransferCleanupTest, StagingBesideTheRootAndTheDefaultFolderIsRemovedOnlyThere) {
  util::testing::LogCapture logs;
  // The root beside the default folder: one parent, one staging folder, one removal.
  const fs::path shared_root = default_folder_.parent_path() / "mine";
  fs::create_directories(shared_root);
  const fs::path shared = default_folder_.parent_path() / STAGING_FOLDER_NAME;
  write_file(shared / "m_2025-01-01_10-00" / "audio.mp4", "partial");
  write_file(shared / INTENT_MARKER_NAME, "{}");
  run_launch_cleanup(*shell_, shared_root, no_wait);
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_EQ(logs.count_from(kCleanupTarget, "launch cleanup: removed orphan staging dir "), 1u);

  // Different parents: both go. A staging folder in another destination stays.
  logs.clear();
  const fs::path beside_root = root_.parent_path() / STAGING_FOLDER_NAME;
  const fs::path beside_default = default_folder_.parent_path() / STAGING_FOLDER_NAME;
  const fs::path elsewhere = tmp_ / "usb" / STAGING_FOLDER_NAME;
  for (const auto& s : {beside_root, beside_default, elsewhere}) write_file(s / "a.txt", "x");
  run_launch_cleanup(*shell_, root_, no_wait);
  EXPECT_FALSE(fs::exists(beside_root));
  EXPECT_FALSE(fs::exists(beside_default));
  EXPECT_TRUE(fs::exists(elsewhere / "a.txt"));
  EXPECT_EQ(logs.messages(LogLevel::Info, kCleanupTarget),
            (std::vector<std::string>{"launch cleanup: removed orphan staging dir " + util::redact_path(beside_root),
                                      "launch cleanup: removed orphan staging dir " +
                                          util::redact_path(beside_default)}));

  // A link in the staging folder's place goes as a link; the folder it leads to stays whole. A trailing separator
  // of the root names the same parent.
  fs::create_directory_symlink(elsewhere, beside_root);
  run_launch_cleanup(*shell_, root_.string() + "/", no_wait);
  EXPECT_FALSE(fs::exists(fs::symlink_status(beside_root)));
  EXPECT_TRUE(fs::exists(elsewhere / "a.txt"));
}

TEST_F(TransferCleanupTest, TheRecordedStagingOfAnUnfinishedTransferGoesWhereverItIs) {
  // A destination neither beside the root nor beside the default folder: only the record finds it.
  const fs::path elsewhere = tmp_ / "usb" / STAGING_FOLDER_NAME;
  write_file(elsewhere / "m_2025-01-01_10-00" / "audio.mp4", "partial");
  ASSERT_TRUE(record_unfinished_staging(stores(), elsewhere));
  run_launch_cleanup(*shell_, root_, no_wait);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(load_unfinished_staging(stores()), std::nullopt);

  // A record naming anything but a staging folder removes nothing and is dropped.
  const fs::path other = tmp_ / "usb" / "keep";
  write_file(other / "a.txt", "x");
  ASSERT_TRUE(record_unfinished_staging(stores(), other));
  run_launch_cleanup(*shell_, root_, no_wait);
  EXPECT_TRUE(fs::exists(other / "a.txt"));
  EXPECT_EQ(load_unfinished_staging(stores()), std::nullopt);
}

TEST_F(TransferCleanupTest, DefaultFolderIsOfferedOnlyWhenItHoldsDataOutsideTheActiveRoot) {
  // Missing, then empty: nothing.
  EXPECT_EQ(detect_double_store(root_, default_folder_), std::nullopt);
  fs::create_directories(default_folder_);
  EXPECT_EQ(detect_double_store(root_, default_folder_), std::nullopt);
  // Any entry counts, a hidden file too.
  write_file(default_folder_ / ".DS_Store", "");
  EXPECT_EQ(detect_double_store(root_, default_folder_), default_folder_);
  // The root itself is never offered, whatever it holds, nor a folder that holds the root.
  EXPECT_EQ(detect_double_store(default_folder_.string() + "/", default_folder_), std::nullopt);
  EXPECT_EQ(detect_double_store(default_folder_ / "nested", default_folder_), std::nullopt);

  run_launch_cleanup(*shell_, root_, no_wait);
  EXPECT_EQ(offers(1), std::multiset<std::string>{default_folder_.string()});
}

TEST_F(TransferCleanupTest, LeftoversAreOfferedWhileTheyHoldDataAndClearedOnceEmptied) {
  const fs::path emptied = tmp_ / "emptied" / "corvane-recordings";
  const fs::path full = tmp_ / "full" / "corvane-recordings";
  const fs::path gone = tmp_ / "unmounted" / "corvane-recordings";
  const fs::path in_use = root_.parent_path();  // holds the active root
  fs::create_directories(emptied);
  write_file(full / "m_2025-01-01_10-00" / "audio.mp4", "a");
  fs::create_directories(default_folder_);  // empty: not offered by the detection either
  for (const auto& f : {emptied, full, gone, default_folder_, in_use}) add_leftover_source(stores(), f);

  const auto partition = partition_leftover_sources(load_leftover_sources(stores()), root_, default_folder_);
  EXPECT_EQ(partition.offer, std::vector<fs::path>{full});
  EXPECT_EQ(partition.clear, std::vector<fs::path>{emptied});

  util::testing::LogCapture logs;
  for (int launch = 1; launch <= 2; ++launch) {
    run_launch_cleanup(*shell_, root_, no_wait);
    EXPECT_EQ(offers(static_cast<std::size_t>(launch)).count(full.string()), static_cast<std::size_t>(launch));
  }
  EXPECT_EQ(load_leftover_sources(stores()), (std::vector<fs::path>{full, gone, default_folder_, in_use}));
  EXPECT_EQ(logs.count_containing(util::redact_path(gone)), 0u);
  EXPECT_TRUE(logs.messages(LogLevel::Warn, kCleanupTarget).empty());
  EXPECT_EQ(logs.count_from(kCleanupTarget, "launch cleanup: benign double-store at " + util::redact_path(full) +
                                                " offered for cleanup (not auto-deleted)"),
            2u);
}

TEST_F(TransferCleanupTest, OffersArriveLaterEachAsItsOwnEvent) {
  const fs::path a = tmp_ / "a" / "corvane-recordings";
  const fs::path b = tmp_ / "b" / "corvane-recordings";
  write_file(a / "x", "1");
  write_file(b / "y", "2");
  write_file(default_folder_ / "z", "3");
  add_leftover_source(stores(), a);
  add_leftover_source(stores(), b);

  // The offers wait at a gate that opens only after the clean-up has returned.
  auto gate = std::make_shared<shell::Channel<int>>();
  OfferWait wait = [gate]() -> shell::Task<void> { co_await gate->receive(); };
  run_launch_cleanup(*shell_, root_, wait);
  EXPECT_TRUE(shell_->events_named(DOUBLE_STORE_EVENT).empty());
  for (int i = 0; i < 3; ++i) gate->send(i);
  EXPECT_EQ(offers(3), (std::multiset<std::string>{a.string(), b.string(), default_folder_.string()}));

  // A failed send is logged by the offer's own task.
  util::testing::LogCapture logs;
  shell_->clear_events();
  shell_->fail_emits("window gone");
  emit_double_store(*shell_, a, no_wait);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (logs.count_from(kCleanupTarget, "launch cleanup: could not emit double-store offer (window gone)") == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(logs.count_from(kCleanupTarget, "launch cleanup: could not emit double-store offer (window gone)"), 1u);
}

TEST_F(TransferCleanupTest, TheDefaultOfferWaitIsHalfASecond) {
  write_file(default_folder_ / "z", "3");
  const auto started = std::chrono::steady_clock::now();
  run_launch_cleanup(*shell_, root_);
  EXPECT_EQ(offers(1).size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, DOUBLE_STORE_OFFER_DELAY);
}

}  // namespace
}  // namespace corvane::recordings
