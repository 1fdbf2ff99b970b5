#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/session/transfer_guard.h"
#include "gateway/tests/meeting_routes_support.h"
#include "summary/summary_service.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

namespace fs = std::filesystem;
using testing::MeetingRoutesTest;
using util::OrderedJson;

constexpr std::string_view IMPORT_MESSAGE =
    "cannot modify a meeting while an import is in progress; retry after it completes";

class MeetingEditTest : public MeetingRoutesTest {
 protected:
  void SetUp() override {
    MeetingRoutesTest::SetUp();
    writer_ = provision({"write"}).token.raw;
    deleter_ = provision({"delete"}).token.raw;
    add_meeting("m1", "Weekly");
  }

  GatewayResponse send_body(http::verb method, const std::string& target, std::string body, bool json = true,
                            const std::string& token = "") {
    GatewayRequest request = make_request(method, target, std::move(body));
    if (json) request.head.set(http::field::content_type, "application/json");
    request.head.set(http::field::authorization, "Bearer " + (token.empty() ? writer_ : token));
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000);
    return send(std::move(request));
  }
  GatewayResponse rename(const std::string& id, const std::string& title) {
    return send_body(http::verb::patch, "/v1/meetings/" + id, util::to_compact(OrderedJson{{"title", title}}));
  }
  // The first column of the first row ("NULL" for a null, "<none>" without a row).
  std::string stored(const std::string& sql, const std::string& id) {
    auto rows = texts(sql, {id});
    return rows.empty() ? "<none>" : rows.front();
  }
  void expect_error(const GatewayResponse& r, http::status status, std::string_view code, std::string_view message) {
    EXPECT_EQ(r.message.result(), status) << r.message.body();
    EXPECT_EQ(error_code(r), code) << r.message.body();
    EXPECT_EQ(error_message(r), message) << r.message.body();
  }
  void expect_import_guard(const GatewayResponse& r, const std::string& route) {
    expect_error(r, http::status::conflict, "conflict", IMPORT_MESSAGE);
    EXPECT_TRUE(body_json(r)["error"]["retryable"].get<bool>());
    auto events = deps_->fake_host->tracked_as("import_guard_rejected");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (std::map<std::string, std::string>{{"route", route}}));
  }

  std::string writer_;
  std::string deleter_;
};

TEST_F(MeetingEditTest, RenameChecksTheTitleFirstAndStoresIt) {
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "\xF0\x9F\x98\x80";  // four bytes each
  struct Case {
    std::string id;
    std::string title;
    http::status status;
    std::string message;  // of the error
  };
  const Case cases[] = {
      {"m1", wide, http::status::ok, ""},
      {"m1", " a ", http::status::ok, ""},
      {"m1", std::string(501, 'x'), http::status::bad_request, "title too long (max 500 characters)"},
      {"nope", "\t\t", http::status::bad_request, "title must not be empty"},
      {"nope", "Fine", http::status::not_found, "Not found"},
  };
  for (const auto& c : cases) {
    auto response = rename(c.id, c.title);
    ASSERT_EQ(response.message.result(), c.status) << c.title.size() << " " << response.message.body();
    if (c.status == http::status::ok) {
      EXPECT_EQ(body_json(response)["title"], c.title);
      EXPECT_EQ(stored("SELECT title FROM meetings WHERE id = ?", "m1"), c.title);
    } else {
      EXPECT_EQ(error_message(response), c.message);
    }
  }
  EXPECT_EQ(stored("SELECT title FROM meetings WHERE id = ?", "m1"), " a ");

  deps_->live_import_meetings = {"m1"};
  expect_import_guard(rename("m1", "Later"), "rename");
  EXPECT_EQ(stored("SELECT title FROM meetings WHERE id = ?", "m1"), " a ");
}

TEST_F(MeetingEditTest, RenameCleansTheTitleAndWritesItToTheFolder) {
  util::testing::TempDir tmp{"corvane-gateway-rename"};
  deps_->fake_host->folder = tmp.path();
  const fs::path folder = tmp.path() / "recordings" / "Weekly_2025-03-01";
  fs::create_directories(folder);
  util::testing::write_file(folder / "metadata.json", R"({"meeting_id": "m1", "meeting_name": "Weekly"})");
  exec("UPDATE meetings SET folder_path = 'Weekly_2025-03-01' WHERE id = 'm1'");

  auto response = rename("m1", "Q3\nplan\tning");
  ASSERT_EQ(response.message.result(), http::status::ok) << response.message.body();
  EXPECT_EQ(body_json(response)["title"], "Q3planning");
  EXPECT_EQ(stored("SELECT title FROM meetings WHERE id = ?", "m1"), "Q3planning");
  const auto metadata = util::Json::parse(util::testing::read_file(folder / "metadata.json"));
  EXPECT_EQ(metadata["meeting_name"], "Q3planning");
  EXPECT_EQ(metadata["meeting_id"], "m1");

  expect_error(rename("m1", "\x01\x02"), http::status::bad_request, "bad_request", "title must not be empty");
  EXPECT_EQ(stored("SELECT title FROM meetings WHERE id = ?", "m1"), "Q3planning");
}

TEST_F(MeetingEditTest, SpeakerLabelsCheckTheMeetingBeforeTheBody) {
  deps_->fake_host->tags_answer = {};
  auto labels = [this](const std::string& id, std::string body) {
    return send_body(http::verb::put, "/v1/meetings/" + id + "/speaker-labels", std::move(body), false);
  };
  EXPECT_EQ(labels("m1", "not json").message.result(), http::status::unprocessable_entity);
  EXPECT_EQ(error_code(labels("m1", R"({"other":{}})")), "invalid_request");
  EXPECT_EQ(labels("nope", "not json").message.result(), http::status::not_found);
  EXPECT_TRUE(deps_->fake_host->tag_calls.empty());

  add_meeting("live", "Now", "2025-03-01T09:00:00+00:00", "recording");
  deps_->recording_control->live_meeting = "live";
  auto held = labels("live", R"({"labels":{}})");
  EXPECT_EQ(held.message.result(), http::status::conflict);
  EXPECT_EQ(error_code(held), "recording_in_progress");

  auto empty = labels("m1", R"({"labels":{}})");
  EXPECT_EQ(empty.message.result(), http::status::ok);
  EXPECT_TRUE(empty.message.body().empty());
  ASSERT_TRUE(labels("m1", R"({"labels":{"c":"C","a":"A","b":"B"}})").message.result() == http::status::ok);
  ASSERT_EQ(deps_->fake_host->tag_calls.size(), 2u);
  EXPECT_TRUE(deps_->fake_host->tag_calls[0].second.empty());
  const std::vector<diarization::MeetingSpeakerTagPayload> sorted{{"a", "A"}, {"b", "B"}, {"c", "C"}};
  EXPECT_EQ(deps_->fake_host->tag_calls[1], std::pair(std::string("m1"), sorted));

  // The host's refusal is the answer, unchanged.
  deps_->fake_host->tags_answer = std::unexpected(GatewayError::forbidden("Speaker Diarization is disabled in Settings."));
  expect_error(labels("m1", R"({"labels":{}})"), http::status::forbidden, "forbidden",
               "Speaker Diarization is disabled in Settings.");

  deps_->live_import_meetings = {"m1"};
  expect_import_guard(labels("m1", "not json"), "set_speaker_labels");
}

class SummaryOverwriteTest : public MeetingEditTest {
 protected:
  GatewayResponse overwrite(const std::string& id, const std::string& text) {
    return send_body(http::verb::put, "/v1/meetings/" + id + "/summary",
                     util::to_compact(OrderedJson{{"text", text}}));
  }
};

TEST_F(SummaryOverwriteTest, ARunningSummaryIsNeverOverwritten) {
  for (const char* status : {"PENDING", "Processing"}) {
    exec("DELETE FROM summary_processes WHERE meeting_id = 'm1'");
    add_summary("m1", status, R"({"markdown":"old"})");
    expect_error(overwrite("m1", "new"), http::status::conflict, "conflict",
                 "a summary is generating for this meeting; retry after it completes");
    EXPECT_EQ(stored("SELECT result FROM summary_processes WHERE meeting_id = ?", "m1"), R"({"markdown":"old"})");
  }
  EXPECT_TRUE(deps_->summary_updates.empty());
}

TEST_F(SummaryOverwriteTest, AFinishedSummaryIsReplacedAndAnnounced) {
  for (const char* status : {"failed", "cancelled"}) {
    exec("DELETE FROM summary_processes WHERE meeting_id = 'm1'");
    add_summary("m1", status, R"({"markdown":"old"})");
    exec("UPDATE summary_processes SET result_backup = 'b', result_backup_timestamp = 't', regeneration_failed = 1");
    auto response = overwrite("m1", "new");
    ASSERT_EQ(response.message.result(), http::status::ok) << response.message.body();
    EXPECT_EQ(body_json(response)["status"], "completed");
    EXPECT_EQ(stored("SELECT result_backup FROM summary_processes WHERE meeting_id = ?", "m1"), "NULL");
    EXPECT_EQ(stored("SELECT CAST(regeneration_failed AS TEXT) FROM summary_processes WHERE meeting_id = ?", "m1"),
              "0");
  }

  add_meeting("m2");
  auto created = overwrite("m2", "");
  ASSERT_EQ(created.message.result(), http::status::ok);
  EXPECT_EQ(util::to_compact(body_json(created)["result"]), R"({"markdown":""})");

  add_meeting("m3");
  add_summary("m3", "completed", R"({"markdown":"old","partial":true})");
  EXPECT_EQ(util::to_compact(body_json(overwrite("m3", "x"))["result"]), R"({"markdown":"x","partial":true})");

  EXPECT_EQ(deps_->summary_updates, (std::vector<std::string>{"m1", "m1", "m2", "m3"}));
  EXPECT_EQ(overwrite("nope", "x").message.result(), http::status::not_found);
  deps_->live_import_meetings = {"m1"};
  expect_import_guard(overwrite("m1", "x"), "overwrite_summary");
  EXPECT_EQ(deps_->summary_updates.size(), 4u);
}

class MeetingDeleteTest : public MeetingEditTest {
 protected:
  void SetUp() override {
    MeetingEditTest::SetUp();
    deps_->fake_host->folder = tmp_.path();
    root_ = tmp_.path() / "recordings";
    folder_ = root_ / "Weekly_2025-03-01_09-00";
    fs::create_directories(folder_);
    write_metadata(R"({"meeting_id":"m1"})");
    exec("UPDATE meetings SET folder_path = 'Weekly_2025-03-01_09-00' WHERE id = 'm1'");
  }
  void write_metadata(const std::string& text) { std::ofstream(folder_ / "metadata.json") << text; }
  std::string metadata() {
    std::ifstream in(folder_ / "metadata.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  GatewayResponse remove(const std::string& target) { return call(http::verb::delete_, target, deleter_); }
  bool listed(const std::string& id) { return stored("SELECT id FROM meetings WHERE id = ?", id) == id; }

  fs::path root_;
  fs::path folder_;
};

TEST_F(MeetingDeleteTest, WithoutDeleteFilesTheFolderStaysTombstoned) {
  auto response = remove("/v1/meetings/m1");
  ASSERT_EQ(response.message.result(), http::status::ok) << response.message.body();
  EXPECT_TRUE(response.message.body().empty());
  EXPECT_FALSE(listed("m1"));
  ASSERT_TRUE(fs::exists(folder_));
  EXPECT_TRUE(util::OrderedJson::parse(metadata()).contains("deleted_at")) << metadata();
  EXPECT_EQ(remove("/v1/meetings/m1").message.result(), http::status::not_found);
}

TEST_F(MeetingDeleteTest, WithDeleteFilesTheFolderAndRowsGo) {
  add_summary("m1", "completed", "{}");
  EXPECT_EQ(remove("/v1/meetings/m1?delete_files=1").message.result(), http::status::bad_request);
  ASSERT_EQ(remove("/v1/meetings/m1?delete_files=true").message.result(), http::status::ok);
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(listed("m1"));
  EXPECT_EQ(stored("SELECT meeting_id FROM summary_processes WHERE meeting_id = ?", "m1"), "<none>");
}

TEST_F(MeetingDeleteTest, FolderEdgeCases) {
  add_meeting("bare");  // no folder path
  add_meeting("bare2");
  EXPECT_EQ(remove("/v1/meetings/bare").message.result(), http::status::ok);
  EXPECT_EQ(remove("/v1/meetings/bare2?delete_files=true").message.result(), http::status::ok);

  fs::remove(folder_ / "metadata.json");
  EXPECT_EQ(remove("/v1/meetings/m1").message.result(), http::status::ok);
  EXPECT_FALSE(fs::exists(folder_ / "metadata.json"));

  add_meeting("m2");
  folder_ = root_ / "Other_2025-03-01_09-00";
  fs::create_directories(folder_);
  write_metadata("[]");
  exec("UPDATE meetings SET folder_path = 'Other_2025-03-01_09-00' WHERE id = 'm2'");
  auto failed = remove("/v1/meetings/m2");
  EXPECT_EQ(failed.message.result(), http::status::internal_server_error);
  EXPECT_TRUE(listed("m2"));
  EXPECT_EQ(metadata(), "[]");
}

TEST_F(MeetingDeleteTest, GuardsRefuseBeforeAnythingChanges) {
  deps_->recording_control->blocks_delete = true;
  deps_->live_import_meetings = {"m1"};
  const std::string recording = "cannot delete a meeting while a recording is active or just finished; retry shortly";
  expect_error(remove("/v1/meetings/m1"), http::status::conflict, "conflict", recording);
  deps_->recording_control->blocks_delete = false;
  expect_import_guard(remove("/v1/meetings/m1?delete_files=true"), "delete");
  deps_->live_import_meetings.clear();
  {
    // A transfer, sweep or delete-all holding the destructive-operation flag: the folder could be copied now.
    auto held = audio::session::TransferInProgressGuard::try_claim(audio::session::TransferKind::Transfer);
    ASSERT_TRUE(held);
    expect_error(remove("/v1/meetings/m1?delete_files=true"), http::status::conflict, "conflict",
                 "cannot delete a meeting while recordings are being moved, copied or purged; retry after it "
                 "completes");
  }
  EXPECT_TRUE(listed("m1"));
  EXPECT_TRUE(fs::exists(folder_));
  EXPECT_EQ(metadata(), R"({"meeting_id":"m1"})");

  // An unknown meeting is 404, after its summary run was cancelled.
  const auto run = summary::SummaryService::register_cancellation_token("ghost");
  EXPECT_EQ(remove("/v1/meetings/ghost").message.result(), http::status::not_found);
  EXPECT_TRUE(run.token.cancelled());
  summary::SummaryService::cleanup_cancellation_token("ghost", run.id);
}

// With the caller's meeting scope unreadable the write, delete and regeneration routes fail (500) instead of
// answering 404, which a client could take for "already gone" while the meeting is still there.
TEST_F(MeetingDeleteTest, AnUnreadableScopeFailsInsteadOfHidingTheMeeting) {
  exec("ALTER TABLE gateway_consumers RENAME COLUMN meeting_scope_mode TO scope_gone");
  EXPECT_EQ(remove("/v1/meetings/m1").message.result(), http::status::internal_server_error);
  EXPECT_EQ(rename("m1", "New").message.result(), http::status::internal_server_error);
  EXPECT_EQ(send_body(http::verb::put, "/v1/meetings/m1/summary", R"({"text":"x"})").message.result(),
            http::status::internal_server_error);
  auto regenerate = send_body(http::verb::post, "/v1/meetings/m1/summary/regenerate", R"({"model_name":"gemma3:1b"})");
  EXPECT_EQ(regenerate.message.result(), http::status::internal_server_error);
  EXPECT_TRUE(listed("m1"));
  EXPECT_EQ(stored("SELECT title FROM meetings WHERE id = ?", "m1"), "Weekly");
}

// A blank id names no meeting: 404 on every route, never a retryable failure of the look-up.
TEST_F(MeetingDeleteTest, ABlankMeetingIdIsNotFound) {
  for (const std::string id : {"%20", "%20%09", "%0A"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(remove("/v1/meetings/" + id).message.result(), http::status::not_found);
    EXPECT_EQ(rename(id, "New").message.result(), http::status::not_found);
    EXPECT_EQ(get("/v1/meetings/" + id + "/summary").message.result(), http::status::not_found);
  }
  EXPECT_TRUE(listed("m1"));
}

}  // namespace
}  // namespace corvane::gateway
