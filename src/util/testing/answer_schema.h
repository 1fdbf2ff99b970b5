// The shapes the page reads, checked from the backend's side: a command's answer (or an event's payload) against
// the JSON Schema the page's types are generated from (ui/src/bridge/schemas/answers/<command>.json,
// .../events/<event>.json). An answer that changes its shape fails the command's test until its schema is changed
// with it, and with the schema the page's type.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvane::util::testing {

inline std::filesystem::path schema_root() {
  return std::filesystem::path(CORVANE_SOURCE_DIR) / "ui/src/bridge/schemas";
}

inline nlohmann::json read_schema_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no schema file " + path.string());
  return nlohmann::json::parse(in);
}

// "" when `value` has the shape of the schema <kind>/<name>.json, else one line per mismatch: where in the value
// and what is wrong. A reference to another file ("../shared.json#/definitions/X") is read from the schema folder.
inline std::string schema_mismatches(std::string_view kind, std::string_view name, const nlohmann::json& value) {
  const auto file = schema_root() / std::string(kind) / (std::string(name) + ".json");
  try {
    const nlohmann::json document = read_schema_file(file);
    valijson::Schema schema;
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    const auto fetch = [](const std::string& uri) -> const nlohmann::json* {
      std::string relative = uri;
      while (relative.rfind("../", 0) == 0 || relative.rfind("./", 0) == 0) relative.erase(0, relative.find('/') + 1);
      return new nlohmann::json(read_schema_file(schema_root() / relative));
    };
    const auto release = [](const nlohmann::json* fetched) { delete fetched; };
    parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(document), schema, fetch, release);

    valijson::Validator validator(valijson::Validator::kStrongTypes);
    valijson::ValidationResults results;
    if (validator.validate(schema, valijson::adapters::NlohmannJsonAdapter(value), &results)) return "";
    std::string report;
    valijson::ValidationResults::Error error;
    while (results.popError(error)) {
      std::string where;
      for (const auto& step : error.context) where += step;
      report += where + ": " + error.description + "\n";
    }
    return report;
  } catch (const std::exception& e) {
    return file.string() + ": " + e.what();
  }
}

// `answer` is a JSON value (either kind of nlohmann's) or the answer's written text, as the page receives it.
template <typename Answer>
std::string answer_schema_mismatches(std::string_view command, const Answer& answer) {
  if constexpr (nlohmann::detail::is_basic_json<Answer>::value) {
    return schema_mismatches("answers", command, nlohmann::json::parse(answer.dump()));
  } else {
    const std::string_view written = answer;
    const auto parsed = nlohmann::json::parse(written, nullptr, false);
    if (parsed.is_discarded()) return "the answer of " + std::string(command) + " is no JSON: " + std::string(written);
    return schema_mismatches("answers", command, parsed);
  }
}

template <typename Payload>
std::string event_schema_mismatches(std::string_view event, const Payload& payload) {
  return schema_mismatches("events", event, nlohmann::json::parse(payload.dump()));
}

}  // namespace corvane::util::testing

// The answer of `command` (a JSON value or its written text) has the shape its schema gives the page.
#define EXPECT_ANSWER_MATCHES_SCHEMA(command, answer) \
  EXPECT_EQ(::corvane::util::testing::answer_schema_mismatches(command, answer), "") << (command)
#define EXPECT_EVENT_MATCHES_SCHEMA(event, payload) \
  EXPECT_EQ(::corvane::util::testing::event_schema_mismatches(event, payload), "") << (event)
