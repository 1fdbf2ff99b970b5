// The tracker of uploaded imports: admission by live count and byte budget, the decoded-size estimate, the life
// of a reservation, the clean-up task on the event bus and the start-up sweep of the upload folder.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "gateway/lifecycle/import_lifecycle.h"
#include "gateway/tests/gateway_test_support.h"
#include "gateway/tests/listener_test_support.h"
#include "gateway/tests/sent_events.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

using testing::eventually;
using util::testing::write_file;
namespace fs = std::filesystem;

// The unit of the sizes below; the shift is done on a 64-bit value, so multiples such as 4 * GiB
// stay exact.
constexpr std::uint64_t GiB = 1ULL << 30;

// Builds a fresh tracker with the gateway's own limits, so each call starts from zero and one step
// cannot use up another's budget. The arguments are the byte budget, the number of live imports
// and the largest decoded size.
std::shared_ptr<ImportTempLifecycle> gateway_tracker() {
  return std::make_shared<ImportTempLifecycle>(IMPORT_BUDGET_BYTES, IMPORT_MAX_LIVE, IMPORT_DECODED_LIMIT_BYTES);
}

// Admission charges the declared size times a weight that depends on the extension. For mp4 the
// weight is 3: 2 GiB is 2147483648 bytes, charged as 6442450944, and three such uploads make the
// 19327352832 expected below. The "bin" and "MP4" steps show that an extension the tracker does
// not recognise is charged once.
TEST(ImportAdmission, TheLiveCountAndTheByteBudgetBoundReservations) {
  auto tracker = gateway_tracker();
  std::vector<ImportReservation> held;
  for (int i = 0; i < 3; ++i) {
    auto r = tracker->reserve("mp4", 2 * GiB);
    ASSERT_TRUE(r) << i;
    // A ticket gives its slot back when it is destroyed, so the three are moved into a vector to
    // stay live. Left in r, each would be released at the end of its loop pass.
    held.push_back(std::move(*r));
  }
  EXPECT_EQ(tracker->in_flight_bytes(), 19327352832ULL);
  EXPECT_EQ(tracker->live_import_count(), 3u);
  auto fourth = tracker->reserve("wav", 1);
  ASSERT_FALSE(fourth);
  // The 5 comes out again as the Retry-After header of the upload route's 429 answer.
  EXPECT_EQ(fourth.error(), Rejected(BudgetFull{5}));

  held.pop_back();  // dropping an uncommitted ticket releases it
  EXPECT_EQ(tracker->live_import_count(), 2u);
  EXPECT_EQ(tracker->in_flight_bytes(), 2 * 6442450944ULL);

  auto exact = gateway_tracker();
  auto whole = exact->reserve("bin", IMPORT_BUDGET_BYTES);
  ASSERT_TRUE(whole) << "a total equal to the budget is admitted";
  EXPECT_FALSE(exact->reserve("bin", 1)) << "nothing more fits";
  EXPECT_FALSE(gateway_tracker()->reserve("bin", IMPORT_BUDGET_BYTES + 1));
  EXPECT_FALSE(gateway_tracker()->reserve("webm", UINT64_MAX)) << "a product past 64 bits saturates, not wraps";

  auto capitals = gateway_tracker();
  // Callers have to pass the extension in lower case, as validated_extension does for uploads.
  // "MP4" misses the weight of mp4 and is charged 2 GiB instead of 6 GiB.
  auto upper = capitals->reserve("MP4", 2 * GiB);
  ASSERT_TRUE(upper);
  EXPECT_EQ(capitals->in_flight_bytes(), 2 * GiB) << "extensions compare byte for byte";
}

// The estimate is the stored size times a factor: 3 for flac, 2 for wav, 12 for mp3 and for the
// unrecognised "FLAC". The pairs stand one byte apart around the limit. For flac, 1431655765 * 3 =
// 4294967295 passes and 1431655766 * 3 = 4294967298 is refused; for wav, 2147483648 * 2 =
// 4294967296 still passes.
TEST(ImportAdmission, TheDecodedEstimateIsCheckedAgainstTheLimit) {
  struct Case {
    const char* extension;
    std::uint64_t stored;
    // Empty when the check should pass, otherwise the estimate that the refusal must report.
    std::optional<std::uint64_t> refused_estimate;
  };
  const std::vector<Case> cases = {
      {"flac", 1431655765ULL, std::nullopt},      {"flac", 1431655766ULL, 4294967298ULL},
      {"wav", 2147483648ULL, std::nullopt},       {"wav", 2147483649ULL, 4294967298ULL},
      {"mp3", 357913941ULL, std::nullopt},        {"mp3", 357913942ULL, 4294967304ULL},
      {"FLAC", 357913942ULL, 4294967304ULL},
  };
  for (const auto& c : cases) {
    auto tracker = gateway_tracker();
    auto ticket = tracker->reserve(c.extension, 2 * GiB);
    ASSERT_TRUE(ticket);
    auto checked = tracker->reconcile_and_check_decoded(ticket->id(), c.extension, c.stored);
    if (!c.refused_estimate) {
      EXPECT_TRUE(checked) << c.extension << " " << c.stored;
      EXPECT_EQ(tracker->in_flight_bytes(), c.stored) << "the stored size replaces the declared one";
      continue;
    }
    ASSERT_FALSE(checked) << c.extension << " " << c.stored;
    EXPECT_EQ(checked.error(), Rejected(DecodedTooLarge{*c.refused_estimate, IMPORT_DECODED_LIMIT_BYTES}));
    // A refused check has already given the reservation back, so slot and bytes are free while the
    // ticket still exists. The ticket's own release then finds its id gone.
    EXPECT_EQ(tracker->live_import_count(), 0u);
    EXPECT_EQ(tracker->in_flight_bytes(), 0u);
    ticket = std::unexpected(Rejected{});  // the later drop of the refused ticket changes nothing
    EXPECT_EQ(tracker->live_import_count(), 0u);
  }
  // An unknown id does not skip the size check: 4 GiB of mp3 is estimated at 48 GiB and refused
  // although nothing was reserved under 99.
  EXPECT_FALSE(gateway_tracker()->reconcile_and_check_decoded(99, "mp3", 4 * GiB)) << "checked without a reservation";
}

// Follows one import through the order the tracker expects: reserve, correct the charge to the
// stored size, commit to a job id and path, then on_terminal. Commit moves the duty to release
// from the ticket to the job, so the import keeps its slot after the upload request is over.
TEST(ImportAdmission, ACommittedFileStaysCountedUntilItsJobEnds) {
  auto tracker = gateway_tracker();
  auto ticket = tracker->reserve("mp3", 2 * GiB);
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(tracker->reconcile_and_check_decoded(ticket->id(), "mp3", 1000));
  ticket->commit("job-1", "/uploads/a.mp3", 1000);
  ticket = std::unexpected(Rejected{});  // a committed ticket releases nothing when dropped
  EXPECT_EQ(tracker->live_import_count(), 1u);
  EXPECT_EQ(tracker->in_flight_bytes(), 1000u);

  // An unknown job and an unknown reservation id are both ignored, so events about other jobs
  // cannot free this slot.
  EXPECT_EQ(tracker->on_terminal("job-2"), std::nullopt);
  tracker->release(12345);
  EXPECT_EQ(tracker->live_import_count(), 1u);
  // The first terminal call hands back the path and forgets the import, so a repeated event cannot
  // release it twice. The path is returned although the test creates no such file.
  EXPECT_EQ(tracker->on_terminal("job-1"), fs::path("/uploads/a.mp3"));
  EXPECT_EQ(tracker->on_terminal("job-1"), std::nullopt);
  EXPECT_EQ(tracker->live_import_count(), 0u);
  EXPECT_EQ(tracker->in_flight_bytes(), 0u);
}

// Supplies an upload folder on disk and a runtime for the clean-up task. Members are destroyed in
// reverse order, so the runtime goes before the folder its task deletes from.
class ImportFilesTest : public ::testing::Test {
 protected:
  fs::path folder() const { return tmp_.path() / "agent-imports"; }
  // Creates the folder on first use, so a test that never calls it starts without one, which the
  // missing-folder test relies on. The default "audio" is five bytes long, the size that
  // committed() declares.
  fs::path upload(const std::string& name, std::string_view bytes = "audio") {
    fs::create_directories(folder());
    write_file(folder() / name, bytes);
    return folder() / name;
  }
  // A file committed to `job_id`.
  fs::path committed(ImportTempLifecycle& tracker, const std::string& job_id) {
    const auto path = upload(job_id + ".mp3");
    auto ticket = tracker.reserve("mp3", 5);
    // EXPECT, not ASSERT: a failed ASSERT returns without a value, which does not compile in a
    // function that returns a path.
    EXPECT_TRUE(ticket);
    ticket->commit(job_id, path, 5);
    return path;
  }

  util::testing::TempDir tmp_{"cz-gateway-imports"};
  shell::Runtime runtime_{2, 2};
};

TEST_F(ImportFilesTest, TerminalJobEventsDeleteTheirCommittedFilesAndOtherEventsChangeNothing) {
  // Five files are live at once, more than the gateway's own limit admits, so this tracker gets a
  // live count of 5.
  auto tracker = std::make_shared<ImportTempLifecycle>(IMPORT_BUDGET_BYTES, 5, IMPORT_DECODED_LIMIT_BYTES);
  EventBus bus;
  std::map<std::string, fs::path> files;
  for (const char* id : {"done", "cancelled", "failed", "removed", "running"}) files[id] = committed(*tracker, id);
  // The subscription is made before the first publish, so no event is missed if the task starts
  // late. The job lookup is null because nothing here makes the receiver lag.
  spawn_import_temp_cleanup(runtime_, tracker, bus.subscribe(), nullptr);

  // The first three events must leave the tracker alone: one that ends no job, one for a job it
  // does not know and one without a job id.
  bus.publish({"job.progress", std::string("done")});
  bus.publish({"job.completed", std::string("unknown-job")});
  bus.publish({"job.completed", std::nullopt});
  bus.publish({"job.completed", std::string("done")});
  bus.publish({"job.cancelled", std::string("cancelled")});
  bus.publish({"job.failed", std::string("failed")});
  bus.publish({"job.removed", std::string("removed")});
  // The task handles the events on the runtime's threads, so the test polls until "running" is the
  // one import left.
  ASSERT_TRUE(eventually([&] { return tracker->live_import_count() == 1; }));
  for (const char* id : {"done", "cancelled", "failed", "removed"}) EXPECT_FALSE(fs::exists(files[id])) << id;
  EXPECT_TRUE(fs::exists(files["running"]));
}

TEST_F(ImportFilesTest, ALaggingReceiverReconcilesWithTheLiveImportJobs) {
  testing::SentEvents sent;
  util::testing::LogCapture logs;
  auto tracker = gateway_tracker();
  const auto live = committed(*tracker, "live");
  const auto orphan = committed(*tracker, "orphan");
  EventBus bus;
  // The receiver exists but nobody reads it while BUS_CAPACITY + 10 events go out, so the oldest
  // 10 are lost before the task starts. That makes the lag an exact number and not a race.
  auto receiver = bus.subscribe();
  for (std::size_t i = 0; i < BUS_CAPACITY + 10; ++i) bus.publish({"job.progress", std::string("other")});
  // Reports "live" as the one running import. "orphan" is committed in the tracker but absent
  // here, so the task treats it as a job whose end was among the lost events.
  LiveImportJobs jobs = []() -> shell::Task<std::optional<std::set<std::string>>> {
    co_return std::set<std::string>{"live"};
  };
  spawn_import_temp_cleanup(runtime_, tracker, std::move(receiver), jobs);

  ASSERT_TRUE(eventually([&] {
    return logs.count_containing("gateway import cleanup: bus lagged by 10; reconciled 1 orphaned import") == 1;
  }));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(tracker->live_import_count(), 1u);
  auto events = sent.sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "import_reservation_reconciled");
  EXPECT_EQ(events[0].properties, (finalize::EventProperties{{"released", "1"}}));
}

TEST_F(ImportFilesTest, ALagWithoutAJobManagerReconcilesNothing) {
  util::testing::LogCapture logs;
  auto tracker = gateway_tracker();
  const auto kept = committed(*tracker, "job");
  EventBus bus;
  auto receiver = bus.subscribe();
  for (std::size_t i = 0; i < BUS_CAPACITY + 3; ++i) bus.publish({"job.progress", std::nullopt});
  // No value means that the live jobs are unknown, unlike an empty set, which says that none are
  // live. Reading it as empty would delete the files of running imports, so the reconciliation is
  // skipped.
  LiveImportJobs no_manager = []() -> shell::Task<std::optional<std::set<std::string>>> { co_return std::nullopt; };
  spawn_import_temp_cleanup(runtime_, tracker, std::move(receiver), no_manager);
  ASSERT_TRUE(eventually([&] {
    return logs.count_containing("gateway import cleanup: bus lagged by 3; job manager unavailable, skipping") == 1;
  }));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(tracker->live_import_count(), 1u);
}

TEST_F(ImportFilesTest, TheSweepKeepsWhatLiveImportsOwnAndNeverFollowsALink) {
  auto tracker = gateway_tracker();
  auto ticket = tracker->reserve("mp3", 10);  // reset by the sweep
  ASSERT_TRUE(ticket);
  const auto queued = upload("queued.wav", "0123456789");
  const auto stray = upload("stray.mp3");
  const auto stray2 = upload(".partial");
  fs::create_directories(folder() / "sub");
  write_file(folder() / "sub" / "inner.mp3", "x");
  const auto outside = tmp_.path() / "outside.mp3";
  write_file(outside, "keep");
  fs::create_symlink(outside, folder() / "link.mp3");

  util::testing::LogCapture logs;
  // The map names the files that live imports own. The 2 counts stray.mp3 and .partial; the
  // subdirectory is not entered and the link is neither followed nor removed.
  EXPECT_EQ(tracker->wipe_all(folder(), {{queued, "job-queued"}}), 2u);
  EXPECT_TRUE(fs::exists(queued));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(stray2));
  EXPECT_TRUE(fs::exists(folder() / "sub" / "inner.mp3"));
  EXPECT_TRUE(fs::is_symlink(folder() / "link.mp3"));
  EXPECT_TRUE(fs::exists(outside));
  // The sweep starts the count over and takes queued.wav in again with its ten bytes on disk. The
  // old reservation was for ten bytes too, so it is the count of one, not two, that shows it was
  // dropped.
  EXPECT_EQ(tracker->live_import_count(), 1u);
  EXPECT_EQ(tracker->in_flight_bytes(), 10u);
  EXPECT_EQ(tracker->on_terminal("job-queued"), queued);
  EXPECT_EQ(logs.count_containing("import wipe_all: removed 2, re-adopted 1 live-owned"), 1u);
  ticket = std::unexpected(Rejected{});
  EXPECT_EQ(tracker->live_import_count(), 0u) << "a reservation from before the sweep is gone";
}

TEST_F(ImportFilesTest, TheSweepOfAMissingOrLinkedFolderDeletesNothing) {
  auto tracker = gateway_tracker();
  {
    util::testing::LogCapture logs;
    // No upload has run, so the folder does not exist; that gives zero and no log line, not an
    // error.
    EXPECT_EQ(tracker->wipe_all(folder(), {}), 0u);
    EXPECT_TRUE(logs.lines().empty());
  }
  const auto real = tmp_.path() / "elsewhere";
  fs::create_directories(real);
  write_file(real / "precious.wav", "keep");
  // The upload folder's own name becomes the link. Listing through it would delete precious.wav in
  // a directory outside the upload folder, so the sweep refuses as a whole and logs it.
  fs::create_symlink(real, folder());
  util::testing::LogCapture logs;
  EXPECT_EQ(tracker->wipe_all(folder(), {}), 0u);
  EXPECT_TRUE(fs::exists(real / "precious.wav"));
  EXPECT_EQ(logs.count_containing("import wipe_all: refusing to sweep symlinked dir"), 1u);
}

}  // namespace
}  // namespace corvane::gateway
