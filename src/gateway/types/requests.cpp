/*
 * Turns a parsed JSON body into one of the request records, or into the first fault met. Each
 * `from_json` opens the body with `BodyMembers`, which settles the object or array form once, then
 * reads the members in declared order by position and key together. `CZ_READ_INTO` returns from
 * the calling function on a fault, so a half-filled record is never handed out.
 * `read_speaker_labels` starts earlier, from the raw bytes, and checks what follows the value
 * last.
 */
#include "gateway/types/requests.h"

#include <utility>
#include <vector>

#include "util/json_fields.h"
#include "util/json_located.h"

namespace corvane::gateway {
namespace {

// The members of one body by declared position and key, from its object or its array form.
class BodyMembers {
 public:
  // Settles form and length, so the readers below check neither. `type` becomes part of the
  // message. `count` must equal the number of members the caller reads: with 2 for
  // SubmitDiarizationRequest, `["m1"]` gives "invalid length 1, expected struct
  // SubmitDiarizationRequest with 2 elements".
  static Decoded<BodyMembers> open(const JsonNode& node, std::string_view type, std::size_t count) {
    const std::string expected = "struct " + std::string(type);
    if (node.value().is_object()) return BodyMembers(node, {});
    if (!node.value().is_array()) return std::unexpected(node.error(util::invalid_type(node.value(), expected)));
    auto elements = node.elements();
    if (!elements) return std::unexpected(elements.error());
    if (elements->size() < count) {
      return std::unexpected(node.error("invalid length " + std::to_string(elements->size()) + ", expected " +
                                        expected + " with " + std::to_string(count) +
                                        (count == 1 ? " element" : " elements")));
    }
    if (elements->size() > count) return std::unexpected(node.error("trailing characters"));
    return BodyMembers(node, std::move(*elements));
  }

  // `index` counts from 0 in declared order and must be below the `count` given to `open`, because
  // the array access has no range check. In the object form it is ignored.
  Decoded<JsonNode> required(std::size_t index, std::string_view key) const {
    if (is_array()) return elements_[index];
    return object_.field(key);
  }

  // None when absent or null.
  std::optional<JsonNode> optional(std::size_t index, std::string_view key) const {
    // The length check in `open` means an array element is there, so null is its one way to be
    // absent.
    std::optional<JsonNode> found = is_array() ? std::optional<JsonNode>(elements_[index]) : object_.member(key);
    if (found && found->is_null()) return std::nullopt;
    return found;
  }

  Decoded<std::string> required_string(std::size_t index, std::string_view key) const {
    auto member = required(index, key);
    if (!member) return std::unexpected(member.error());
    return member->string();
  }

  // Stops at the first element that does not read as a string and drops those collected. An empty
  // array succeeds with an empty list.
  Decoded<std::vector<std::string>> required_strings(std::size_t index, std::string_view key) const {
    auto member = required(index, key);
    if (!member) return std::unexpected(member.error());
    auto elements = member->elements();
    if (!elements) return std::unexpected(elements.error());
    std::vector<std::string> out;
    for (const auto& element : *elements) {
      auto text = element.string();
      if (!text) return std::unexpected(text.error());
      out.push_back(std::move(*text));
    }
    return out;
  }

  Decoded<std::optional<std::string>> optional_string(std::size_t index, std::string_view key) const {
    return optional_of(index, key, &JsonNode::string);
  }
  Decoded<std::optional<bool>> optional_bool(std::size_t index, std::string_view key) const {
    return optional_of(index, key, &JsonNode::boolean);
  }
  Decoded<std::optional<std::uint64_t>> optional_u64(std::size_t index, std::string_view key) const {
    return optional_of(index, key, &JsonNode::u64);
  }

 private:
  BodyMembers(const JsonNode& object, std::vector<JsonNode> elements)
      : object_(object), elements_(std::move(elements)) {}
  bool is_array() const { return object_.value().is_array(); }

  // Shared by the three optional readers above, which differ only in the `JsonNode` method passed
  // as `read`. The result has two layers: the outer one carries a fault, the inner one absence, so
  // null is a success holding nothing.
  template <class T>
  Decoded<std::optional<T>> optional_of(std::size_t index, std::string_view key,
                                        Decoded<T> (JsonNode::*read)() const) const {
    auto member = optional(index, key);
    if (!member) return std::optional<T>();
    auto value = ((*member).*read)();
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }

  // A reference, not a copy: the node given to `open` must outlive this object. In each
  // `from_json` the `node` argument lasts for the whole call.
  const JsonNode& object_;
  std::vector<JsonNode> elements_;
};

// Assigns a read member to its field, or hands the fault on.
#define CZ_READ_INTO(target, expression)                            \
  do {                                                              \
    auto read_ = (expression);                                      \
    if (!read_) return std::unexpected(std::move(read_.error()));   \
    (target) = std::move(*read_);                                   \
  } while (false)

// Into `out`, so that a later key replaces an earlier one (the reader already kept the later value).
Decoded<void> read_labels(const JsonNode& labels, std::unordered_map<std::string, std::string>& out) {
  if (!labels.value().is_object()) return std::unexpected(labels.error(util::invalid_type(labels.value(), "a map")));
  for (const auto& item : labels.value().items()) {
    // Looked up again through the node, because the string read and its error need a `JsonNode`,
    // not the bare `item.value()`.
    auto member = labels.member(item.key());
    if (!member) continue;
    auto text = member->string();
    if (!text) return std::unexpected(text.error());
    out[item.key()] = std::move(*text);
  }
  return {};
}

// A fault with an empty path keeps its bare message; path "labels" with message "m" gives "labels:
// m".
std::string prefixed(const std::string& path, const std::string& message) {
  return path.empty() ? message : path + ": " + message;
}

}  // namespace

Decoded<RenameMeetingRequest> RenameMeetingRequest::from_json(const JsonNode& node) {
  auto body = BodyMembers::open(node, "RenameMeetingRequest", 1);
  if (!body) return std::unexpected(body.error());
  RenameMeetingRequest out;
  CZ_READ_INTO(out.title, body->required_string(0, "title"));
  return out;
}

Decoded<OverwriteSummaryRequest> OverwriteSummaryRequest::from_json(const JsonNode& node) {
  auto body = BodyMembers::open(node, "OverwriteSummaryRequest", 1);
  if (!body) return std::unexpected(body.error());
  OverwriteSummaryRequest out;
  CZ_READ_INTO(out.text, body->required_string(0, "text"));
  return out;
}

// Positions follow the record's declared order: `["a",null,null,"de"]` sets `model` to "a" and
// `language` to "de". `{}` leaves all four absent, but `[]` is refused, as the array form needs
// four elements.
Decoded<RegenerateSummaryRequest> RegenerateSummaryRequest::from_json(const JsonNode& node) {
  auto body = BodyMembers::open(node, "RegenerateSummaryRequest", 4);
  if (!body) return std::unexpected(body.error());
  RegenerateSummaryRequest out;
  CZ_READ_INTO(out.model, body->optional_string(0, "model"));
  CZ_READ_INTO(out.model_name, body->optional_string(1, "model_name"));
  CZ_READ_INTO(out.template_id, body->optional_string(2, "template_id"));
  CZ_READ_INTO(out.language, body->optional_string(3, "language"));
  return out;
}

Decoded<SpeakerLabelsRequest> SpeakerLabelsRequest::from_json(const JsonNode& node) {
  auto body = BodyMembers::open(node, "SpeakerLabelsRequest", 1);
  if (!body) return std::unexpected(body.error());
  auto labels = body->required(0, "labels");
  if (!labels) return std::unexpected(labels.error());
  SpeakerLabelsRequest out;
  if (auto read = read_labels(*labels, out.labels); !read) return std::unexpected(read.error());
  return out;
}

// Checks syntax, then content, then what follows, and reports the first fault found. So
// `{"labels":1} x` is answered with the wrong type of `labels`, not with the trailing `x`.
Decoded<SpeakerLabelsRequest> read_speaker_labels(std::string_view body) {
  // The map is the member "labels" of the object form or the one element of the array form.
  auto parsed = util::parse_located_prefix(body, [](std::string_view path) { return path == "labels" || path == "[0]"; });
  if (!parsed) return std::unexpected(DecodeError{prefixed(parsed.error().path, parsed.error().message)});
  const JsonNode root(body, parsed->value, parsed->span, "");
  auto request = SpeakerLabelsRequest::from_json(root);
  if (!request) return request;
  // The search starts just after the value and skips JSON white space. In `{"labels":{}} x` the
  // value ends at offset 13 and `rest` is 14; npos means nothing else followed.
  const std::size_t rest = body.find_first_not_of(" \t\n\r", parsed->span.end);
  if (rest != std::string_view::npos) {
    // `rest` counts from 0, so adding 1 includes the offending byte: 15 in that example.
    auto [line, column] = util::json_line_column(body, rest + 1);
    return std::unexpected(DecodeError{"trailing characters at line " + std::to_string(line) + " column " +
                                       std::to_string(column)});
  }
  return request;
}

Decoded<SubmitDiarizationRequest> SubmitDiarizationRequest::from_json(const JsonNode& node) {
  auto body = BodyMembers::open(node, "SubmitDiarizationRequest", 2);
  if (!body) return std::unexpected(body.error());
  SubmitDiarizationRequest out;
  CZ_READ_INTO(out.meeting_id, body->required_string(0, "meeting_id"));
  CZ_READ_INTO(out.speaker_count, body->optional_u64(1, "speaker_count"));
  return out;
}

// For `consent_attested` an explicit false stays apart from absence: the optional then holds false
// instead of being empty.
Decoded<StartRecordingRequest> StartRecordingRequest::from_json(const JsonNode& node) {
  auto body = BodyMembers::open(node, "StartRecordingRequest", 4);
  if (!body) return std::unexpected(body.error());
  StartRecordingRequest out;
  CZ_READ_INTO(out.meeting_name, body->optional_string(0, "meeting_name"));
  CZ_READ_INTO(out.mic_device_name, body->optional_string(1, "mic_device_name"));
  CZ_READ_INTO(out.system_device_name, body->optional_string(2, "system_device_name"));
  CZ_READ_INTO(out.consent_attested, body->optional_bool(3, "consent_attested"));
  return out;
}

// Both members are required, but `"scopes":[]` is accepted and gives an empty list.
Decoded<PairRequestBody> PairRequestBody::from_json(const JsonNode& node) {
  auto body = BodyMembers::open(node, "PairRequestBody", 2);
  if (!body) return std::unexpected(body.error());
  PairRequestBody out;
  CZ_READ_INTO(out.client_name, body->required_string(0, "client_name"));
  CZ_READ_INTO(out.scopes, body->required_strings(1, "scopes"));
  return out;
}

// When `url` and `events` are both wrong, only `url` is reported. The array form needs its third
// element even without a mode: `["u",["e"],null]`.
Decoded<CreateWebhookRequest> CreateWebhookRequest::from_json(const JsonNode& node) {
  auto body = BodyMembers::open(node, "CreateWebhookRequest", 3);
  if (!body) return std::unexpected(body.error());
  CreateWebhookRequest out;
  CZ_READ_INTO(out.url, body->required_string(0, "url"));
  CZ_READ_INTO(out.events, body->required_strings(1, "events"));
  CZ_READ_INTO(out.delivery_mode, body->optional_string(2, "delivery_mode"));
  return out;
}

#undef CZ_READ_INTO

}  // namespace corvane::gateway
