// Support of the meeting route tests: the router with the real authentication layers over a real, migrated
// meetings database (the gateway's tables beside it), consumers provisioned as the Settings commands would, and
// helpers that seed meetings, segments, speakers and summaries and read replies.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "database/migrations.h"
#include "gateway/tests/auth_test_support.h"
#include "util/json.h"

namespace corvane::gateway::testing {

inline database::Value opt_value(const std::optional<std::string>& v) {
  return v ? database::Value(*v) : database::Value(database::Null{});
}
inline database::Value opt_value(std::optional<double> v) {
  return v ? database::Value(*v) : database::Value(database::Null{});
}
inline database::Value opt_value(std::optional<std::int64_t> v) {
  return v ? database::Value(*v) : database::Value(database::Null{});
}

struct Segment {
  std::string id;
  std::string meeting;
  std::string text;
  std::optional<double> start;
  std::optional<std::string> speaker;
  std::optional<std::int64_t> detected;
  std::optional<std::int64_t> assigned;
  std::string timestamp = "10:00:00";
};

class MeetingRoutesTest : public GatewayAuthTest {
 protected:
  void SetUp() override {
    GatewayAuthTest::SetUp();
    ASSERT_TRUE(database::migrate_and_ensure_schema(pool_));
    build();
    reader_ = provision({"read"}).token.raw;
  }

  // A reader whose consumer may see only the meetings of `mode` ("m1,m2").
  std::string scoped_reader(const std::string& mode) {
    auto credential = provision({"read"});
    exec("UPDATE gateway_consumers SET meeting_scope_mode = ? WHERE id = ?", {mode, credential.consumer_id});
    return credential.token.raw;
  }

  void add_meeting(const std::string& id, const std::string& title = "T",
                   const std::string& created = "2025-03-01T09:00:00+00:00",
                   const std::string& status = "completed") {
    exec("INSERT INTO meetings (id, title, created_at, updated_at, status) VALUES (?, ?, ?, ?, ?)",
         {id, title, created, created, status});
  }
  void add_segment(const Segment& s) {
    exec(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker, "
        "detected_meeting_speaker_id, assigned_meeting_speaker_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {s.id, s.meeting, s.text, s.timestamp, opt_value(s.start), opt_value(s.speaker), opt_value(s.detected),
         opt_value(s.assigned)});
  }
  void add_speaker(std::int64_t id, const std::string& meeting, const std::string& label) {
    exec(
        "INSERT INTO meeting_speakers (id, meeting_id, placeholder_label, created_at, updated_at) "
        "VALUES (?, ?, ?, 'c', 'u')",
        {id, meeting, label});
  }
  void add_summary(const std::string& meeting, const std::string& status, std::optional<std::string> result) {
    exec(
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
        "VALUES (?, ?, '2025-03-01T09:00:00+00:00', '2025-03-01T10:00:00+00:00', ?)",
        {meeting, status, opt_value(result)});
  }

  // A summary row whose meeting row is gone (written past the foreign key, as an older store may hold one).
  void orphan_summary(const std::string& meeting) {
    auto lease = pool_.acquire();
    ASSERT_TRUE(lease);
    auto& c = lease->get();
    ASSERT_TRUE(c.execute_script("PRAGMA foreign_keys = OFF"));
    auto inserted = c.execute(
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
        "VALUES (?, 'completed', '2025-03-01T09:00:00+00:00', '2025-03-01T10:00:00+00:00', '{}')",
        {meeting});
    ASSERT_TRUE(c.execute_script("PRAGMA foreign_keys = ON"));
    ASSERT_TRUE(inserted) << inserted.error().text();
  }

  GatewayResponse get(const std::string& target, const std::string& token = "") {
    return call(http::verb::get, target, token.empty() ? reader_ : token);
  }
  static util::OrderedJson body_json(const GatewayResponse& response) {
    return util::OrderedJson::parse(response.message.body());
  }
  // The error body's message.
  static std::string error_message(const GatewayResponse& response) {
    return body_json(response)["error"]["message"].get<std::string>();
  }

  std::string reader_;
};

}  // namespace corvane::gateway::testing
