/*
 * Sends requests for the meeting list, single meetings and search through the real router and
 * checks status, bodies, order and paging against rows the tests insert. The fixtures build on a
 * shared base that migrates the database, builds the router and provisions an unrestricted reader;
 * tests of restricted callers provision a second token whose consumer names its meetings. Rows go
 * in before the request that should see them, often in an order that differs from the expected
 * one. The recording test also touches the audio session's active meeting id, which lives outside
 * the fixture and has to be cleared afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "audio/session/facade.h"
#include "audio/session/session_owner.h"
#include "gateway/tests/meeting_routes_support.h"

namespace corvane::gateway {
namespace {

using testing::MeetingRoutesTest;
using testing::Segment;
using util::OrderedJson;

// Collects one string member from each element of an array in the reply, in reply order, so a
// comparison checks both content and sorting. The defaults fit the meeting list; search passes
// "results" and the member it wants. A member that is absent or not a string cannot be read this
// way, so use it only for members each element carries.
std::vector<std::string> ids_of(const OrderedJson& list, const char* key = "meetings", const char* id = "id") {
  std::vector<std::string> ids;
  for (const auto& item : list[key]) ids.push_back(item[id].get<std::string>());
  return ids;
}

class MeetingListTest : public MeetingRoutesTest {
 protected:
  // The base set-up must run first, since it creates the tables these inserts need. The rows are
  // deliberately out of date order, and m2b goes in before m2a with the same created_at, so the
  // expected m2a, m2b shows that a tie is not settled by insertion order.
  void SetUp() override {
    MeetingRoutesTest::SetUp();
    add_meeting("m1", "First", "2025-03-01T09:00:00+00:00");
    add_meeting("m3", "Third", "2025-03-03T09:00:00+00:00");
    add_meeting("m2b", "Second b", "2025-03-02T09:00:00+00:00");
    add_meeting("m2a", "Second a", "2025-03-02T09:00:00+00:00");
  }
};

TEST_F(MeetingListTest, PagesNewestFirstByTheRule) {
  struct Case {
    const char* query;
    std::uint64_t limit, offset;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> all{"m3", "m2a", "m2b", "m1"};
  // Each case gives the limit and offset the reply must report after normalising: a missing limit
  // becomes 50, 0 is raised to 1 and 5000 is cut to 200. "%2B2" decodes to "+2" and reads as 2.
  // The largest 64-bit offset is accepted and gives an empty page, and "Limit" with a capital is
  // ignored like any unknown name.
  const Case cases[] = {
      {"", 50, 0, all},
      {"?limit=0", 1, 0, {"m3"}},
      {"?limit=5000", 200, 0, all},
      {"?limit=200&offset=1", 200, 1, {"m2a", "m2b", "m1"}},
      {"?limit=%2B2&offset=%2B1", 2, 1, {"m2a", "m2b"}},
      {"?offset=10", 50, 10, {}},
      {"?offset=18446744073709551615", 50, 18446744073709551615u, {}},
      {"?Limit=1&other=x", 50, 0, all},
  };
  for (const auto& c : cases) {
    auto response = get(std::string("/v1/meetings") + c.query);
    ASSERT_EQ(response.message.result(), http::status::ok) << c.query << response.message.body();
    const auto body = body_json(response);
    EXPECT_EQ(ids_of(body), c.ids) << c.query;
    // The total counts the meetings before paging, so it stays 4 even when the offset lies past
    // the end and the page is empty.
    EXPECT_EQ(body["total"], 4) << c.query;
    EXPECT_EQ(body["limit"], c.limit) << c.query;
    EXPECT_EQ(body["offset"], c.offset) << c.query;
  }
  // Compared as raw text, because the parsed checks above would not notice a change in member
  // order or an extra member.
  EXPECT_EQ(get("/v1/meetings?limit=1").message.body(),
            R"({"meetings":[{"id":"m3","title":"Third","created_at":"2025-03-03T09:00:00+00:00",)"
            R"("updated_at":"2025-03-03T09:00:00+00:00","status":"completed"}],"total":4,"limit":1,"offset":0})");
}

// A value that cannot be read is refused, unlike one that is merely out of range, which is
// clamped. The cases are a negative number, letters, an empty value, a repeated name and a number
// too large for 64 bits. Only the start of the message is fixed; the detail after it may vary.
TEST_F(MeetingListTest, UnreadablePagingIsTheExtractorsRefusal) {
  for (const char* query :
       {"?limit=-1", "?limit=abc", "?limit=", "?offset=1&offset=2", "?limit=99999999999999999999"}) {
    auto response = get(std::string("/v1/meetings") + query);
    EXPECT_EQ(response.message.result(), http::status::bad_request) << query;
    EXPECT_TRUE(error_message(response).starts_with("Failed to deserialize query string: ")) << query;
  }
}

TEST_F(MeetingListTest, ARestrictedCallerCountsAndPagesOnlyItsMeetings) {
  // Spaces around the ids are dropped, and "ghost" has no row, so it adds nothing to the total of
  // 3.
  const auto token = scoped_reader("m1, m2b,m3 ,ghost");
  auto all = body_json(get("/v1/meetings", token));
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"m3", "m2b", "m1"}));
  EXPECT_EQ(all["total"], 3);
  // The visible order is m3, m2b, m1, so offset 1 gives m2b. Paging before filtering would pick
  // m2a, which this caller may not see, and leave the page empty.
  auto page = body_json(get("/v1/meetings?limit=1&offset=1", token));
  EXPECT_EQ(ids_of(page), std::vector<std::string>{"m2b"});
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(ids_of(body_json(get("/v1/meetings?offset=3", token))), std::vector<std::string>{});
}

TEST_F(MeetingListTest, AnUnreadableScopeIs500) {
  // Renaming the column after the reader was provisioned makes the scope lookup fail while the
  // request is handled. Meeting m1 does exist in this fixture, so the 404 at the end comes from
  // the failed lookup and not from a missing row.
  exec("ALTER TABLE gateway_consumers RENAME COLUMN meeting_scope_mode TO scope_gone");
  for (const char* target : {"/v1/meetings", "/v1/search?q=x"}) {
    auto response = get(target);
    EXPECT_EQ(response.message.result(), http::status::internal_server_error) << target;
    EXPECT_EQ(error_message(response), "internal error");
  }
  // The single-meeting routes answer as for a meeting that does not exist.
  EXPECT_EQ(get("/v1/meetings/m1").message.result(), http::status::not_found);
}

class MeetingDetailTest : public MeetingRoutesTest {
 protected:
  // The session owner is reached through a free function and outlives the fixture, so an id minted
  // here would still count as the active recording in a later test of the same process.
  void TearDown() override {
    audio::session::owner().cells().clear_active_meeting_id();
    MeetingRoutesTest::TearDown();
  }
};

TEST_F(MeetingDetailTest, TheMeetingBeingRecordedIs409UntilItsRowExists) {
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Minting also makes the id the active one, which is why the next request gets 409 although no
  // row has been stored.
  const std::string id = audio::session::owner().cells().mint_meeting_id(now_ms);
  auto early = get("/v1/meetings/" + id);
  EXPECT_EQ(early.message.result(), http::status::conflict);
  EXPECT_EQ(early.message.body(),
            R"({"error":{"code":"recording_in_progress","message":"recording in progress; the transcript is )"
            R"(available after recording.stopped","retryable":false}})");
  add_meeting(id, "Live", "2025-03-01T09:00:00+00:00", "recording");
  // The recording control now reports the same meeting as live, yet the reply is 200: once the row
  // exists it decides the answer, even with status "recording".
  deps_->recording_control->live_meeting = id;
  auto later = get("/v1/meetings/" + id);
  ASSERT_EQ(later.message.result(), http::status::ok);
  EXPECT_EQ(body_json(later)["status"], "recording");
  // An id that is neither stored nor being recorded gets a plain 404, so the 409 is tied to the
  // active id and not to recording in general.
  EXPECT_EQ(get("/v1/meetings/other").message.result(), http::status::not_found);
}

// The two refusals must have identical bodies, otherwise a restricted caller could learn that m2
// exists. The 200 for m1 first shows that the token itself works.
TEST_F(MeetingDetailTest, AMeetingOutsideTheScopeLooksMissing) {
  add_meeting("m1", "Mine");
  add_meeting("m2", "Theirs");
  const auto token = scoped_reader("m1");
  EXPECT_EQ(get("/v1/meetings/m1", token).message.result(), http::status::ok);
  auto hidden = get("/v1/meetings/m2", token);
  auto missing = get("/v1/meetings/nope", token);
  EXPECT_EQ(hidden.message.result(), http::status::not_found);
  EXPECT_EQ(hidden.message.body(), missing.message.body());
}

class SearchTest : public MeetingRoutesTest {
 protected:
  // Returns the match contexts in reply order; an empty token means the unrestricted reader. On
  // another status it records the failure and returns an empty list, so an error body is never
  // read as results, and a test expecting no hits still fails.
  std::vector<std::string> contexts(const std::string& query, const std::string& token = "") {
    auto response = get("/v1/search?" + query, token);
    EXPECT_EQ(response.message.result(), http::status::ok) << query << response.message.body();
    if (response.message.result() != http::status::ok) return {};
    return ids_of(body_json(response), "results", "match_context");
  }
};

TEST_F(SearchTest, ABlankQueryIsRefused) {
  // A missing q, an empty one and one of whitespace only are treated alike. In the last case "+"
  // decodes to a space and "%09" to a tab.
  for (const char* query : {"", "?q=", "?q=%20%20", "?q=+%09"}) {
    auto response = get(std::string("/v1/search") + query);
    EXPECT_EQ(response.message.result(), http::status::bad_request) << query;
    EXPECT_EQ(error_message(response), "the search query parameter 'q' must not be empty") << query;
  }
}

TEST_F(SearchTest, TheQueryMatchesLiterallyWithItsSpaces) {
  add_meeting("m1", "Pricing");
  int n = 0;
  for (const char* text :
       {"50% off", "500 off", "a_b", "axb", "cat first", "the cat", "\xC3\x89lan", "caf\xC3\xA9", "A\\B"}) {
    // Start times rise with insertion, from 1.0 to 9.0, so hits are expected in the order of the
    // list above.
    add_segment({"s" + std::to_string(++n), "m1", text, n * 1.0});
  }
  // "50%25" decodes to "50%". If the percent sign acted as a wildcard, "500 off" would match too,
  // and an underscore wildcard would let "a_b" find "axb". In "%20cat" the leading space counts,
  // so "cat first" is not a hit.
  EXPECT_EQ(contexts("q=50%25"), std::vector<std::string>{"50% off"});
  EXPECT_EQ(contexts("q=a_b"), std::vector<std::string>{"a_b"});
  EXPECT_EQ(contexts("q=%20cat"), std::vector<std::string>{"the cat"});
  EXPECT_EQ(contexts("q=CAT"), (std::vector<std::string>{"cat first", "the cat"}));
  EXPECT_EQ(contexts("q=a%5Cb"), std::vector<std::string>{"A\\B"});
  // The stored text is lowered for ASCII letters only: "É" stays upper case, so "é" finds only "café".
  EXPECT_EQ(contexts("q=%C3%A9"), std::vector<std::string>{"caf\xC3\xA9"});
  // The query is lowered beyond ASCII, unlike the stored text: "CAFÉ" becomes "café" and so finds
  // it.
  EXPECT_EQ(contexts("q=CAF%C3%89"), std::vector<std::string>{"caf\xC3\xA9"});
}

TEST_F(SearchTest, HitsComeOnePerSegmentWithoutAStartTimeFirst) {
  add_meeting("m1", "One");
  add_meeting("m2", "Two");
  // Inserted out of order across two meetings. The expected order is z without a start time, a at
  // 5.0, then b at 20.0; m1 appears twice because hits are not merged per meeting.
  add_segment({"b", "m1", "late plan", 20.0, {}, {}, {}, "10:02"});
  add_segment({"a", "m2", "early plan", 5.0});
  add_segment({"z", "m1", "untimed plan", std::nullopt});
  add_segment({"c", "m1", "no match", 1.0});
  auto body = body_json(get("/v1/search?q=plan"));
  EXPECT_EQ(ids_of(body, "results", "meeting_id"), (std::vector<std::string>{"m1", "m2", "m1"}));
  // A segment without a start time leaves audio_start_time out instead of sending null.
  EXPECT_EQ(util::to_compact(body["results"][0]),
            R"({"meeting_id":"m1","title":"One","match_context":"untimed plan","timestamp":"10:00:00"})");
  EXPECT_EQ(util::to_compact(body["results"][2]),
            R"({"meeting_id":"m1","title":"One","match_context":"late plan","timestamp":"10:02",)"
            R"("audio_start_time":20.0})");
}

TEST_F(SearchTest, TheContextCutsAHundredCharactersEitherSide) {
  add_meeting("m1");
  std::string text;
  for (int i = 0; i < 400; ++i) text += static_cast<char>('a' + i % 7);
  // The filler uses only the letters a to g, so "xyz" can match at 150 alone. The context starts
  // at 150 - 100 = 50 and holds 100 + 3 + 100 = 203 characters, ending at 253 of 400, so both ends
  // get dots. The match ignores case but the context keeps the stored "XYZ".
  text.replace(150, 3, "XYZ");
  add_segment({"s", "m1", text, 1.0});
  EXPECT_EQ(contexts("q=xyz"), std::vector<std::string>{"..." + text.substr(50, 203) + "..."});
}

TEST_F(SearchTest, ARestrictedCallersPagesHoldOnlyItsMeetings) {
  add_meeting("m1", "Hidden");
  add_meeting("m2", "Visible");
  for (int i = 0; i < 3; ++i) {
    // The hidden segments start at 1.0 to 3.0 and the visible ones at 10.0 to 12.0, so an
    // unfiltered first page of two would hold hidden hits only. Filtering after paging would
    // therefore return an empty page.
    add_segment({"h" + std::to_string(i), "m1", "budget hidden " + std::to_string(i), 1.0 + i});
    add_segment({"v" + std::to_string(i), "m2", "budget visible " + std::to_string(i), 10.0 + i});
  }
  const auto token = scoped_reader("m2");
  EXPECT_EQ(contexts("q=budget&limit=2", token),
            (std::vector<std::string>{"budget visible 0", "budget visible 1"}));
  EXPECT_EQ(contexts("q=budget&offset=2", token), std::vector<std::string>{"budget visible 2"});
  // A query too short for the index takes the same filter.
  EXPECT_EQ(contexts("q=et&limit=2", token), (std::vector<std::string>{"budget visible 0", "budget visible 1"}));
  // A scope naming no existing meeting gives an empty result with status 200, not an error.
  EXPECT_EQ(contexts("q=budget", scoped_reader("nothing")), std::vector<std::string>{});
  EXPECT_EQ(contexts("q=budget&limit=4").size(), 4u) << "an unrestricted caller pages every meeting";
}

}  // namespace
}  // namespace corvane::gateway
