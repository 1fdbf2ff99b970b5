#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/config.h"
#include "commands/devices.h"
#include "commands/meetings.h"
#include "commands/summary.h"
#include "commands/system.h"
#include "commands/transcript.h"

namespace corvane::cli::commands {
namespace {

using nlohmann::json;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/cli/tests/golden/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  if (!content.empty() && content.back() == '\n') content.pop_back();  // the files end in a line break
  return content;
}

TEST(CliFormatters, MeetingsRenderFieldTextsAndTables) {
  EXPECT_EQ(meetings::format_meeting(json::parse(R"({"id":"m1","title":null,"created_at":"c","updated_at":7})")),
            "id: m1\ntitle: \ncreated_at: c\nupdated_at: ");
  EXPECT_EQ(meetings::format_list(json::parse(R"({"total":0})")), "ID  TITLE  CREATED_AT  UPDATED_AT");
  EXPECT_EQ(meetings::format_list(json::parse(R"({"meetings":[{"id":"meeting-1","title":"Budget é","created_at":"2024-01-01T00:00:00Z"}]})")),
            "ID         TITLE      CREATED_AT            UPDATED_AT\n"
            "meeting-1  Budget é   2024-01-01T00:00:00Z");
}

TEST(CliFormatters, TranscriptNamesEachSegmentsSpeaker) {
  const json transcript = json::parse(R"({"title":"Weekly","meeting_id":"m1","segments":[
      {"speaker_display_name":"Alice","speaker":"SPEAKER_0","timestamp":"00:00","text":"hello"},
      {"speaker_display_name":"  ","speaker":"SPEAKER_1","timestamp":"00:01","text":"hi"},
      {"speaker_display_name":null,"speaker":"","timestamp":"00:02","text":"empty"},
      {"timestamp":"00:03","text":"yo"}]})");
  EXPECT_EQ(transcript::format_transcript(transcript),
            "Weekly (m1)\n[00:00] Alice: hello\n[00:01] SPEAKER_1: hi\n[00:02] : empty\n[00:03] unknown: yo");
  EXPECT_EQ(transcript::format_transcript(json::parse(R"({"title":"T","meeting_id":"m2"})")), "T (m2)");
}

TEST(CliFormatters, SummaryShowsWarningErrorAndResultOnlyWhenTheyApply) {
  EXPECT_EQ(summary::format_summary(json::parse(
                R"({"meeting_id":"m1","status":"completed","updated_at":"u","regeneration_failed":true,"error":"",
                    "result":{"title":"Plan","points":["a","é"]}})")),
            golden("summary_full.txt"));
  EXPECT_EQ(summary::format_summary(json::parse(R"({"meeting_id":"m1","status":"s","updated_at":"u",
                                                    "regeneration_failed":false,"error":null,"result":null})")),
            "meeting_id: m1\nstatus: s\nupdated_at: u\nresult:\nnull");
  EXPECT_EQ(summary::format_summary(json::parse(R"({"meeting_id":"m1","status":"s","updated_at":"u"})")),
            "meeting_id: m1\nstatus: s\nupdated_at: u");
}

TEST(CliFormatters, SystemDevicesModelsAndConfig) {
  EXPECT_EQ(system::format_search(json::parse(R"({"results":[]})")), "no results");
  EXPECT_EQ(system::format_search(json::parse(R"({})")), "no results");
  EXPECT_EQ(system::format_search(json::parse(
                R"({"results":[{"meeting_id":"m1","title":"T","timestamp":"00:05","match_context":"the budget"},{}]})")),
            "[m1] T (00:05): the budget\n[]  (): ");
  EXPECT_EQ(system::format_whoami(json::parse(R"({"token_id":"t1","scopes":["read",5,"write"]})")),
            "token_id: t1\nscopes: read, write");
  EXPECT_EQ(system::format_whoami(json::parse(R"({"token_id":"t1"})")), "token_id: t1\nscopes: ");
  EXPECT_EQ(devices::format_list(json::parse("{}")), "NAME  TYPE");
  EXPECT_EQ(models::format_list(json::parse(R"({"models":[
      {"name":"base","size_mb":142,"status":"downloaded","accuracy":"good","speed":"fast","is_custom":false},
      {"name":"mine","size_mb":null,"status":"available","accuracy":"?","speed":"?","is_custom":true},
      {"name":"odd","size_mb":"12","is_custom":"yes"},
      {"name":"bare"}]})")),
            golden("models_table.txt"));
  EXPECT_EQ(config::format_config(json::parse(R"({"section":"vad"})")), "section: vad\nconfig:\nnull");
  EXPECT_EQ(config::format_config(json::parse(R"({"section":"vad","config":{"threshold":0.5,"enabled":true}})")),
            "section: vad\nconfig:\n{\n  \"enabled\": true,\n  \"threshold\": 0.5\n}");
}

}  // namespace
}  // namespace corvane::cli::commands
