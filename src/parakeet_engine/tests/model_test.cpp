/*
 * Checks the model from loading to decoded text by running it on generated folders and comparing
 * results, errors and log lines exactly. A typical test builds a ModelFolder, loads a
 * ParakeetModel from it, feeds it samples laid out by ScoreFrames, and reads back tokens,
 * timestamps and words. How many decoder steps ran is read from the log, so a LogCapture has to
 * exist before the call it measures. The batch and exit flags live outside the model and outlast a
 * test, so a test that sets them must also put them back.
 */
#include "parakeet_engine/model.h"

#include <gtest/gtest.h>

#include "config/batch_abort_flags.h"
#include "parakeet_engine/tests/model_fixture.h"
#include "util/exit_cancel.h"
#include "util/testing/log_capture.h"

namespace corvane::parakeet_engine {
namespace {

using testing::ModelFolder;
using testing::ScoreFrames;
using util::LogLevel;
using util::testing::LogCapture;

// Log target that narrows LogCapture::messages to the model's own lines.
constexpr std::string_view kTarget = "corvane::parakeet_engine::model";
// Logged once per decoder step, so its count is the number of steps run, for blanks as well as
// tokens. Zero means that a call ended before decoding began.
constexpr const char* STEP_LINE = "Running Parakeet decoder inference...";

// Throws when the model does not load, so a test about a load failure has to call
// ParakeetModel::create itself. The message joins display(), which is a general text such as "ORT
// error", with the detail behind it.
std::unique_ptr<ParakeetModel> load(const ModelFolder& folder, bool quantized = false) {
  auto model = ParakeetModel::create(folder.path(), quantized);
  if (!model) throw std::runtime_error("model did not load: " + model.error().display() + " " + model.error().detail);
  return std::move(*model);
}

// Seconds for encoder frames at 0.08 s a frame; frame 2 gives 0.16f. Timestamps are compared with
// exact equality, so the product is taken in float, not in double, to end on the same bits.
std::vector<float> frame_times(std::initializer_list<int> frames) {
  std::vector<float> out;
  for (int f : frames) out.push_back(static_cast<float>(f) * 0.08f);
  return out;
}

// Puts every batch flag back when a test ends.
struct BatchFlagsReset {
  // Done in a destructor because a failing ASSERT returns from the test body at once; a reset
  // written as the last statement would be skipped and the next test would start with a job armed
  // or cancelled.
  ~BatchFlagsReset() {
    config::disarm_batch_abort();
    config::IMPORT_PAUSED = config::IMPORT_CANCELLED = false;
    config::RETRANSCRIPTION_PAUSED = config::RETRANSCRIPTION_CANCELLED = false;
  }
};

// ---- Construction ---------------------------------------------------------------------------------------------

TEST(ParakeetModelLoad, Int8IsChosenPerFile) {
  // The encoder gets its int8 name while the decoder keeps the plain one, so a quantized load has
  // to settle the choice file by file.
  ModelFolder folder(nlohmann::json{{"encoder_file", "encoder-model.int8.onnx"}});
  LogCapture logs;
  {
    // The inner scope destroys the model before the logs are counted; the "Dropping ParakeetModel"
    // line expected below is written at that point.
    auto model = load(folder, /*quantized=*/true);
    EXPECT_EQ(model->vocab_size(), testing::TEST_VOCAB_SIZE);
    EXPECT_EQ(model->blank_idx(), 0);
    // The word mark U+2581 in vocab.txt has become a plain space in the loaded table.
    EXPECT_EQ(model->vocab()[1], " Hel");
    EXPECT_FALSE(model->norm_stats());
  }
  const auto info = logs.messages(LogLevel::Info, kTarget);
  EXPECT_EQ(logs.count_containing("Loading quantized Parakeet model from encoder-model.int8.onnx..."), 1u);
  // One fallback in total, and the next check ties it to the decoder: the preprocessor has no int8
  // name either, yet it is loaded without such a notice.
  EXPECT_EQ(logs.count_containing("Quantized model not found"), 1u);
  EXPECT_EQ(logs.count_containing(
                "Quantized model not found, loading regular Parakeet model from decoder_joint-model.onnx..."),
            1u);
  EXPECT_EQ(logs.count_containing("Loading Parakeet model from nemo128.onnx..."), 1u);
  EXPECT_EQ(logs.count_containing(
                "Parakeet Model 'nemo128.onnx' input: name=waveforms, type=Tensor { ty: Float32, shape: [-1, -1] }"),
            1u);
  // -1 stands for a free axis. The state's batch axis is free, while its first and last sizes, 2
  // and 4, are fixed by the model file.
  EXPECT_EQ(logs.count_containing("Parakeet Model 'decoder_joint-model.onnx' input: name=input_states_1, type=Tensor "
                                  "{ ty: Float32, shape: [2, -1, 4] }"),
            1u);
  EXPECT_EQ(logs.count_containing("Loaded Parakeet vocabulary with 8 tokens, blank_idx=0"), 1u);
  EXPECT_EQ(logs.count_containing("[MEL_STATS] no preprocessor_norm_stats.json found - per-instance norm active"), 1u);
  EXPECT_EQ(logs.count_containing("Dropping ParakeetModel with 8 vocab tokens"), 1u);
}

// Breaks one part of a folder per row and checks the kind of error: vocabulary problems come back
// as Io, model files that cannot be opened as Ort.
TEST(ParakeetModelLoad, Failures) {
  // A null `remove` leaves the folder whole, so the fault is then in the vocabulary text. Ids set
  // the table's length, so the id 1048576 would call for 1048577 entries; it is refused instead.
  const struct {
    const char* name;
    std::string vocab;
    const char* remove;
    ParakeetError::Kind kind;
    const char* display;
  } cases[] = {
      {"no blank", "a 0\nb 1\n", nullptr, ParakeetError::Kind::Io, "I/O error"},
      {"huge id", "<blk> 0\nx 1048576\n", nullptr, ParakeetError::Kind::Io, "I/O error"},
      {"no vocabulary", testing::TEST_VOCAB, "vocab.txt", ParakeetError::Kind::Io, "I/O error"},
      {"no preprocessor", testing::TEST_VOCAB, "nemo128.onnx", ParakeetError::Kind::Ort, "ORT error"},
      {"no decoder", testing::TEST_VOCAB, "decoder_joint-model.onnx", ParakeetError::Kind::Ort, "ORT error"},
  };
  for (const auto& c : cases) {
    // The empty braces make a null json, which ModelFolder passes to the script as "{}", meaning
    // default models.
    ModelFolder folder({}, c.vocab);
    // The removal has to follow the constructor, which writes vocab.txt and the models itself.
    if (c.remove) std::filesystem::remove(folder.path() / c.remove);
    const auto model = ParakeetModel::create(folder.path(), false);
    ASSERT_FALSE(model) << c.name;
    EXPECT_EQ(model.error().kind, c.kind) << c.name;
    EXPECT_EQ(model.error().display(), c.display) << c.name;
  }
}

TEST(ParakeetModelLoad, UnnamedIdsHoldEmptyTokens) {
  // The highest id sets the size: ids 0, 1 and 5 give 6 entries, and the unnamed 2, 3 and 4 become
  // empty strings, so that a score's index can still be used directly as a token id.
  ModelFolder folder({}, "<blk> 0\na 1\nz 5\n");
  auto model = load(folder);
  EXPECT_EQ(model->vocab_size(), 6u);
  EXPECT_EQ(model->vocab(), (std::vector<std::string>{"<blk>", "a", "", "", "", "z"}));
}

// ---- Statistics and features ----------------------------------------------------------------------------------

std::string numbers(std::size_t count, double value) {
  // Builds a JSON array of equal numbers: numbers(2, 0.5) gives "[0.500000,0.500000]", as
  // std::to_string writes six decimals.
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// Statistics load completely or not at all. A file that is present but unusable yields no value
// and one warning that names the problem; an absent file is a normal state and yields no warning.
TEST(MelNormStats, LoadsOnlyComplete128BinStatistics) {
  const std::string full = numbers(128, 0.5);
  // In the row with a string, the closing bracket of `full` is cut off and "x" appended, making
  // 129 elements. Dropping the string leaves 128 numbers, which is why that row still loads.
  const struct {
    const char* name;
    std::string json;
    bool loads;
    const char* warning;
  } cases[] = {
      {"128 bins", R"({"mean":)" + full + R"(,"std":)" + full + "}", true, nullptr},
      {"a string is dropped", R"({"mean":)" + full.substr(0, full.size() - 1) + R"(,"x"],"std":)" + full + "}", true,
       nullptr},
      {"127 bins", R"({"mean":)" + numbers(127, 0) + R"(,"std":)" + numbers(127, 1) + "}", false,
       "mel norm stats bin count mismatch (file=127, expected=128)"},
      {"mismatched", R"({"mean":)" + full + R"(,"std":)" + numbers(127, 1) + "}", false,
       "have empty or mismatched lengths (mean=128, std=127)"},
      {"no mean", R"({"std":)" + full + "}", false, "missing or non-array 'mean' field"},
      {"std not an array", R"({"mean":)" + full + R"(,"std":1})", false, "missing or non-array 'std' field"},
      {"not JSON", "{", false, "[MEL_STATS] failed to parse stats at"},
  };
  for (const auto& c : cases) {
    util::testing::TempDir dir("cz-melstats");
    util::testing::write_file(dir.path() / "preprocessor_norm_stats.json", c.json);
    // A new capture per row keeps the counts at one; a shared one would still hold the lines of
    // earlier rows.
    LogCapture logs;
    const auto stats = MelNormStats::try_load(dir.path());
    EXPECT_EQ(stats.has_value(), c.loads) << c.name;
    if (stats) {
      EXPECT_EQ(stats->mean.size(), 128u) << c.name;
    }
    if (c.warning) {
      EXPECT_EQ(logs.count_containing(c.warning), 1u) << c.name;
    }
  }
  util::testing::TempDir empty("cz-melstats");
  LogCapture logs;
  EXPECT_FALSE(MelNormStats::try_load(empty.path()));
  // Unlike the broken files above, a folder without the file must stay silent at warning level.
  EXPECT_TRUE(logs.messages(LogLevel::Warn, kTarget).empty());
}

// The formula is (x - mean) / (std + 0.00001). The small addend keeps the divisor above zero for a
// bin whose std is 0, and it is why a std of 1 divides by 1.00001.
TEST(MelNormStats, NormalisesPerBinAndSkipsOtherLayouts) {
  MelNormStats stats{std::vector<float>(128, 0.0f), std::vector<float>(128, 1.0f)};
  // Bin 1 alone differs from mean 0 and std 1, so using the statistics of a wrong bin shows up in
  // the values.
  stats.mean[1] = 2.0f;
  stats.std[1] = 3.0f;
  FloatTensor features = FloatTensor::zeros({1, 128, 2});
  // Each value equals its index. The layout is batch, bin, frame, so with 2 frames index 2·bin +
  // frame holds a value, and indices 2 and 3 belong to bin 1.
  for (std::size_t i = 0; i < features.data.size(); ++i) features.data[i] = static_cast<float>(i);
  const FloatTensor before = features;
  stats.apply_to_features(features);
  EXPECT_EQ(features.data[0], 0.0f / 1.00001f);
  EXPECT_EQ(features.data[1], 1.0f / 1.00001f);
  EXPECT_EQ(features.data[2], (2.0f - 2.0f) / (3.0f + 0.00001f));  // bin 1, frame 0
  EXPECT_EQ(features.data[3], (3.0f - 2.0f) / (3.0f + 0.00001f));

  // 64 × 4 is 256 elements, the same as 128 × 2 above, so the element count cannot tell the two
  // layouts apart; the shape has to be looked at.
  FloatTensor other = FloatTensor::zeros({1, 64, 4});
  // Sevens rather than zeros, because a zero would come through mean 0 and std 1 unchanged and
  // hide a wrong normalisation.
  other.data.assign(other.data.size(), 7.0f);
  const FloatTensor other_before = other;
  stats.apply_to_features(other);
  EXPECT_EQ(other, other_before);
}

TEST(MelNormStats, ThePreprocessorAppliesLoadedStatistics) {
  // Two frames of 128 samples make 256 samples, which the preprocessor turns into 128 bins by 2
  // frames.
  const auto waveform = ScoreFrames().frame(3, 1).frame(5, 2).samples();
  const FloatTensor waveforms{{1, static_cast<std::int64_t>(waveform.size())}, waveform};
  const Int64Tensor lengths{{1}, {static_cast<std::int64_t>(waveform.size())}};

  ModelFolder plain;
  // The temporary model is destroyed at the end of this statement while `raw` is read further
  // down, so the returned tensors must not point into the model.
  auto raw = load(plain)->preprocess(waveforms, lengths);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->first.shape, (std::vector<std::int64_t>{1, 128, 2}));
  EXPECT_EQ(raw->second.data, (std::vector<std::int64_t>{2}));

  ModelFolder with_stats;
  // Written before load(), since the model looks for the statistics while it is being created.
  util::testing::write_file(with_stats.path() / "preprocessor_norm_stats.json",
                            R"({"mean":)" + numbers(128, 0) + R"(,"std":)" + numbers(128, 1) + "}");
  auto normalised = load(with_stats)->preprocess(waveforms, lengths);
  ASSERT_TRUE(normalised);
  ASSERT_EQ(normalised->first.data.size(), raw->first.data.size());
  // With mean 0 and std 1 the difference between the two runs is the division by 1.00001 alone,
  // which proves that the statistics were applied and applied once.
  for (std::size_t i = 0; i < raw->first.data.size(); ++i)
    EXPECT_EQ(normalised->first.data[i], raw->first.data[i] / 1.00001f) << i;
}

TEST(ParakeetModelRun, RenamedPreprocessorOutputIsNamed) {
  // Renames the output "features" to "feats". The model still loads; the mismatch surfaces at the
  // first transcription, and the error carries the expected name rather than the one in the file.
  ModelFolder folder(nlohmann::json{{"preprocessor_outputs", {{"features", "feats"}}}});
  auto result = load(folder)->transcribe_samples(ScoreFrames().frame(1, 1).samples());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ParakeetError::output_not_found("features"));
  EXPECT_EQ(result.error().display(), "Model output not found: features");
}

// ---- Decoding -------------------------------------------------------------------------------------------------

TEST(ParakeetDecode, TokensAndDurationsBecomeTextAndTimes) {
  ModelFolder folder;
  auto model = load(folder);
  // Frames 0-1 blank, 2 "▁Hel" (+1), 3 "lo" (+4), 7 "▁world" (+2), 9 "." (+1); the skipped frames would emit.
  const auto samples = ScoreFrames()
                           .blanks(2)
                           .frame(1, 1)
                           .frame(2, 4)
                           .frame(5, 1)
                           .frame(5, 1)
                           .frame(5, 1)
                           .frame(3, 2)
                           .frame(5, 1)
                           .frame(4, 1)
                           .samples();
  // Created after load() so that it records the decode alone.
  LogCapture logs;
  const auto result = model->transcribe_samples(samples);
  ASSERT_TRUE(result) << result.error().display();
  // The tokens join to " Hello world."; the text drops the leading space, while the token list
  // below keeps it.
  EXPECT_EQ(result->text, "Hello world.");
  EXPECT_EQ(result->tokens, (std::vector<std::string>{" Hel", "lo", " world", "."}));
  // A token's time is the frame it was emitted at, whatever its duration.
  EXPECT_EQ(result->timestamps, frame_times({2, 3, 7, 9}));
  ASSERT_EQ(result->words.size(), 2u);
  // Word times are doubles, multiples of 0.08f widened to double: here 2 and 4, then 7 and 10. A
  // word ends one frame after its last token's frame and the duration does not count: "lo" at
  // frame 3 skips 4 frames, yet the word ends at 4, not 7.
  EXPECT_EQ(result->words[0].start_sec, 0.1599999964237213);
  EXPECT_EQ(result->words[0].end_sec, 0.3199999928474426);
  EXPECT_EQ(result->words[1].word, "world.");
  EXPECT_EQ(result->words[1].start_sec, 0.5599999874830246);
  EXPECT_EQ(result->words[1].end_sec, 0.7999999821186066);
  // Two blanks and four tokens. The other four of the ten frames (4, 5, 6 and 8) are jumped over
  // without a step.
  EXPECT_EQ(logs.count_containing(STEP_LINE), 6u);
  // 13 joint scores less 8 vocabulary entries leave 5 duration bins.
  EXPECT_EQ(logs.count_containing("TDT decode: vocab=8, duration_bins=5"), 1u);
}

// A blank emits nothing, so one with duration 0 that stayed in place would meet the same frame
// again; the minimum of one frame guarantees progress.
TEST(ParakeetDecode, BlankDurationsAdvanceAtLeastOneFrame) {
  ModelFolder folder;
  auto model = load(folder);
  // Blank +3 from frame 0 skips the tokens at 1 and 2; blank +0 and +1 each advance one frame.
  const auto samples =
      ScoreFrames().frame(0, 3).frame(5, 1).frame(5, 1).frame(0, 0).frame(0, 1).frame(7, 1).samples();
  LogCapture logs;
  const auto result = model->transcribe_samples(samples);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->tokens, std::vector<std::string>{"cd"});
  EXPECT_EQ(result->timestamps, frame_times({5}));
  // Steps run at frames 0, 3, 4 and 5.
  EXPECT_EQ(logs.count_containing(STEP_LINE), 4u);
}

// A token with duration 0 keeps the decoder on its frame, as does a plain transducer's token, so a
// frame that keeps favouring a token would never end without a limit. After ten tokens the decoder
// moves on by one frame.
TEST(ParakeetDecode, AtMostTenTokensAtOneFrame) {
  const struct {
    const char* name;
    // Number of joint scores. 13 is 8 tokens and 5 durations; 8 leaves no duration scores, so the
    // second entry that frame() sets lies outside what the joint returns.
    int y;
  } cases[] = {{"token-and-duration, duration 0", 13}, {"plain transducer", 8}};
  for (const auto& c : cases) {
    ModelFolder folder(nlohmann::json{{"y", c.y}});
    auto model = load(folder);
    LogCapture logs;
    const auto result = model->transcribe_samples(ScoreFrames().frame(5, 0).frame(7, 0).frame(0, 1).samples());
    ASSERT_TRUE(result) << c.name << ": " << result.error().display();
    // Ten tokens at frame 0 (0 s), then ten at frame 1 (0.08 s).
    std::vector<float> expected(10, 0.0f);
    expected.insert(expected.end(), 10, 0.08f);
    EXPECT_EQ(result->timestamps, expected) << c.name;
    EXPECT_EQ(result->tokens.front(), " ab") << c.name;
    EXPECT_EQ(result->tokens.back(), "cd") << c.name;
    // Ten steps per emitting frame, then the blank frame.
    EXPECT_EQ(logs.count_containing(STEP_LINE), 21u) << c.name;
    // The line about duration bins appears only when there are more scores than vocabulary
    // entries.
    EXPECT_EQ(logs.count_containing("TDT decode:"), c.y > 8 ? 1u : 0u) << c.name;
  }
}

TEST(ParakeetDecode, TiesGoToTheHigherIdAndTheLongerDuration) {
  ModelFolder folder;
  auto model = load(folder);
  // Frame 0: tokens 1 and 2 tie, durations 1 and 2 tie.
  std::vector<float> tie(13, 0.0f);
  // 0.5 beats the zeros elsewhere, so the tie is between the two entries alone. Id 2 ("lo") wins
  // over 1, and duration 2 over 1.
  tie[1] = tie[2] = 0.5f;
  tie[8 + 1] = tie[8 + 2] = 0.5f;
  const auto result = model->transcribe_samples(ScoreFrames().scores(tie).frame(3, 1).frame(4, 1).samples());
  ASSERT_TRUE(result) << result.error().display();
  // Duration 2 leads from frame 0 to frame 2. Had the shorter one won, " world" from frame 1 would
  // stand between the two.
  EXPECT_EQ(result->tokens, (std::vector<std::string>{"lo", "."}));
  EXPECT_EQ(result->timestamps, frame_times({0, 2}));
}

// Both items have 256 samples, so their concatenation is already the row-major data of a {2, 256}
// tensor.
TEST(ParakeetDecode, ItemsOfABatchDecodeInOrder) {
  ModelFolder folder;
  auto model = load(folder);
  auto first = ScoreFrames().frame(5, 1).frame(7, 1).samples();
  const auto second = ScoreFrames().blanks(1).frame(3, 1).samples();
  // Taken before the second item is appended; afterwards first.size() would be the length of both
  // together.
  const auto n = static_cast<std::int64_t>(first.size());
  first.insert(first.end(), second.begin(), second.end());
  const auto results = model->recognize_batch(FloatTensor{{2, n}, first}, Int64Tensor{{2}, {n, n}});
  ASSERT_TRUE(results) << results.error().display();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].text, "abcd");
  EXPECT_EQ((*results)[1].text, "world");
  // Frames are counted from the item's own start: the second item's token is at frame 1, not 3.
  EXPECT_EQ((*results)[1].timestamps, frame_times({1}));
}

// The encoder's reported length is 3 frames plus the offset: 8, -1 and 0. It is limited to the
// range 0 to 3 before decoding, which prevents reads beyond the encoder output. Zero is a valid
// length and gives no warning.
TEST(ParakeetDecode, EncodedLengthsOutsideTheFramesAreCut) {
  const struct {
    const char* name;
    int offset;
    std::vector<std::string> tokens;
    const char* warning;
  } cases[] = {
      {"past the end", 5, {" ab", "cd"}, "Parakeet encoded length 8 is outside the encoder output's 3 frames; decoding 3"},
      {"negative", -4, {}, "Parakeet encoded length -1 is outside the encoder output's 3 frames; decoding 0"},
      {"zero", -3, {}, nullptr},
  };
  for (const auto& c : cases) {
    ModelFolder folder(nlohmann::json{{"length_offset", c.offset}});
    auto model = load(folder);
    BatchFlagsReset reset;
    // A cancelled import is never consulted when no step runs.
    config::arm_batch_abort(config::BatchAudioJob::Import);
    // Set for the two rows without tokens, which also pass Import as the caller. They must succeed
    // even so, because the flag is looked at per step and no step takes place.
    config::IMPORT_CANCELLED = c.tokens.empty();
    LogCapture logs;
    const auto result = model->transcribe_samples(ScoreFrames().frame(5, 1).frame(0, 1).frame(7, 1).samples(),
                                                  c.tokens.empty() ? std::optional(config::BatchAudioJob::Import)
                                                                   : std::nullopt);
    ASSERT_TRUE(result) << c.name << ": " << result.error().display();
    EXPECT_EQ(result->tokens, c.tokens) << c.name;
    if (c.warning) {
      EXPECT_EQ(logs.count_containing(c.warning), 1u) << c.name;
    }
    if (c.tokens.empty()) {
      EXPECT_EQ(logs.count_containing(STEP_LINE), 0u) << c.name;
      // Silence is a success with an empty result, and this line is its trace in the log.
      EXPECT_EQ(logs.count_containing("Parakeet decoded zero tokens (all blank) for audio with"), 1u) << c.name;
      EXPECT_EQ(*result, TimestampedResult{}) << c.name;
    }
  }
}

// An abort needs three things to agree: a job is armed, the caller passes that same job, and the
// flag set is one of that job's own. Pause and cancel have the same effect. A live call passes no
// job and runs to the end even while an import is being cancelled.
TEST(ParakeetDecode, OnlyTheCallersBatchJobAborts) {
  using config::BatchAudioJob;
  const struct {
    const char* name;
    std::optional<BatchAudioJob> armed;
    // A pointer to the shared flag itself, so a row can choose which one to raise.
    std::atomic<bool>* flag;
    std::optional<BatchAudioJob> caller;
    bool aborts;
  } cases[] = {
      {"import cancelled, import call", BatchAudioJob::Import, &config::IMPORT_CANCELLED, BatchAudioJob::Import, true},
      {"import paused, import call", BatchAudioJob::Import, &config::IMPORT_PAUSED, BatchAudioJob::Import, true},
      {"import cancelled, live call", BatchAudioJob::Import, &config::IMPORT_CANCELLED, std::nullopt, false},
      {"cancel flag without arming", std::nullopt, &config::IMPORT_CANCELLED, BatchAudioJob::Import, false},
      {"retranscription paused", BatchAudioJob::Retranscription, &config::RETRANSCRIPTION_PAUSED,
       BatchAudioJob::Retranscription, true},
      {"retranscription armed, import flag", BatchAudioJob::Retranscription, &config::IMPORT_CANCELLED,
       BatchAudioJob::Retranscription, false},
      {"retranscription armed, import call", BatchAudioJob::Retranscription, &config::RETRANSCRIPTION_CANCELLED,
       BatchAudioJob::Import, false},
  };
  ModelFolder folder;
  // One model serves all rows, so the later ones also show that an aborted call leaves it usable.
  auto model = load(folder);
  const auto samples = ScoreFrames().frame(5, 1).frame(7, 1).samples();
  for (const auto& c : cases) {
    // Inside the loop, so the flags of one row are cleared before the next one arms its own.
    BatchFlagsReset reset;
    if (c.armed) config::arm_batch_abort(*c.armed);
    *c.flag = true;
    LogCapture logs;
    const auto result = model->transcribe_samples(samples, c.caller);
    if (c.aborts) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), "transcription aborted (pause/cancel requested)") << c.name;
      // The abort takes effect before the first step, not after a token has been emitted.
      EXPECT_EQ(logs.count_containing(STEP_LINE), 0u) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(result->text, "abcd") << c.name;
    }
  }
}

// The exit stops every call, live or batch, as an abort: ONNX Runtime's terminated run is not reported as its
// failure, and no step is decoded.
TEST(ParakeetDecode, TheExitAbortsEveryCall) {
  ModelFolder folder;
  auto model = load(folder);
  const auto samples = ScoreFrames().frame(5, 1).frame(7, 1).samples();
  for (const std::optional<config::BatchAudioJob> caller : {std::optional<config::BatchAudioJob>(),
                                                            std::optional(config::BatchAudioJob::Import)}) {
    LogCapture logs;
    util::cancel_for_exit();
    const auto result = model->transcribe_samples(samples, caller);
    // Reset before the assertions: a failing ASSERT would return from here and leave the exit
    // state on for later tests.
    util::reset_exit_cancel();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "transcription aborted (pause/cancel requested)");
    EXPECT_EQ(logs.count_containing(STEP_LINE), 0u);
  }
  // The same model transcribes again once the exit state is cleared, so a terminated run does no
  // lasting harm to it.
  const auto after = model->transcribe_samples(samples, std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "abcd");
}

// The decoder's initial states are sized from the model's declared inputs, so axes 0 and 2 must be
// fixed and above zero and there must be three axes. The middle axis may be free, as in the
// default models.
TEST(ParakeetDecode, UnusableStateInputsFailBeforeAnyStep) {
  const struct {
    const char* name;
    // A string in a shape makes that axis free; a number fixes it.
    nlohmann::json options;
    ParakeetError error;
  } cases[] = {
      {"no input_states_2", {{"decoder_inputs", {{"input_states_2", "h"}}}},
       ParakeetError::input_not_found("input_states_2")},
      {"free axis 0", {{"state1", {"layers", 1, 4}}}, ParakeetError::tensor_shape("input_states_1")},
      {"free axis 2", {{"state2", {2, 1, "width"}}}, ParakeetError::tensor_shape("input_states_2")},
      {"two axes", {{"state2", {2, 4}}}, ParakeetError::tensor_shape("input_states_2")},
      {"zero size", {{"state1", {0, 1, 4}}}, ParakeetError::tensor_shape("input_states_1")},
  };
  for (const auto& c : cases) {
    ModelFolder folder(c.options);
    // Loading succeeds in these rows; the inputs are judged when a transcription needs them, still
    // before the first step.
    auto model = load(folder);
    LogCapture logs;
    const auto result = model->transcribe_samples(ScoreFrames().frame(5, 1).samples());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(logs.count_containing(STEP_LINE), 0u) << c.name;
  }
  EXPECT_EQ(ParakeetError::input_not_found("input_states_2").display(), "Model input not found: input_states_2");
  EXPECT_EQ(ParakeetError::tensor_shape("input_states_1").display(),
            "Failed to get tensor shape for input: input_states_1");
}

}  // namespace
}  // namespace corvane::parakeet_engine
