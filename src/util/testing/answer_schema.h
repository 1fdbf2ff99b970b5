// The shapes the page reads, checked from the backend's side: a command's answer (or an event's payload) against
// the JSON Schema the page's types are generated from (ui/src/bridge/schemas/answers/<command>.json,
// .../events/<event>.json). An answer that changes its shape fails the command's test until its schema is changed
// with it, and with the schema the page's type.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

// The validator reports a schema it cannot read as an exception (caught below) rather than by aborting.
#ifndef VALIJSON_USE_EXCEPTIONS
#define VALIJSON_USE_EXCEPTIONS 1
#endif
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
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

// `node` with every reference replaced by what it names, so that the validator gets one document whatever its own
// reference resolution does. A reference is "#/<pointer>" into `self` (the document it is written in) or
// "<file>#/<pointer>" into another file of the schema folder; the schemas hold no cycle.
inline nlohmann::json inline_references(const nlohmann::json& node, const nlohmann::json& self) {
  if (node.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : node) out.push_back(inline_references(item, self));
    return out;
  }
  if (!node.is_object()) return node;
  if (auto ref = node.find("$ref"); ref != node.end()) {
    const std::string target = ref->get<std::string>();
    const auto hash = target.find('#');
    const std::string file = target.substr(0, hash);
    const std::string pointer = hash == std::string::npos ? "" : target.substr(hash + 1);
    if (file.empty()) return inline_references(self.at(nlohmann::json::json_pointer(pointer)), self);
    std::string relative = file;
    while (relative.rfind("../", 0) == 0 || relative.rfind("./", 0) == 0) relative.erase(0, relative.find('/') + 1);
    const nlohmann::json other = read_schema_file(schema_root() / relative);
    return inline_references(other.at(nlohmann::json::json_pointer(pointer)), other);
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : node.items()) {
    out[key] = key == "definitions" ? value : inline_references(value, self);
  }
  return out;
}

// The schema file, parsed once per test binary.
inline const valijson::Schema& parsed_schema(const std::filesystem::path& file) {
  static std::mutex guard;
  static std::map<std::filesystem::path, std::unique_ptr<valijson::Schema>> parsed;
  const std::lock_guard lock(guard);
  auto& slot = parsed[file];
  if (!slot) {
    const nlohmann::json document = read_schema_file(file);
    const nlohmann::json whole = inline_references(document, document);
    auto schema = std::make_unique<valijson::Schema>();
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(whole), *schema);
    slot = std::move(schema);
  }
  return *slot;
}

// Whether the page reads this command's answer (it has a schema).
inline bool has_answer_schema(std::string_view command) {
  return std::filesystem::exists(schema_root() / "answers" / (std::string(command) + ".json"));
}

// "" when `value` has the shape of the schema <kind>/<name>.json, else one line per mismatch: where in the value
// and what is wrong.
inline std::string schema_mismatches(std::string_view kind, std::string_view name, const nlohmann::json& value) {
  const auto file = schema_root() / std::string(kind) / (std::string(name) + ".json");
  try {
    valijson::Validator validator(valijson::Validator::kStrongTypes);
    valijson::ValidationResults results;
    if (validator.validate(parsed_schema(file), valijson::adapters::NlohmannJsonAdapter(value), &results)) return "";
    std::string report = file.string() + " refuses " + value.dump() + ":\n";
    valijson::ValidationResults::Error error;
    while (results.popError(error)) {
      std::string where;
      for (const auto& step : error.context) where += step;
      report += "  " + where + ": " + error.description + "\n";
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

// "" when every recorded event that has a schema (the events the page hears) carries a payload of its shape, else
// the mismatches. `events` holds records with `event` and `payload` (the headless shell's recorded events).
template <typename Events>
std::string events_schema_mismatches(const Events& events) {
  std::string report;
  for (const auto& e : events) {
    if (!std::filesystem::exists(schema_root() / "events" / (e.event + ".json"))) continue;
    report += event_schema_mismatches(e.event, e.payload);
  }
  return report;
}

}  // namespace corvane::util::testing

// The answer of `command` (a JSON value or its written text) has the shape its schema gives the page.
#define EXPECT_ANSWER_MATCHES_SCHEMA(command, answer) \
  EXPECT_EQ(::corvane::util::testing::answer_schema_mismatches(command, answer), "") << (command)
#define EXPECT_EVENT_MATCHES_SCHEMA(event, payload) \
  EXPECT_EQ(::corvane::util::testing::event_schema_mismatches(event, payload), "") << (event)
#define EXPECT_EVENTS_MATCH_SCHEMAS(events) EXPECT_EQ(::corvane::util::testing::events_schema_mismatches(events), "")
