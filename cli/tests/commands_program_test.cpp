#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scripted_gateway.h"

namespace corvane::cli::testing {
namespace {

TEST(CliCommands, MeetingsListSendsOnlyTheGivenPagingOptions) {
  ScriptedGateway gateway;
  gateway.on("GET /v1/meetings", StubReply::json(200, R"({"meetings":[{"id":"m1","title":"A"}],"total":1})"));
  const auto plain = gateway.run({"meetings", "list"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "ID  TITLE  CREATED_AT  UPDATED_AT\nm1  A\n");
  EXPECT_EQ(gateway.run({"meetings", "list", "--offset", "5"}).exit_code, 0);
  EXPECT_EQ(gateway.run({"meetings", "list", "--limit", "10", "--offset", "20"}).exit_code, 0);
  EXPECT_EQ(gateway.run({"--json", "meetings", "list"}).out, R"({"meetings":[{"id":"m1","title":"A"}],"total":1})" "\n");
  EXPECT_EQ(gateway.run({"--quiet", "meetings", "list"}).out, "");
  EXPECT_EQ(gateway.targets(),
            (std::vector<std::string>{"GET /v1/meetings", "GET /v1/meetings?offset=5",
                                      "GET /v1/meetings?limit=10&offset=20", "GET /v1/meetings", "GET /v1/meetings"}));
}

TEST(CliCommands, IdentifiersStayOneSegmentOfTheirOwnRoute) {
  ScriptedGateway gateway;
  EXPECT_EQ(gateway.run({"meetings", "delete", "m1?delete_files=true", "--yes"}).exit_code, 0);
  EXPECT_EQ(gateway.run({"meetings", "delete", "../webhooks/w1", "--yes"}).exit_code, 0);
  EXPECT_EQ(gateway.run({"meetings", "get", ".."}).exit_code, 0);
  EXPECT_EQ(gateway.run({"meetings", "get", "meeting-0b5e7c1e-1d2f-4c3a-9e8d-7f6a5b4c3d2e"}).exit_code, 0);
  EXPECT_EQ(gateway.run({"config", "get", "a/b"}).exit_code, 0);
  EXPECT_EQ(gateway.run({"meetings", "export", "m1", "--format", "md&x=1"}).exit_code, 0);
  EXPECT_EQ(gateway.targets(),
            (std::vector<std::string>{"DELETE /v1/meetings/m1%3Fdelete_files%3Dtrue",
                                      "DELETE /v1/meetings/..%2Fwebhooks%2Fw1", "GET /v1/meetings/..",
                                      "GET /v1/meetings/meeting-0b5e7c1e-1d2f-4c3a-9e8d-7f6a5b4c3d2e",
                                      "GET /v1/config/a%2Fb", "GET /v1/meetings/m1/export?format=md%26x%3D1"}));
}

TEST(CliCommands, MeetingsDeleteGoesAheadOnlyWhenConfirmedOrAskedAtATerminal) {
  ScriptedGateway gateway;
  const auto refused = gateway.run({"meetings", "delete", "m1"}, false, "y\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "error: deleting meeting m1 is destructive and standard input is not a terminal: re-run with --yes to "
            "confirm\n");
  EXPECT_TRUE(gateway.requests().empty());

  // At a terminal the question comes first; only a yes deletes.
  for (const std::string declined : {"\n", "n\n", "yes please\n", "\x04"}) {  // the last: end of input
    const auto kept = gateway.run({"meetings", "delete", "m1"}, true, declined);
    EXPECT_EQ(kept.exit_code, 1) << declined;
    EXPECT_TRUE(kept.err.starts_with("Delete meeting m1? [y/N] ")) << kept.err;
    EXPECT_TRUE(kept.err.ends_with("error: deleting meeting m1 was not confirmed\n")) << kept.err;
    EXPECT_EQ(kept.out, "");
  }
  EXPECT_TRUE(gateway.requests().empty());
  const auto at_terminal = gateway.run({"meetings", "delete", "m1"}, true, " Y \n");
  EXPECT_EQ(at_terminal.exit_code, 0) << at_terminal.err;
  EXPECT_EQ(at_terminal.err, "Delete meeting m1? [y/N] ");
  EXPECT_EQ(at_terminal.out, "meeting m1 deleted (recording files retained)\n");
  EXPECT_EQ(gateway.run({"meetings", "delete", "m1", "--yes"}, true).err, "");  // --yes asks nothing
  EXPECT_EQ(gateway.run({"meetings", "delete", "m1", "--yes", "--delete-files"}).out,
            "meeting m1 deleted, with its recording files\n");
  EXPECT_EQ(gateway.run({"--json", "meetings", "delete", "m1", "--yes"}).out, "null\n");
  EXPECT_EQ(gateway.run({"--quiet", "meetings", "delete", "m1", "--yes"}).out, "");
  EXPECT_EQ(gateway.targets(),
            (std::vector<std::string>{"DELETE /v1/meetings/m1", "DELETE /v1/meetings/m1",
                                      "DELETE /v1/meetings/m1?delete_files=true", "DELETE /v1/meetings/m1",
                                      "DELETE /v1/meetings/m1"}));
}

TEST(CliCommands, MeetingsRenameExportAndSpeakerLabels) {
  ScriptedGateway gateway;
  gateway.on("PATCH /v1/meetings/m1", StubReply::json(200, R"({"id":"m1","title":"New","created_at":"c","updated_at":"u"})"));
  gateway.on("GET /v1/meetings/m1/export?format=json", StubReply::json(200, R"({"meeting":{"id":"m1"},"summary":null})"));
  StubReply markdown = StubReply::json(200, "# Weekly\n\nhi\n");
  markdown.content_type = "text/markdown; charset=utf-8";
  gateway.on("GET /v1/meetings/m1/export?format=md", markdown);
  gateway.on("GET /v1/meetings/m1/export?format=pdf",
             StubReply::json(400, R"({"error":{"code":"bad_request","message":"unsupported export format 'pdf'"}})"));
  gateway.on("PUT /v1/meetings/m1/speaker-labels", StubReply::json(200, ""));

  EXPECT_EQ(gateway.run({"meetings", "rename", "m1", "--title", "New"}).out,
            "id: m1\ntitle: New\ncreated_at: c\nupdated_at: u\n");
  EXPECT_EQ(gateway.run({"meetings", "export", "m1"}).out,
            "{\n  \"meeting\": {\n    \"id\": \"m1\"\n  },\n  \"summary\": null\n}\n");
  EXPECT_EQ(gateway.run({"meetings", "export", "m1", "--format", "md"}).out, "# Weekly\n\nhi\n\n");
  EXPECT_EQ(gateway.run({"--json", "meetings", "export", "m1", "--format", "md"}).out,
            R"({"body":"# Weekly\n\nhi\n","format":"md"})" "\n");
  const auto unknown = gateway.run({"meetings", "export", "m1", "--format", "pdf"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "error: server returned HTTP 400: unsupported export format 'pdf'\n");

  const auto bad = gateway.run({"meetings", "speaker-labels", "m1", "--labels", "x"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.err.starts_with("error: invalid --labels JSON: ")) << bad.err;
  EXPECT_EQ(gateway.run({"meetings", "speaker-labels", "m1", "--labels", "[]"}).out,
            "speaker labels updated for meeting m1\n");
  EXPECT_EQ(gateway.run({"--json", "meetings", "speaker-labels", "m1", "--labels", R"({"Speaker 1":"Alice"})"}).out,
            "null\n");
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 7u);  // the unparsable labels sent nothing
  EXPECT_EQ(requests[0].body, R"({"title":"New"})");
  EXPECT_EQ(requests[5].body, R"({"labels":[]})");
  EXPECT_EQ(requests[6].body, R"({"labels":{"Speaker 1":"Alice"}})");
}

TEST(CliCommands, SummaryCommandsSendTheirBodies) {
  ScriptedGateway gateway;
  gateway.on("POST /v1/meetings/m1/summary/regenerate",
             StubReply::json(202, R"({"operation_id":"op1","process_id":"m1","state":"queued"})"));
  gateway.on("PUT /v1/meetings/m1/summary", StubReply::json(200, R"({"meeting_id":"m1","status":"completed","updated_at":"u"})"));
  EXPECT_EQ(gateway.run({"summary", "regenerate", "m1"}).out, "process_id: m1\n");
  EXPECT_EQ(gateway.run({"summary", "regenerate", "m1", "--language", "de"}).exit_code, 0);
  const auto file = gateway.home().root() / "summary.md";
  gateway.home().write_file(file, "  Notes\n- é\n");
  EXPECT_EQ(gateway.run({"summary", "set", "m1", "--file", file.string()}).out,
            "meeting_id: m1\nstatus: completed\nupdated_at: u\n");
  EXPECT_EQ(gateway.run({"--quiet", "summary", "set", "m1", "--text", "t"}).out, "");
  const auto missing = gateway.run({"summary", "set", "m1", "--file", "/nonexistent/summary"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "error: failed to read /nonexistent/summary: No such file or directory\n");
  // Latin-1 text is refused, not stored with replacement characters.
  const auto latin1 = gateway.home().root() / "latin1.txt";
  gateway.home().write_file(latin1, "Caf\xe9");
  const auto not_text = gateway.run({"summary", "set", "m1", "--file", latin1.string()});
  EXPECT_EQ(not_text.exit_code, 1);
  EXPECT_EQ(not_text.err, "error: failed to read " + latin1.string() + ": stream did not contain valid UTF-8\n");
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, R"({"language":null,"model":null,"model_name":null,"template_id":null})");
  EXPECT_EQ(requests[1].body, R"({"language":"de","model":null,"model_name":null,"template_id":null})");
  EXPECT_EQ(requests[2].body, nlohmann::json({{"text", "  Notes\n- é\n"}}).dump());
  EXPECT_EQ(requests[3].body, R"({"text":"t"})");
}

TEST(CliCommands, SearchWhoamiDevicesModelsAndConfig) {
  ScriptedGateway gateway;
  gateway.on("GET /v1/whoami", StubReply::json(200, R"({"token_id":"t1","scopes":["read","write"]})"));
  gateway.on("PUT /v1/config/vad", StubReply::json(200, R"({"section":"vad","config":{"threshold":0.5}})"));
  EXPECT_EQ(gateway.run({"search", "budget review"}).out, "no results\n");
  EXPECT_EQ(gateway.run({"search", "a&b=c"}).exit_code, 0);
  EXPECT_EQ(gateway.run({"whoami"}).out, "token_id: t1\nscopes: read, write\n");
  EXPECT_EQ(gateway.run({"devices", "list"}).out, "NAME  TYPE\n");
  EXPECT_EQ(gateway.run({"models", "list"}).out, "NAME  SIZE_MB  STATUS  ACCURACY  SPEED  CUSTOM\n");
  EXPECT_EQ(gateway.run({"config", "get", "vad"}).out, "section: \nconfig:\nnull\n");
  EXPECT_EQ(gateway.run({"config", "set", "vad", "--json-body", R"({"threshold":0.5})"}).out,
            "section: vad\nconfig:\n{\n  \"threshold\": 0.5\n}\n");
  const auto bad = gateway.run({"config", "set", "vad", "--json-body", "{"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.err.starts_with("error: invalid --json-body: ")) << bad.err;
  EXPECT_EQ(gateway.targets(),
            (std::vector<std::string>{"GET /v1/search?q=budget%20review", "GET /v1/search?q=a%26b%3Dc", "GET /v1/whoami",
                                      "GET /v1/devices", "GET /v1/models", "GET /v1/config/vad",
                                      "PUT /v1/config/vad"}));
  EXPECT_EQ(gateway.requests().back().body, R"({"threshold":0.5})");
}

TEST(CliCommands, GatewayRefusalsKeepTheirExitCodesInEveryMode) {
  ScriptedGateway gateway;
  gateway.on("GET /v1/meetings/m1/transcript",
             StubReply::json(409, R"({"error":{"code":"recording_in_progress","message":"recording in progress"}})"));
  gateway.on("GET /v1/whoami", StubReply::json(401, R"({"error":{"message":"Unauthorized"}})"));
  const auto busy = gateway.run({"transcript", "get", "m1"});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_EQ(busy.err, "error: server returned HTTP 409: recording in progress\n");
  const auto denied = gateway.run({"--quiet", "whoami"});
  EXPECT_EQ(denied.exit_code, 4);
  EXPECT_EQ(denied.err, "error: access denied (HTTP 401): Unauthorized\n");
  EXPECT_EQ(denied.out, "");
}

}  // namespace
}  // namespace corvane::cli::testing
