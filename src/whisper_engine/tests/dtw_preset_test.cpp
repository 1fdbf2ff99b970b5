/*
 * Covers the path from a model name to word timings: choosing the alignment heads, spotting mostly
 * CJK text, grouping tokens into words, and fitting the word list to the cleaned transcript.
 * Grouping and reconciling also report through the log, so their tests capture it and check both
 * the messages and the silence of the normal case.
 */
#include "whisper_engine/dtw_preset.h"

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

namespace corvane::whisper_engine {
namespace {

using speech::WordTiming;
using util::testing::LogCapture;

TEST(DtwPreset, HeadsFollowTheModelName) {
  // Case, the ggml- prefix and a quantization suffix do not matter, and a bare "large" means
  // version 2. Distilled, renamed and unknown turbo models get no preset, since heads of another
  // model would not fit them.
  const std::pair<const char*, std::optional<whisper_alignment_heads_preset>> presets[] = {
      {"ggml-large-v3-q5_0", WHISPER_AHEADS_LARGE_V3}, {"Large-V3", WHISPER_AHEADS_LARGE_V3},
      {"ggml-medium.en", WHISPER_AHEADS_MEDIUM_EN},    {"ggml-large", WHISPER_AHEADS_LARGE_V2},
      {"tiny", WHISPER_AHEADS_TINY},                   {"ggml-base.en-q8_0", WHISPER_AHEADS_BASE_EN},
      {"distil-large-v3", std::nullopt},               {"my-finetune", std::nullopt},
      {"small-turbo", std::nullopt},
  };
  for (const auto& [name, preset] : presets) EXPECT_EQ(dtw_preset::dtw_preset_for_model(name), preset) << name;

  auto turbo = dtw_preset::dtw_mode_for_model("ggml-large-v3-turbo-q5_0");
  ASSERT_TRUE(turbo);
  // The turbo model carries its own list of layer and head pairs instead of a preset. A preset
  // mode, as for ggml-large below, leaves that list empty.
  EXPECT_EQ(turbo->preset, WHISPER_AHEADS_CUSTOM);
  ASSERT_EQ(turbo->heads.size(), 6u);
  EXPECT_EQ(turbo->heads[0].n_text_layer, 2);
  EXPECT_EQ(turbo->heads[0].n_head, 4);
  EXPECT_EQ(turbo->heads[5].n_text_layer, 3);
  EXPECT_EQ(turbo->heads[5].n_head, 14);
  EXPECT_EQ(dtw_preset::dtw_mode_for_model("distil-large-v3-turbo"), std::nullopt);
  EXPECT_EQ(dtw_preset::dtw_mode_for_model("whisper-turbo"), std::nullopt);
  EXPECT_EQ(dtw_preset::dtw_mode_for_model("my-finetune"), std::nullopt);
  auto large = dtw_preset::dtw_mode_for_model("ggml-large");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->preset, WHISPER_AHEADS_LARGE_V2);
  EXPECT_TRUE(large->heads.empty());
}

TEST(DtwPreset, CjkMajorityAtThirtyPercent) {
  std::string third;
  // Ten of 30 characters are CJK, about 33 %. The Korean case below has 2 of 10, or 20 %; counted
  // in UTF-8 bytes it would be 6 of 14 and pass, so the share has to be taken over characters.
  for (int i = 0; i < 10; ++i) third += "漢";
  third += std::string(20, 'a');
  EXPECT_TRUE(dtw_preset::has_cjk_majority(third));
  EXPECT_FALSE(dtw_preset::has_cjk_majority("한국abcdefgh"));
  EXPECT_TRUE(dtw_preset::has_cjk_majority("こんにちは world"));
  EXPECT_FALSE(dtw_preset::has_cjk_majority(""));
}

// Times are in hundredths of a second, so a t_dtw of 50 appears as 0.5 in the expected words.
whisper_token_data token(whisper_token id, std::int64_t t_dtw, std::int64_t t0 = 0) {
  whisper_token_data d{};
  d.id = id;
  d.t_dtw = t_dtw;
  d.t0 = t0;
  return d;
}

TEST(DtwPreset, TokensGroupIntoWordsWithTheirPunctuation) {
  constexpr whisper_token EOT = 50257;
  LogCapture logs;
  {
    const whisper_token_data tokens[] = {token(1, 50), token(2, 60), token(EOT, 70)};
    const std::string texts[] = {" Hi", "!", "<|endoftext|>"};
    // A word ends at the time of its last token, here the "!" at 0.6. The end-of-text token at 0.7
    // neither joins the word nor extends it.
    EXPECT_EQ(dtw_preset::group_whisper_tokens_into_words(tokens, texts, EOT),
              (std::vector<WordTiming>{{"Hi!", 0.5, 0.6, std::nullopt}}));
  }
  EXPECT_EQ(logs.lines().size(), 0u);
  {
    // A special text, a token past the text list, and a token without a DTW time (placed at its t0).
    const whisper_token_data tokens[] = {token(3, 10), token(4, 20), token(5, 30), token(6, -1, 120), token(7, 130),
                                         token(8, 140)};
    const std::string texts[] = {"<|en|>", " Hello", ",", " world", ".", };
    EXPECT_EQ(dtw_preset::group_whisper_tokens_into_words(tokens, texts, EOT),
              (std::vector<WordTiming>{{"Hello,", 0.2, 0.3, std::nullopt}, {"world.", 1.2, 1.3, std::nullopt}}));
  }
  EXPECT_EQ(logs.messages(util::LogLevel::Warn, "corvane::whisper_engine::dtw_preset"),
            std::vector<std::string>{
                "transcription.word_timestamps.degraded_count.whisper: 1 tokens fell back from t_dtw to t0"});
  EXPECT_TRUE(dtw_preset::group_whisper_tokens_into_words({}, {}, EOT).empty());
}

TEST(WordReconcile, TrimsOrPadsToTheCleanedText) {
  const std::vector<WordTiming> three = {{"um", 0.0, 0.2, {}}, {"hello", 0.3, 0.6, {}}, {"world", 0.7, 1.0, {}}};
  LogCapture logs;
  // Trimming goes by count and not by content: the first two timings stay with their own texts,
  // although "um" is missing from the cleaned text.
  EXPECT_EQ(reconcile_word_timings_to_text(three, "hello world"),
            (std::vector<WordTiming>{{"um", 0.0, 0.2, {}}, {"hello", 0.3, 0.6, {}}}));
  EXPECT_EQ(logs.count_containing("[WORD_RECONCILE] 3 word timing(s) vs 2 cleaned word(s); trimming trailing 1 "
                                  "[transcription.word_timestamps.reconciled.whisper]"),
            1u);

  // When padding, the words take the cleaned texts. The added ones have no length and no
  // confidence and sit at the end of the last real timing, 1.4.
  EXPECT_EQ(reconcile_word_timings_to_text({{"helo", 1.0, 1.4, 0.5f}}, " hello  big\tworld "),
            (std::vector<WordTiming>{{"hello", 1.0, 1.4, 0.5f}, {"big", 1.4, 1.4, {}}, {"world", 1.4, 1.4, {}}}));
  EXPECT_EQ(logs.count_containing("1 word timing(s) vs 3 cleaned word(s); padding 2 placeholder(s)"), 1u);

  EXPECT_TRUE(reconcile_word_timings_to_text(three, "  ").empty());
  EXPECT_EQ(logs.count_containing("cleaned transcript empty but 3 word timing(s) present; dropping all"), 1u);

  // Cleared so that the final check sees just the two calls that must stay silent.
  logs.clear();
  EXPECT_EQ(reconcile_word_timings_to_text(three, "a b c"), three) << "equal counts keep the token texts";
  EXPECT_TRUE(reconcile_word_timings_to_text({}, "a b").empty());
  EXPECT_EQ(logs.lines().size(), 0u);
}

}  // namespace
}  // namespace corvane::whisper_engine
