/*
 * Checks how a consumer's stored scope text turns into the meetings it may see, how that scope
 * filters jobs, lists and single meetings, and how the loopback token file reaches the disk. The
 * scope rules are first tested as plain functions, then through guards that look up the consumer
 * behind a token in the database. A restricted caller gets "not found" outside its scope, and a
 * failed lookup gives an error instead of access. The last test works in an isolated temporary
 * home and checks permissions, replacement and a failing write.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "gateway/auth/consumer_store.h"
#include "gateway/server/loopback.h"
#include "gateway/auth/meeting_scope.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/tests/gateway_db_support.h"
#include "util/testing/log_capture.h"

namespace corvane::gateway {
namespace {

using meeting_scope::MeetingScope;
using meeting_scope::scope_from_mode;

TEST(MeetingScopeModes, StoredTextsGiveTheirScopes) {
  using Ids = std::set<std::string, std::less<>>;
  struct Case {
    std::optional<std::string> stored;
    MeetingScope scope;
  };
  // Null, blank text and "all", with or without outer spaces, mean no restriction. The word is
  // case-sensitive: "All" is taken as a meeting id. Lists are trimmed, and empty pieces and
  // duplicates dropped, so "m1, m2,,m1" gives m1 and m2. Text of commas only is not blank: it
  // gives an empty set, which sees nothing, and must not be confused with the unrestricted scope.
  const Case cases[] = {
      {std::nullopt, MeetingScope::every()},
      {"", MeetingScope::every()},
      {" \t ", MeetingScope::every()},
      {"all", MeetingScope::every()},
      {" all ", MeetingScope::every()},
      {"All", MeetingScope::only(Ids{"All"})},
      {" All ", MeetingScope::only(Ids{"All"})},
      {"m1, m2,,m1", MeetingScope::only(Ids{"m1", "m2"})},
      {",,,", MeetingScope::only(Ids{})},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_from_mode(c.stored), c.scope) << c.stored.value_or("NULL");
  EXPECT_FALSE(scope_from_mode(std::string(",,,")).contains("m1"));
  EXPECT_TRUE(scope_from_mode(std::string("m1")).contains("m1"));
  // Ids are compared exactly, including case.
  EXPECT_FALSE(scope_from_mode(std::string("m1")).contains("M1"));
}

// A job with no meeting cannot be matched to a restricted scope, so it is hidden from such callers
// instead of shown to everyone.
TEST(MeetingScopeModes, JobsWithoutAMeetingAreVisibleOnlyToEveryMeeting) {
  const auto only = MeetingScope::only({"m1"});
  EXPECT_FALSE(meeting_scope::job_visible(only, std::nullopt));
  EXPECT_TRUE(meeting_scope::job_visible(only, std::string("m1")));
  EXPECT_FALSE(meeting_scope::job_visible(only, std::string("m2")));
  EXPECT_TRUE(meeting_scope::job_visible(MeetingScope::every(), std::nullopt));
}

TEST(MeetingScopeModes, FilteringHappensBeforePaging) {
  struct Meeting {
    std::string id;
  };
  std::vector<Meeting> all;
  for (int i = 1; i <= 9; ++i) all.push_back({"m" + std::to_string(i)});
  const auto scope = MeetingScope::only({"m1", "m3", "m5", "m7", "m9"});
  struct Case {
    std::size_t limit, offset;
    std::vector<std::string> page;
  };
  // The scope leaves m1, m3, m5, m7 and m9. Limit 2 at offset 1 therefore gives m3 and m5, where
  // paging first would have cut out m2 and m3. Offset 4 reaches the last one and offset 5 is past
  // the end. A limit of 0 gives an empty page here, while the list route raises it to 1
  // beforehand.
  const Case cases[] = {{10, 4, {"m9"}}, {10, 5, {}}, {0, 0, {}}, {2, 1, {"m3", "m5"}}};
  for (const auto& c : cases) {
    auto [page, total] = meeting_scope::scope_and_paginate(all, scope, c.limit, c.offset);
    std::vector<std::string> ids;
    for (const auto& m : page) ids.push_back(m.id);
    EXPECT_EQ(ids, c.page) << c.limit << "/" << c.offset;
    // The total is the number of meetings in scope, whatever the page holds, including empty
    // pages.
    EXPECT_EQ(total, 5u);
  }
}

class MeetingScopeDbTest : public testing::GatewayDbTest {
 protected:
  // The gateway tables must exist before the credential is stored. The consumer gets the fixed id
  // "c1" so that tests can change its row directly, and its scope column starts out null.
  void SetUp() override {
    GatewayDbTest::SetUp();
    ASSERT_TRUE(ensure_gateway_schema(pool_));
    auto minted = consumer_store::provision_credential(std::nullopt, pool_, "c1", "scoped", {"read"},
                                                       ConsumerKind::Key, false);
    ASSERT_TRUE(minted);
    token_ = minted->first;
  }
  // Identifies the caller to the guards, and is also the text their log line names.
  std::string token_;
};

TEST_F(MeetingScopeDbTest, GuardsAnswerNotFoundOutsideTheScopeAndFailClosed) {
  EXPECT_TRUE(meeting_scope::require_in_scope(pool_, token_, "m1"));  // NULL: every meeting
  exec("UPDATE gateway_consumers SET meeting_scope_mode = 'm1' WHERE id = 'c1'");
  EXPECT_TRUE(meeting_scope::require_in_scope(pool_, token_, "m1"));
  // The refusal is "not found" and not "forbidden", so it does not reveal that the meeting exists.
  EXPECT_EQ(meeting_scope::require_in_scope(pool_, token_, "m2").error(), GatewayError::not_found());
  // With a restricted scope, an item that belongs to no meeting is refused in the same way.
  EXPECT_EQ(meeting_scope::require_visible(pool_, token_, std::nullopt).error(), GatewayError::not_found());
  // Tokens without a consumer, or unknown tokens, see every meeting.
  EXPECT_TRUE(meeting_scope::require_in_scope(pool_, "no-such-token", "m2"));
  // A value that is not text (a blob here) reads as every meeting.
  exec("UPDATE gateway_consumers SET meeting_scope_mode = X'6D31' WHERE id = 'c1'");
  EXPECT_TRUE(meeting_scope::require_in_scope(pool_, token_, "m2"));

  // The capture has to start before the failing call, or its log line would be missed.
  util::testing::LogCapture logs;
  // Without this column the query for the token's consumer fails. That differs from an unknown
  // token, where the query succeeds and finds nothing: here the guard must return an internal
  // error and not fall back to full access.
  exec("ALTER TABLE gateway_tokens RENAME COLUMN consumer_id TO owner");
  auto failed = meeting_scope::require_in_scope(pool_, token_, "m1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), GatewayError::internal("could not resolve the caller's meeting scope"));
  EXPECT_EQ(to_response(failed.error()).message.result(), http::status::internal_server_error);
  EXPECT_EQ(logs.count_from("app_lib::gateway::meeting_scope",
                            "meeting scope: could not read the consumer of token " + token_ + ": "),
            1u);
  // Exactly one line may say so; a second would mean the same failure is logged twice.
  EXPECT_EQ(logs.count_containing("; failing closed"), 1u);
}

TEST(LoopbackFile, WrittenOwnerOnlyWithItsFolders) {
  util::testing::TempDir tmp("cz-loopback", util::testing::TempDir::Home::Isolate);
  auto path = loopback::token_file_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, tmp.config_home() / "com.corvane.zyle" / "gateway-token");
  // Asking for the path must not create anything; the folders appear only with the first write.
  EXPECT_FALSE(std::filesystem::exists(path->parent_path()));

  const std::string token(43, 'A');
  ASSERT_TRUE(loopback::write_token_file(*path, token));
  EXPECT_EQ(std::filesystem::file_size(*path), 43u);
  struct stat file {};
  ASSERT_EQ(::stat(path->c_str(), &file), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds. 0600 lets
  // only the owner read and write the token.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  // The app folder and the config home above it must both be closed to other users.
  for (const auto& folder : {path->parent_path(), tmp.config_home()}) {
    struct stat dir {};
    ASSERT_EQ(::stat(folder.c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u) << folder;
  }
  // Writing again replaces the content: the size drops from 43 to 1, so nothing of the longer
  // token remains. No ".tmp" file may stay behind next to it.
  ASSERT_TRUE(loopback::write_token_file(*path, "B"));
  EXPECT_EQ(std::filesystem::file_size(*path), 1u);
  EXPECT_FALSE(std::filesystem::exists(path->string() + ".tmp"));

  std::filesystem::create_directories(tmp.path() / "blocked");
  // A regular file stands where a folder would be needed, so creating the directory fails whatever
  // the user's permissions, even for root. The failure comes back as an error text and not as an
  // exception.
  util::testing::write_file(tmp.path() / "blocked" / "file", "x");
  auto refused = loopback::write_token_file(tmp.path() / "blocked" / "file" / "gateway-token", token);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to create app data directory: ")) << refused.error();
}

}  // namespace
}  // namespace corvane::gateway
