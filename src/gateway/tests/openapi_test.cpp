#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "gateway/openapi/document.h"
#include "gateway/server_version.h"
#include "gateway/tests/gateway_test_support.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway::openapi {
namespace {

using util::OrderedJson;

std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Every property schema of every component schema, as (schema, property, its schema).
template <class F>
void each_property(const OrderedJson& schemas, F visit) {
  for (auto s = schemas.begin(); s != schemas.end(); ++s) {
    const OrderedJson& props = s.value()["properties"];
    for (auto p = props.begin(); p != props.end(); ++p) visit(s.key(), p.key(), p.value());
  }
}

class OpenApiDocumentTest : public ::testing::Test {
 protected:
  const OrderedJson doc_ = document("1.11.2");
  const OrderedJson& paths_ = doc_["paths"];
  const OrderedJson& schemas_ = doc_["components"]["schemas"];
  const OrderedJson& op(const char* path, const char* method) const { return paths_.at(path).at(method); }
};

TEST_F(OpenApiDocumentTest, TopLevelPathsAndOperations) {
  EXPECT_EQ(keys_of(doc_), (std::vector<std::string>{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(doc_["openapi"], "3.1.0");
  EXPECT_EQ(util::to_compact(doc_["info"]),
            R"({"title":"Corvane Gateway API","description":"Local loopback HTTP API to drive a running Corvane )"
            R"(desktop app. Generated; do not edit by hand.","version":"1.11.2"})");
  EXPECT_EQ(util::to_compact(doc_["components"]["securitySchemes"]), R"({"bearer":{"type":"http","scheme":"bearer"}})");
  EXPECT_EQ(paths_.size(), 37u);
  const auto path_keys = keys_of(paths_);
  EXPECT_TRUE(std::is_sorted(path_keys.begin(), path_keys.end()));

  std::size_t operations = 0;
  for (auto p = paths_.begin(); p != paths_.end(); ++p) {
    EXPECT_EQ(p.key().find(':'), std::string::npos) << p.key();
    for (auto m = p.value().begin(); m != p.value().end(); ++m) {
      if (m.key() == "parameters") continue;
      ++operations;
      const OrderedJson& o = m.value();
      EXPECT_EQ(util::to_compact(o["responses"]), R"({"200":{"description":"OK"}})") << o["operationId"];
      if (o.contains("parameters")) {
        ASSERT_FALSE(o["parameters"].empty()) << o["operationId"];
        for (const auto& param : o["parameters"]) EXPECT_EQ(param["in"], "query");
      }
      EXPECT_EQ(o.contains("security"), !o["x-corvane-required-scope"].is_null()) << o["operationId"];
    }
  }
  EXPECT_EQ(operations, 43u);

  const OrderedJson& health = op("/health", "get");
  EXPECT_EQ(health["operationId"], "get_health");
  EXPECT_FALSE(health.contains("security"));
  EXPECT_TRUE(health["x-corvane-required-scope"].is_null());
  EXPECT_TRUE(health["x-corvane-read-only"] == true && health["x-corvane-idempotent"] == true);
  EXPECT_EQ(op("/openapi.json", "get")["operationId"], "get_openapi.json");
  EXPECT_EQ(util::to_compact(op("/openapi.json", "get")["security"]), R"([{"bearer":["read"]}])");
  EXPECT_EQ(op("/v1/meetings/{id}/speaker-labels", "put")["operationId"], "put_v1_meetings_id_speaker_labels");
  EXPECT_EQ(keys_of(paths_["/v1/meetings/{id}"]), (std::vector<std::string>{"get", "delete", "patch", "parameters"}));
  EXPECT_EQ(keys_of(paths_["/v1/webhooks"]), (std::vector<std::string>{"get", "post"}));
  EXPECT_EQ(op("/v1/meetings/{id}/summary/operations/{operation_id}/wait", "get")["operationId"],
            "get_v1_meetings_id_summary_operations_operation_id_wait");

  // Member order of an operation, vendor keys last.
  EXPECT_EQ(keys_of(op("/v1/jobs/import", "post")),
            (std::vector<std::string>{"operationId", "parameters", "requestBody", "responses", "security",
                                      "x-corvane-read-only", "x-corvane-idempotent", "x-corvane-destructive",
                                      "x-corvane-required-scope"}));
}

// Every placeholder of a path template is declared once, on its path item, so that clients can build the URL;
// a path without placeholders declares none.
TEST_F(OpenApiDocumentTest, EachPathDeclaresItsPlaceholders) {
  for (auto p = paths_.begin(); p != paths_.end(); ++p) {
    std::vector<std::string> placeholders;
    static const std::regex braces(R"(\{([^}]*)\})");
    for (std::sregex_iterator it(p.key().begin(), p.key().end(), braces), end; it != end; ++it) {
      placeholders.push_back((*it)[1]);
    }
    std::vector<std::string> declared;
    if (p.value().contains("parameters")) {
      for (const auto& param : p.value()["parameters"]) declared.push_back(param["name"].get<std::string>());
      EXPECT_FALSE(declared.empty()) << p.key();
    }
    EXPECT_EQ(declared, placeholders) << p.key();
  }
  EXPECT_EQ(util::to_compact(paths_["/v1/meetings/{id}/summary/operations/{operation_id}/wait"]["parameters"]),
            R"([{"name":"id","in":"path","required":true,"schema":{"type":"string"}},)"
            R"({"name":"operation_id","in":"path","required":true,"schema":{"type":"string"}}])");
}

// The pinned linter (scripts/setup-deps.sh) over the served text, run without network: whatever else its
// recommended rules ask of a public API, every path's placeholders have their parameters.
TEST(OpenApiLint, TheServedDocumentDefinesEveryPathParameter) {
  util::testing::TempDir dir{"corvane-openapi-lint"};
  const auto file = dir.path() / "openapi.json";
  std::ofstream(file, std::ios::binary) << document_json();
  const std::string lint = CORVANE_OPENAPI_LINT;
  auto child = util::ChildGuard::spawn(
      {CORVANE_NODE, lint + "/node_modules/@redocly/cli/bin/cli.js", "lint", "--format", "json", "--config",
       std::string(CORVANE_SOURCE_DIR) + "/src/gateway/tests/openapi_lint/redocly.yaml", file.string()},
      {.pipe_stdout = true,
       .pipe_stderr = true,
       .environment = {{"REDOCLY_TELEMETRY", "off"}, {"REDOCLY_SUPPRESS_UPDATE_NOTICE", "true"}}});
  ASSERT_TRUE(child) << child.error();
  auto done = std::move(*child).wait_with_output_for(std::chrono::seconds(60));
  ASSERT_TRUE(done && *done) << "the linter did not finish";
  const auto report = util::OrderedJson::parse((*done)->stdout_data, nullptr, false);
  ASSERT_TRUE(report.is_object() && report.contains("problems")) << (*done)->stdout_data << (*done)->stderr_data;
  std::vector<std::string> undefined;
  for (const auto& problem : report["problems"]) {
    if (problem["ruleId"] == "path-parameters-defined") undefined.push_back(problem["message"].get<std::string>());
  }
  EXPECT_EQ(undefined, std::vector<std::string>{});
}

TEST_F(OpenApiDocumentTest, BodiesParametersAndScopes) {
  EXPECT_FALSE(op("/v1/config/{section}", "put").contains("requestBody"));
  EXPECT_EQ(util::to_compact(op("/v1/meetings/{id}", "patch")["requestBody"]),
            R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/RenameMeetingRequest"}}},)"
            R"("required":true})");
  const OrderedJson& import = op("/v1/jobs/import", "post");
  EXPECT_EQ(util::to_compact(import["requestBody"]),
            R"({"content":{"application/octet-stream":{"schema":{"type":"string","format":"binary"}}},"required":true})");
  ASSERT_EQ(import["parameters"].size(), 5u);
  EXPECT_EQ(util::to_compact(import["parameters"][0]),
            R"({"name":"filename","in":"query","required":true,"schema":{"type":"string"}})");
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(import["parameters"][i]["required"], false);
  EXPECT_FALSE(op("/v1/meetings/{id}", "get").contains("parameters"));
  EXPECT_EQ(util::to_compact(op("/v1/meetings/{id}", "delete")["parameters"]),
            R"([{"name":"delete_files","in":"query","required":false,"schema":{"type":"boolean"}}])");

  struct Flags {
    const char* path;
    const char* method;
    bool read_only, idempotent, destructive;
  };
  for (const Flags& f : {Flags{"/v1/webhooks", "post", false, false, false}, Flags{"/v1/webhooks", "get", true, true, false},
                         Flags{"/v1/webhooks/{id}", "get", true, true, false},
                         Flags{"/v1/webhooks/{id}", "delete", false, true, false},
                         Flags{"/v1/webhooks/{id}/deliveries", "get", true, true, false},
                         Flags{"/v1/webhooks/{id}/test", "post", false, false, false}}) {
    const OrderedJson& o = op(f.path, f.method);
    EXPECT_EQ(o["x-corvane-required-scope"], "read") << f.path << " " << f.method;
    EXPECT_EQ(o["x-corvane-read-only"], f.read_only) << f.path;
    EXPECT_EQ(o["x-corvane-idempotent"], f.idempotent) << f.path;
    EXPECT_EQ(o["x-corvane-destructive"], f.destructive) << f.path;
  }
  EXPECT_EQ(op("/v1/meetings/{id}", "delete")["x-corvane-destructive"], true);
  EXPECT_EQ(op("/v1/recording/start", "post")["x-corvane-required-scope"], "record");
}

TEST_F(OpenApiDocumentTest, SchemasDescribeTheRecords) {
  EXPECT_EQ(keys_of(schemas_),
            (std::vector<std::string>{
                "ConfigDto", "CreateWebhookRequest", "DeviceDto", "DeviceListResponse", "ExportDto", "JobDto",
                "JobIdResponse", "JobListResponse", "MeetingDto", "MeetingListResponse", "ModelDto",
                "ModelListResponse", "OverwriteSummaryRequest", "PairRequestBody", "RecordingStateDto",
                "RegenerateResponse", "RegenerateSummaryRequest", "RenameMeetingRequest", "SearchResponse",
                "SearchResultDto", "SpeakerLabelsRequest", "StartRecordingRequest", "SubmitDiarizationRequest",
                "SummaryDto", "TranscriptResponse", "TranscriptSegmentDto", "WhoamiResponse"}));
  for (auto s = schemas_.begin(); s != schemas_.end(); ++s) {
    EXPECT_EQ(s.value()["type"], "object") << s.key();
    const bool optional_only = s.key() == "StartRecordingRequest" || s.key() == "RegenerateSummaryRequest";
    EXPECT_EQ(s.value().contains("required"), !optional_only) << s.key();
    const auto props = keys_of(s.value()["properties"]);
    EXPECT_TRUE(std::is_sorted(props.begin(), props.end())) << s.key();
  }
  EXPECT_EQ(util::to_compact(schemas_["WhoamiResponse"]["required"]), R"(["token_id","scopes","server_version"])");
  EXPECT_EQ(schemas_["WhoamiResponse"]["properties"].size(), 3u);
  EXPECT_EQ(util::to_compact(schemas_["SummaryDto"]["required"]), R"(["meeting_id","status","updated_at"])");
  EXPECT_EQ(schemas_["SummaryDto"]["properties"]["regeneration_failed"]["type"], "boolean");
  EXPECT_EQ(util::to_compact(schemas_["ExportDto"]["properties"]["summary"]),
            R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/SummaryDto"}]})");
  EXPECT_EQ(util::to_compact(schemas_["RecordingStateDto"]["properties"]["last_error"]["type"]), R"(["string","null"])");
  EXPECT_EQ(util::to_compact(schemas_["JobListResponse"]["properties"]["jobs"]),
            R"({"type":"array","items":{"$ref":"#/components/schemas/JobDto"}})");

  std::set<std::string> examples, maps, int32, int64;
  each_property(schemas_, [&](const std::string& schema, const std::string& property, const OrderedJson& value) {
    const std::string name = schema + "." + property;
    if (value.contains("example")) examples.insert(name + "=" + value["example"].dump());
    if (value.contains("additionalProperties")) maps.insert(name);
    if (value.value("format", "") == "int32") int32.insert(name);
    if (value.value("format", "") == "int64") int64.insert(name);
  });
  EXPECT_EQ(examples, (std::set<std::string>{"MeetingDto.status=\"completed\""}));
  EXPECT_EQ(maps, (std::set<std::string>{"SpeakerLabelsRequest.labels"}));
  EXPECT_EQ(util::to_compact(schemas_["SpeakerLabelsRequest"]["properties"]["labels"]),
            R"({"type":"object","additionalProperties":{"type":"string"},"propertyNames":{"type":"string"}})");
  EXPECT_EQ(int32, (std::set<std::string>{"ModelDto.size_mb"}));
  EXPECT_EQ(int64, (std::set<std::string>{"TranscriptSegmentDto.assigned_meeting_speaker_id",
                                          "TranscriptSegmentDto.detected_meeting_speaker_id"}));
  EXPECT_EQ(util::to_compact(schemas_["MeetingListResponse"]["properties"]["total"]), R"({"type":"integer","minimum":0})");
  EXPECT_EQ(util::to_compact(schemas_["SubmitDiarizationRequest"]["properties"]["speaker_count"]),
            R"({"type":["integer","null"],"minimum":0})");
}

TEST(OpenApiPaths, TemplatesAndOperationIds) {
  EXPECT_EQ(openapi_path("/v1/meetings/:id/summary/operations/:operation_id"),
            "/v1/meetings/{id}/summary/operations/{operation_id}");
  EXPECT_EQ(openapi_path("/health"), "/health");
  EXPECT_EQ(openapi_path("/a//:b/"), "/a//{b}/");
  EXPECT_EQ(operation_id(Method::Delete, "/v1/meetings/::id/speaker-labels"), "delete_v1_meetings_id_speaker_labels");
  EXPECT_EQ(operation_id(Method::Get, "/openapi.json"), "get_openapi.json");
}

TEST(OpenApiServed, RowThreeAnswersThePrettyAsciiDocument) {
  set_server_version("1.11.2");
  shell::Runtime runtime{2, 1};
  auto router = build_router(GatewayState{}, testing::fake_layers(std::make_shared<testing::LayerCalls>()));
  ASSERT_TRUE(router) << router.error();
  GatewayRequest request = make_request(http::verb::get, "/openapi.json?x=1", "ignored");
  request.head.set(http::field::authorization, "Bearer read");
  auto response = testing::run_task(runtime, [&] { return router->handle(std::move(request)); });
  EXPECT_EQ(response.message.result(), http::status::ok);
  EXPECT_EQ(response.message[http::field::content_type], "application/json");
  const std::string& body = response.message.body();
  EXPECT_EQ(body, document_json());
  EXPECT_EQ(body, util::to_pretty(document("1.11.2")));
  EXPECT_EQ(body.rfind("{\n  \"openapi\": \"3.1.0\",\n  \"info\": {\n", 0), 0u);
  EXPECT_EQ(body.back(), '}');
  EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](unsigned char c) { return c < 0x80; }));
  EXPECT_NE(body.find("\\n"), std::string::npos);  // line breaks of descriptions stay escaped
}

TEST(OpenApiCopy, TheClientsCopyIsTheSortedServedDocument) {
  set_server_version("1.11.2");
  auto copy = client_copy(document_json());
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->rfind("{\n  \"components\": {\n", 0), 0u);
  EXPECT_EQ(copy->substr(copy->size() - 2), "}\n");
  EXPECT_NE(copy->find("\"version\": \"\"\n"), std::string::npos);
  EXPECT_NE(copy->find("\"operationId\": \"get_health\",\n        \"responses\""), std::string::npos);
  EXPECT_NE(copy->find("\"in\": \"query\",\n            \"name\": \"limit\",\n            \"required\": false,\n"),
            std::string::npos);
  EXPECT_FALSE(client_copy("{\"a\":"));

  // The copy the build made for the command-line client.
  std::ifstream file(CORVANE_OPENAPI_COPY, std::ios::binary);
  ASSERT_TRUE(file) << CORVANE_OPENAPI_COPY;
  std::stringstream built;
  built << file.rdbuf();
  EXPECT_EQ(built.str(), *copy);
}

}  // namespace
}  // namespace corvane::gateway::openapi
