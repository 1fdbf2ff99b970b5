#include "api/transcript_edit.h"

#include <array>
#include <string_view>

#include "config/config_files.h"

namespace corvane::api {
namespace {

// An (id, value) pair under the keys "id" and `value_key`.
util::Status read_pair(const util::OrderedJson& value, std::string_view record, std::string_view value_key,
                       std::string& id, std::string& second) {
  const std::array<config::StrictField, 2> fields{{
      config::strict_field("id", true, id, config::strict_string),
      config::strict_field(value_key, true, second, config::strict_string),
  }};
  return config::read_strict_record(value, record, fields);
}

}  // namespace

util::Result<TranscriptTextUpdate> text_update_from_json(const util::OrderedJson& value) {
  TranscriptTextUpdate u;
  if (auto read = read_pair(value, "TranscriptTextUpdate", "text", u.id, u.text); !read) {
    return util::fail(read.error());
  }
  return u;
}

util::Result<TranscriptSpeakerUpdate> speaker_update_from_json(const util::OrderedJson& value) {
  TranscriptSpeakerUpdate u;
  if (auto read = read_pair(value, "TranscriptSpeakerUpdate", "speaker", u.id, u.speaker); !read) {
    return util::fail(read.error());
  }
  return u;
}

void from_json(const util::OrderedJson& value, TranscriptTextUpdate& update) {
  config::assign_or_throw(text_update_from_json(value), update);
}

void from_json(const util::OrderedJson& value, TranscriptSpeakerUpdate& update) {
  config::assign_or_throw(speaker_update_from_json(value), update);
}

}  // namespace corvane::api
