// The speaker records of the review screen: a stored row as the interface sees it, the payloads the page sends,
// and the review key of a roster.
#include "diarization/speaker_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::diarization {
namespace {

using database::MeetingSpeaker;
using util::OrderedJson;

// Both stamps of a fresh row. Their being equal is what marks a row as never renamed in the tests
// below.
constexpr std::string_view T = "2025-01-01T00:00:00+00:00";

// A row as detection leaves it: binding "auto", no bound profile, equal stamps. A null key stands
// for a speaker that a person made.
MeetingSpeaker row(std::int64_t id, std::optional<std::string> key, std::string label) {
  MeetingSpeaker s;
  s.id = id;
  s.meeting_id = "m";
  s.source_cluster_key = std::move(key);
  s.placeholder_label = std::move(label);
  s.binding_source = "auto";
  s.created_at = std::string(T);
  s.updated_at = std::string(T);
  return s;
}

// The whole text is compared, so the order of the keys counts too. Unset optional values appear as
// null and are not left out, while an empty description or colour stays an empty string. A preview
// start without an end leaves previewAvailable false.
TEST(SpeakerRecords, AViewWritesEveryKeyInOrderWithNulls) {
  auto s = row(4, "Speaker 2", "Speaker 2");
  s.display_order = 1;
  s.preview_start_seconds = 12.5;
  EXPECT_EQ(util::to_compact(to_json(to_view(s, 3, 7.25))),
            R"({"meetingSpeakerId":4,"boundProfileId":null,"bindingSource":"auto","displayName":"Speaker 2",)"
            R"("description":"","placeholderLabel":"Speaker 2","sourceClusterKey":"Speaker 2","segmentCount":3,)"
            R"("totalDurationSeconds":7.25,"displayOrder":1,"colorToken":"","previewStartSeconds":12.5,)"
            R"("previewEndSeconds":null,"previewAvailable":false,"sampleQuote":null})");
}

TEST(SpeakerRecords, StoredValuesAreShownInTheirSafeForms) {
  // The first four values after the name go in; the four `_shown` ones are what the view must
  // hold.
  struct Case {
    const char* name;
    std::string binding;
    std::int64_t count;
    double duration;
    std::int64_t order;
    std::string binding_shown;
    std::uint64_t count_shown;
    double duration_shown;
    std::uint64_t order_shown;
  };
  // JSON cannot express NaN, so the view has to replace it. Expecting 0.0 also makes the check
  // meaningful, as NaN never equals itself.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"manual", "manual", 2, 1.5, 3, "manual", 2, 1.5, 3},
      {"other case", "Manual", 2, 1.5, 3, "auto", 2, 1.5, 3},
      {"trailing blank", "manual ", 2, 1.5, 3, "auto", 2, 1.5, 3},
      {"negatives", "auto", -1, -2.0, -5, "auto", 0, 0.0, 0},
      {"not a number", "auto", 1, nan, 0, "auto", 1, 0.0, 0},
  };
  for (const auto& c : cases) {
    auto s = row(1, "Speaker 1", "Speaker 1");
    s.binding_source = c.binding;
    s.display_order = c.order;
    // Binding and order are read from the row, but count and duration come in as arguments. The
    // binding must match exactly: "Manual" and "manual " both fall back to "auto". Negative
    // numbers become 0 before they are turned into unsigned ones, where -1 would otherwise wrap to
    // a huge count.
    const auto v = to_view(s, c.count, c.duration);
    EXPECT_EQ(v.binding_source, c.binding_shown) << c.name;
    EXPECT_EQ(v.segment_count, c.count_shown) << c.name;
    EXPECT_EQ(v.total_duration_seconds, c.duration_shown) << c.name;
    EXPECT_EQ(v.display_order, c.order_shown) << c.name;
  }
  auto both = row(1, "Speaker 1", "Speaker 1");
  both.preview_start_seconds = 1.0;
  both.preview_end_seconds = 2.0;
  EXPECT_TRUE(to_view(both, 1, 1.0).preview_available);
  auto end_only = row(1, "Speaker 1", "Speaker 1");
  end_only.preview_end_seconds = 2.0;
  // A preview needs both ends. The lone end is still passed on unchanged, so a reader has to look
  // at preview_available and not at the times.
  EXPECT_FALSE(to_view(end_only, 1, 1.0).preview_available);
  EXPECT_EQ(to_view(end_only, 1, 1.0).preview_end_seconds, 2.0);
}

// The profile's name is shown only if the row is bound, the profile's name is known, the row has a
// cluster key and its two stamps are equal. Each case after the first breaks one of these and
// falls back to the stored label.
TEST(SpeakerRecords, ABoundSpeakerShowsItsProfileUntilAPersonRenamesIt) {
  const std::optional<std::string> dana = "Dana";
  auto bound = row(1, "Speaker 1", "Speaker 1");
  bound.bound_profile_id = 9;
  struct Case {
    const char* name;
    MeetingSpeaker speaker;
    std::optional<std::string> profile;
    std::string shown;
  };
  auto renamed = bound;
  renamed.placeholder_label = "Ann";
  renamed.updated_at = "2025-01-02T00:00:00+00:00";
  // The label is untouched and only the stamp moves. This shows that a rename is recognised by
  // updated_at, since comparing labels would miss a person confirming "Speaker 1".
  auto renamed_to_same = bound;
  renamed_to_same.updated_at = "2025-01-02T00:00:00+00:00";
  auto unbound = bound;
  unbound.bound_profile_id.reset();
  // Bound and with equal stamps, so the missing cluster key alone keeps "Dana" from being shown.
  auto manual = row(2, std::nullopt, "Speaker 1");
  manual.bound_profile_id = 9;
  const std::vector<Case> cases = {
      {"placeholder", bound, dana, "Dana"},
      {"renamed", renamed, dana, "Ann"},
      {"renamed to the same name", renamed_to_same, dana, "Speaker 1"},
      {"profile gone", bound, std::nullopt, "Speaker 1"},
      {"not bound", unbound, dana, "Speaker 1"},
      {"made by a person", manual, dana, "Speaker 1"},
  };
  for (const auto& c : cases) {
    const auto v = to_view(c.speaker, 1, 1.0, c.profile);
    EXPECT_EQ(v.display_name, c.shown) << c.name;
    // The stored label is handed on in every case, even when the profile's name is displayed over
    // it.
    EXPECT_EQ(v.placeholder_label, c.speaker.placeholder_label) << c.name;
  }
}

TEST(SpeakerRecords, ListsAndReviewRostersKeepOnlySpeakersWithRows) {
  const std::vector<MeetingSpeaker> rows = {row(1, "Speaker 1", "Speaker 1"), row(2, "Speaker 2", "Speaker 2"),
                                            row(3, std::nullopt, "Manual")};
  // Speaker 2 has no entry and drops out of both lists. The entries are written with 3 before 1,
  // yet the results follow the order of `rows`.
  const database::SpeakerCounts counts = {{3, {1, 2.0}}, {1, {4, 8.0}}};
  const auto views = speaker_views(rows, counts, {{1, "Dana"}});
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].meeting_speaker_id, 1);
  EXPECT_EQ(views[0].segment_count, 4u);
  EXPECT_EQ(views[1].meeting_speaker_id, 3);
  const auto roster = review_speakers_of(rows, counts);
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].id, 1);
  EXPECT_EQ(roster[1].id, 3);
}

TEST(SpeakerRecords, TheReviewKeyIgnoresListOrder) {
  const auto ann = row(7, "k1", "Ann");
  const auto bob = row(3, std::nullopt, "Bob");
  EXPECT_EQ(review_key_piece(ann), "7:k1:Ann:2025-01-01T00:00:00+00:00");
  // A null cluster key leaves an empty field between the two colons; the field itself is not
  // dropped.
  EXPECT_EQ(review_key_piece(bob), "3::Bob:2025-01-01T00:00:00+00:00");
  constexpr std::string_view kKey = "87e375138d0411f60ec6a67d2ee900be27c1986ed66dd42f40271106c3f99007";
  // Comparing with a fixed value, and not just one order with the other, also catches a change to
  // the pieces or to how they are joined, which would alter the key for both orders alike.
  EXPECT_EQ(review_key_for_rows({ann, bob}), kKey);
  EXPECT_EQ(review_key_for_rows({bob, ann}), kKey);
  // An empty roster has no key at all, as opposed to the key of an empty text.
  EXPECT_EQ(review_key_for_rows({}), std::nullopt);
  auto later = ann;
  // One second on one row is enough to change the key, so an edit that moves updated_at is noticed
  // even if the label stays.
  later.updated_at = "2025-01-01T00:00:01+00:00";
  EXPECT_NE(review_key_for_rows({later, bob}), kKey);
}

TEST(SpeakerRecords, PayloadsAreReadAsObjectsOrSequences) {
  // The unknown members "x" and "extra" are ignored and do not cause a refusal.
  auto changes = changes_payload_from_json(
      OrderedJson::parse(R"({"tags":[{"groupKey":"Speaker 1","displayName":"Ann","x":1}],)"
                         R"("merges":[{"sourceMeetingSpeakerIds":[2,3],"targetMeetingSpeakerId":1}],"extra":true})"));
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_EQ(changes->tags, (std::vector<MeetingSpeakerTagPayload>{{"Speaker 1", "Ann"}}));
  ASSERT_EQ(changes->merges.size(), 1u);
  EXPECT_EQ(changes->merges[0].target_meeting_speaker_id, 1);
  EXPECT_EQ(changes->merges[0].source_meeting_speaker_ids, (std::vector<std::int64_t>{2, 3}));

  // In the sequence form, position replaces the names: tags then merges, group key then display
  // name, source ids then target. So [[4],5] merges speaker 4 into 5, and reordering the fields
  // would change what such a payload means.
  auto pair = changes_payload_from_json(OrderedJson::parse(R"([[["Speaker 2","Bo"]],[[[4],5]]])"));
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->tags, (std::vector<MeetingSpeakerTagPayload>{{"Speaker 2", "Bo"}}));
  EXPECT_EQ(pair->merges[0].target_meeting_speaker_id, 5);

  struct Refusal {
    const char* json;
    const char* message;
  };
  // The texts are compared in full. An object lacking a member is told which one, a value of the
  // wrong kind is told what was expected, and an empty map is not accepted as an empty list.
  const std::vector<Refusal> refusals = {
      {R"({"tags":[]})", "missing field `merges`"},
      {R"({"tags":[{"groupKey":"k"}],"merges":[]})", "missing field `displayName`"},
      {R"("tags")", R"(invalid type: string "tags", expected struct MeetingSpeakerChangesPayload)"},
      {R"({"tags":[7],"merges":[]})", "invalid type: integer `7`, expected struct MeetingSpeakerTagPayload"},
      {R"({"tags":{},"merges":[]})", "invalid type: map, expected a sequence"},
  };
  for (const auto& r : refusals) {
    auto read = changes_payload_from_json(OrderedJson::parse(r.json));
    ASSERT_FALSE(read) << r.json;
    EXPECT_EQ(read.error(), r.message) << r.json;
  }
  // A fractional id is refused and not cut down to 1, which would merge a different speaker.
  EXPECT_FALSE(merge_payload_from_json(OrderedJson::parse(R"({"sourceMeetingSpeakerIds":[1.5],)"
                                                          R"("targetMeetingSpeakerId":1})")));
}

}  // namespace
}  // namespace corvane::diarization
