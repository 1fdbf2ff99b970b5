/*
 * Pins the stored text forms of the enumerations and the numeric codes of the stages, including
 * how each parser treats text it does not know: a binding source falls back to automatic, while a
 * match state answers an error.
 */
#include <gtest/gtest.h>

#include "diarization/models.h"
#include "diarization/run_records.h"

namespace corvane::diarization {
namespace {

TEST(Records, StoredTextsOfTheEnumerations) {
  EXPECT_EQ(binding_source_text(BindingSource::Auto), "auto");
  EXPECT_EQ(binding_source_text(BindingSource::Manual), "manual");
  // Only the exact text is manual.
  for (const char* text : {"Manual", "manual ", "", "auto"}) {
    EXPECT_EQ(binding_source_from_stored(text), BindingSource::Auto) << text;
  }
  EXPECT_EQ(binding_source_from_stored("manual"), BindingSource::Manual);
  for (auto state : {MatchState::StrongMatch, MatchState::AmbiguousMatch, MatchState::NoMatch}) {
    EXPECT_EQ(match_state_from_text(match_state_text(state)), state);
    EXPECT_EQ(match_state_from_json(util::OrderedJson(match_state_text(state))), state);
    // The object form holds the variant name as its single key with null as the value. That is why
    // a value of 1 and a second key are refused below.
    util::OrderedJson tagged = util::OrderedJson::object();
    tagged[std::string(match_state_text(state))] = nullptr;
    EXPECT_EQ(match_state_from_json(tagged), state);
  }
  EXPECT_EQ(match_state_from_json(util::OrderedJson("maybe")).error(),
            "unknown variant `maybe`, expected one of `strong_match`, `ambiguous_match`, `no_match`");
  for (const char* refused : {R"({"no_match": 1})", R"({"no_match": null, "x": null})", "3", "null"}) {
    EXPECT_FALSE(match_state_from_json(util::OrderedJson::parse(refused))) << refused;
  }
}

TEST(Records, StageCodesAndTheEnginePercentCap) {
  EXPECT_EQ(DiarizationStage::decode().code(), 0);
  EXPECT_EQ(DiarizationStage::segment().code(), 1);
  EXPECT_EQ(DiarizationStage::align().code(), 2);
  EXPECT_EQ(DiarizationStage::persist().code(), 3);
  EXPECT_EQ(DiarizationStage::engine(42), (DiarizationStage{DiarizationStage::Kind::Engine, 42}));
  EXPECT_EQ(DiarizationStage::engine(42).code(), 4);
  // The cap is applied when the stage is built: 250 is held as 100, while 42 passes unchanged.
  EXPECT_EQ(DiarizationStage::engine(250).percent, 100);
}

}  // namespace
}  // namespace corvane::diarization
