/*
 * Tests the extractors that turn a request's JSON body or query string into a typed value or a
 * GatewayError with an exact text. The target type supplies the decoder, from_json or from_query,
 * which reads its fields in turn and stops at the first problem; the extractor adds the outer
 * checks and the fixed start of the message. JSON extraction runs as a task on a Runtime, while
 * query extraction is called directly.
 */
#include <gtest/gtest.h>

#include "gateway/routes/extract.h"
#include "gateway/tests/gateway_test_support.h"

namespace corvane::gateway {
namespace {

using testing::run_task;

// A body with one required text, an optional list of numbers and an optional nested object.
struct ClientBody {
  std::string client_name;
  std::vector<std::uint32_t> items;
  // Empty only when `nested` is missing: a `nested` object without `label` is an error.
  std::optional<std::string> nested_label;

  static Decoded<ClientBody> from_json(const JsonNode& node) {
    // The name given here appears in the rejection, as in "expected struct ClientBody".
    if (auto ok = node.require_object("struct ClientBody"); !ok) return std::unexpected(ok.error());
    ClientBody out;
    auto name = node.field("client_name");
    if (!name) return std::unexpected(name.error());
    auto text = name->string();
    if (!text) return std::unexpected(text.error());
    out.client_name = *text;
    // member() yields nothing for a missing name, where field() above yields an error. That
    // difference is what makes `items` optional.
    if (auto items = node.member("items")) {
      auto list = items->elements();
      if (!list) return std::unexpected(list.error());
      for (const auto& item : *list) {
        // The item knows its place, so a wrong type is reported with the path "items[1]" without
        // any help from this loop.
        auto n = item.u32();
        if (!n) return std::unexpected(n.error());
        out.items.push_back(*n);
      }
    }
    if (auto nested = node.member("nested")) {
      if (auto ok = nested->require_object("struct Nested"); !ok) return std::unexpected(ok.error());
      auto label = nested->field("label");
      if (!label) return std::unexpected(label.error());
      auto text = label->string();
      if (!text) return std::unexpected(text.error());
      out.nested_label = *text;
    }
    return out;
  }
};

class GwJsonTest : public ::testing::Test {
 protected:
  GwResult<ClientBody> decode(std::string body, std::string_view content_type = "application/json") {
    GatewayRequest request = make_request(http::verb::post, "/v1/x", std::move(body));
    // An empty type leaves the header unset here, so the "" case below stands for a request that
    // names no type.
    if (!content_type.empty()) request.head.set(http::field::content_type, to_beast(content_type));
    // The task refers to the local request, which works because run_task returns only with the
    // finished result.
    return run_task(runtime_, [&request] { return GwJson<ClientBody>::extract(request); });
  }
  shell::Runtime runtime_{2, 1};
};

TEST_F(GwJsonTest, ContentTypeMustBeJson) {
  // A matching beginning is not enough (jsonx), a parameter needs a value (charset), and the json
  // subtype counts only under application.
  for (const auto* type : {"text/plain", "", "application/jsonx", "application/json; charset", "text/json"}) {
    auto result = decode(R"({"client_name":"a"})", type);
    ASSERT_FALSE(result) << type;
    EXPECT_EQ(result.error(), GatewayError::bad_request("Expected request with `Content-Type: application/json`"));
  }
  // Parameters, a +json suffix and capitals are all accepted.
  for (const auto* type : {"application/json", "application/json; charset=utf-8", "application/merge-patch+json",
                           "Application/JSON"}) {
    EXPECT_TRUE(decode(R"({"client_name":"a"})", type)) << type;
  }
}

TEST_F(GwJsonTest, BodyIsReadUpToTwoMebibytes) {
  // The frame is 18 bytes long, so 2097152 - 18 = 2097134 letters fill the body exactly to the
  // limit.
  const std::string frame = R"({"client_name":""})";
  std::string exact = R"({"client_name":")" + std::string(BODY_LIMIT - frame.size(), 'a') + R"("})";
  ASSERT_EQ(exact.size(), 2097152u);
  auto decoded = decode(exact);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->client_name.size(), BODY_LIMIT - frame.size());
  // A trailing space is harmless in JSON, so only the size can cause this refusal: the limit
  // counts raw bytes, and one too many is enough.
  auto refused = decode(exact + " ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GatewayError::bad_request("Failed to buffer the request body: length limit exceeded"));
}

TEST_F(GwJsonTest, RejectionsNameTheFaultAndItsPlace) {
  struct Case {
    std::string body;
    // bad_request means the text is not valid JSON, invalid_request that it is valid but has the
    // wrong shape.
    GatewayError error;
  };
  const Case cases[] = {
      {"", GatewayError::bad_request(
               "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0")},
      {"{", GatewayError::bad_request(
                "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1")},
      {"{}", GatewayError::invalid_request("Failed to deserialize the JSON body into the target type: missing field "
                                           "`client_name` at line 1 column 2")},
      {"[]", GatewayError::invalid_request("Failed to deserialize the JSON body into the target type: invalid type: "
                                           "sequence, expected struct ClientBody at line 1 column 2")},
      {R"({"client_name":"x","items":[1,"two"]})",
       GatewayError::invalid_request("Failed to deserialize the JSON body into the target type: items[1]: invalid "
                                     "type: string \"two\", expected u32 at line 1 column 35")},
      {"{\"client_name\":\"x\",\n \"nested\":{}}",
       GatewayError::invalid_request("Failed to deserialize the JSON body into the target type: nested: missing "
                                     "field `label` at line 2 column 12")},
      {R"({"client_name":"a","client_name":"b"})",
       GatewayError::invalid_request("Failed to deserialize the JSON body into the target type: duplicate field "
                                     "`client_name` at line 1 column 32")},
      {R"({"client_name":"x","items":[1,tru]})",
       GatewayError::bad_request(
           "Failed to parse the request body as JSON: items[1]: expected ident at line 1 column 34")},
  };
  for (const Case& c : cases) {
    auto result = decode(c.body);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error(), c.error) << c.body;
  }
}

TEST_F(GwJsonTest, TextAfterTheFirstValueIsIgnored) {
  // Decoding stops at the brace that closes the first value, so the broken text behind it raises
  // no parse error.
  auto decoded = decode(R"({"client_name":"a","items":[4,5]} and then {not json)");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->client_name, "a");
  EXPECT_EQ(decoded->items, (std::vector<std::uint32_t>{4, 5}));
}

struct EveryKindQuery {
  std::optional<bool> delete_files;
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> q;

  // The fields are read in a fixed order, so with several bad values the first one in this order
  // is reported, whatever their order in the query.
  static std::expected<EveryKindQuery, std::string> from_query(const QueryFields& fields) {
    EveryKindQuery out;
    auto del = fields.optional_bool("delete_files");
    // There are two layers: the outer one fails on a malformed value, the inner optional is empty
    // when the name is absent. `*del` removes only the outer layer.
    if (!del) return std::unexpected(del.error());
    out.delete_files = *del;
    auto limit = fields.optional_u32("limit");
    if (!limit) return std::unexpected(limit.error());
    out.limit = *limit;
    auto offset = fields.optional_i64("offset");
    if (!offset) return std::unexpected(offset.error());
    out.offset = *offset;
    auto q = fields.optional_string("q");
    if (!q) return std::unexpected(q.error());
    out.q = *q;
    return out;
  }
};

struct FilenameQuery {
  std::string filename;
  static std::expected<FilenameQuery, std::string> from_query(const QueryFields& fields) {
    // Here a missing name is itself the error, unlike the optional readers above.
    auto name = fields.required_string("filename");
    if (!name) return std::unexpected(name.error());
    return FilenameQuery{*name};
  }
};

TEST(GwQueryTest, ValuesDecodeByFieldName) {
  // In q the plus becomes a space and %21 an exclamation mark. In limit, %2B7 decodes to "+7", and
  // the leading plus is accepted. The repeated foo does no harm because no field reads it.
  auto decoded = GwQuery<EveryKindQuery>::extract(
      make_request(http::verb::get, "/v1/search?q=a+b%21&limit=%2B7&offset=-3&delete_files=false&foo=1&foo=2"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->q, "a b!");
  EXPECT_EQ(decoded->limit, 7u);
  EXPECT_EQ(decoded->offset, -3);
  EXPECT_EQ(decoded->delete_files, false);
  auto empty = GwQuery<EveryKindQuery>::extract(make_request(http::verb::get, "/v1/search"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->limit);
  // A name with nothing after the equals sign is present, so q is an empty text and not absent.
  // For a number the same form is an error, as the next test shows.
  EXPECT_EQ(GwQuery<EveryKindQuery>::extract(make_request(http::verb::get, "/v1/search?q="))->q, "");
}

TEST(GwQueryTest, RejectionsAre400WithTheFirstProblem) {
  struct Case {
    const char* query;
    const char* problem;
  };
  // 4294967296 is one above the largest u32, and the offset is one below the smallest i64. For the
  // unsigned limit, -1 fails on its sign as a bad digit, not as too small, and 1%200 decodes to "1
  // 0" and fails on the space. A repeated known field is refused even when both values agree.
  for (const Case& c : {Case{"limit=abc", "invalid digit found in string"},
                        Case{"limit=", "cannot parse integer from empty string"},
                        Case{"limit=-1", "invalid digit found in string"},
                        Case{"limit=4294967296", "number too large to fit in target type"},
                        Case{"offset=-9223372036854775809", "number too small to fit in target type"},
                        Case{"limit=1%200", "invalid digit found in string"},
                        Case{"delete_files=1", "provided string was not `true` or `false`"},
                        Case{"delete_files=true&delete_files=true", "duplicate field `delete_files`"}}) {
    auto result = GwQuery<EveryKindQuery>::extract(make_request(http::verb::get, std::string("/v1/m?") + c.query));
    ASSERT_FALSE(result) << c.query;
    EXPECT_EQ(result.error(), GatewayError::bad_request(std::string("Failed to deserialize query string: ") + c.problem))
        << c.query;
  }
  // `title` is unknown to this type and passes unnoticed, so the rejection names only the missing
  // `filename`.
  auto missing = GwQuery<FilenameQuery>::extract(make_request(http::verb::post, "/v1/jobs/import?title=x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to deserialize query string: missing field `filename`");
}

}  // namespace
}  // namespace corvane::gateway
