/*
 * Checks the provider preset table, the planning of coarse audio windows and the word-timestamp
 * log counters. The presets are fetched through a headless shell, so command table, dispatcher and
 * JSON answer are exercised together and compared with a golden file. Window planning is tested in
 * layers: the environment switch, the plan from spans, the splitting of one region, and the
 * cutting of real samples. Log texts are compared literally, so a change of wording or number
 * format fails here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "speech/coarse_window.h"
#include "speech/presets.h"
#include "speech/telemetry.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::speech {
namespace {

// Reads in binary mode so that no newline is translated before the byte comparison. A file that
// can't be opened yields an empty string, which shows up as a mismatch in the caller.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/src/speech/tests/golden/" + name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProviderPresets, CommandAnswersTheNineRows) {
  auto table = std::make_shared<shell::CommandTable>();
  for (auto& e : provider_preset_commands()) ASSERT_TRUE(table->add(std::move(e)));
  util::testing::TempDir tmp("presets");
  shell::ShellHooks hooks;
  // The closure holds its own copy of the path. The directory object is declared before the shell
  // and therefore outlives it.
  hooks.app_data_dir = [p = tmp.path()] { return util::Result<std::filesystem::path>(p); };
  hooks.invoke_handler = shell::Dispatcher(table).handler();
  auto built = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(built) << built.error();
  auto answer = (*built)->invoke("get_provider_presets");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(util::to_compact(*answer), golden("provider_presets_answer.json"));

  EXPECT_EQ(find_provider_preset("groq")->default_base_url, "https://api.groq.com/openai");
  EXPECT_EQ(find_provider_preset("openai-compatible")->display_name, "OpenAI-Compatible");
  EXPECT_FALSE(find_provider_preset("Groq")) << "ids compare case-sensitively";
}

TEST(CoarseWindows, SwitchAndEngineKind) {
  util::testing::ScopedEnv env;
  // Only the off words are special: "false", "no" and "0" disable windowing after trimming and
  // ignoring case. Unset, blank and other values such as "yes" leave it on.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true}, {"  ", true}, {"1", true}, {"yes", true},
      {" FALSE ", false},   {"No", false}, {"0", false}};
  for (const auto& [value, enabled] : cases) {
    if (value) {
      env.set(std::string(coarse_window::SWITCH_VARIABLE), *value);
    } else {
      env.unset(std::string(coarse_window::SWITCH_VARIABLE));
    }
    EXPECT_EQ(coarse_window::coarse_windowing_enabled(), enabled) << value.value_or("<unset>");
  }
  EXPECT_EQ(engine_kind_from_provider_str("  localWhisper "), TranscriptionEngineKind::Whisper);
  EXPECT_EQ(engine_kind_from_provider_str("WHISPER"), TranscriptionEngineKind::Whisper);
  EXPECT_EQ(engine_kind_from_provider_str("parakeet"), TranscriptionEngineKind::Parakeet);
  // The whole name has to match, so a model name that merely begins with "whisper" is not the
  // local engine.
  EXPECT_EQ(engine_kind_from_provider_str("whisper-large-v3"), TranscriptionEngineKind::Other);
  EXPECT_EQ(engine_kind_from_provider_str(""), TranscriptionEngineKind::Other);
}

using coarse_window::Span;
using coarse_window::Window;

TEST(CoarseWindows, PlansRegionsAndSplits) {
  const coarse_window::CoarseWindowConfig config;
  auto spans = [](std::initializer_list<std::pair<double, double>> list) {
    std::vector<Span> out;
    for (auto [a, b] : list) out.push_back({std::nullopt, a, b});
    return out;
  };
  struct Case {
    std::vector<Span> spans;
    double total;
    std::vector<Window> expected;
  };
  // The default limits are a 30 s target and maximum and a 2 s bridge gap. In the first row the 1
  // s pause after 5 is bridged and the 3 s pause after 10 is not. In the row with -5, the start is
  // clamped to 0, the span beyond the total of 100 is dropped and so is the one with a NaN start.
  const Case cases[] = {
      {spans({{0, 5}, {6, 10}, {13, 20}}), 100, {{0, 10}, {13, 20}}},
      {spans({{0, 75}}), 100, {{0, 30}, {30, 60}, {60, 75}}},
      {spans({{0, 5}, {7, 9}, {11.5, 12}}), 100, {{0, 9}, {11.5, 12}}},  // a pause of exactly the gap joins
      {spans({{0, 24}, {25, 27}, {28, 57}, {58, 75}}), 100, {{0, 28}, {28, 58}, {58, 75}}},
      {spans({{0, 30.5}}), 100, {{0, 30}, {30, 30.5}}},
      {spans({{0, 30}}), 100, {{0, 30}}},
      {spans({{5, 8}, {5, 9}}), 100, {{5, 9}}},
      {spans({{120, 130}, {-5, 2}, {std::nan(""), 1}}), 100, {{0, 2}}},
      {spans({}), 100, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(coarse_window::plan_coarse_windows(cases[i].spans, config, cases[i].total), cases[i].expected)
        << "case " << i;
  }

  // The cut points of one region decide its splits directly.
  std::vector<Window> out;
  // These are the starts of the later spans in the fourth row above. The first target is 0 + 30 =
  // 30, and 28 is nearer than 25; the next is 28 + 30 = 58, met exactly.
  const double cuts[] = {25, 28, 58};
  coarse_window::emit_region(cuts, config, out, 0, 75);
  EXPECT_EQ(out, (std::vector<Window>{{0, 28}, {28, 58}, {58, 75}}));
  // Equally near candidates: the earlier wins; a tiny max_len still ends.
  out.clear();
  // Both cuts lie 2 s from the target of 30. After the cut at 28 the remaining 17 s fit in one
  // window, so 32 goes unused.
  const double tie[] = {28, 32};
  coarse_window::emit_region(tie, config, out, 0, 45);
  EXPECT_EQ(out, (std::vector<Window>{{0, 28}, {28, 45}}));
  out.clear();
  // A maximum of zero must not stall the splitting: each window still advances, and the last ends
  // exactly on the region's end.
  coarse_window::emit_region({}, {.target_len = 5, .max_len = 0.0, .bridge_gap = 0, .snap_tolerance = 0}, out, 0,
                             0.0025);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_DOUBLE_EQ(out.back().end, 0.0025);
}

TEST(CoarseWindows, CutsSegmentsFromTheAudioAndLogsThePlan) {
  util::testing::LogCapture logs;
  std::vector<float> samples(11 * 16000);
  // Each sample holds its own index, so the first sample of a segment tells where it was cut.
  // Indices below 176000 are exact in a float.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  // The 8 s pause keeps these as two windows. The first starts at sample 10.00003 * 16000 =
  // 160000.48, cut to 160000, and runs out of audio at 176000, which leaves 16000 samples. The
  // second starts at 20 s, past the 11 s of audio.
  const std::vector<Span> spans = {{std::nullopt, 10.00003, 12}, {std::string("mic"), 20, 25}};
  auto segments = coarse_window::plan_windowed_segments(samples, spans, {}, 30);
  ASSERT_EQ(segments.size(), 1u) << "the window beyond the audio yields nothing";
  EXPECT_EQ(segments[0].samples.size(), 16000u);
  EXPECT_EQ(segments[0].samples.front(), 160000.0f);
  // Segment times are in milliseconds and come from the planned window: the start keeps its
  // fraction and the end stays at 12 s although the samples stop at 11 s.
  EXPECT_DOUBLE_EQ(segments[0].start, 10000.03);
  EXPECT_DOUBLE_EQ(segments[0].end, 12000.0);
  EXPECT_EQ(segments[0].score, 1.0f);
  // The log counts planned windows, so it says 2 where only one segment came back.
  EXPECT_EQ(logs.count_containing("[coarse_window] planned 2 window(s) over [10.00, 25.00]s from 2 span(s) (1 "
                                  "speaker-aware), total_duration=30.00s, target_len=30.0s max_len=30.0s "
                                  "bridge_gap=2.0s"),
            1u);
  EXPECT_TRUE(coarse_window::plan_windowed_segments(samples, {}, {}, 30).empty());
  // An empty plan is logged as well, with zeros for its range.
  EXPECT_EQ(logs.count_containing("planned 0 window(s) over [0.00, 0.00]s"), 1u);
}

TEST(WordTimestampCounters, WriteOneRecordEach) {
  util::testing::LogCapture logs;
  telemetry::emit_total(telemetry::WHISPER_TOTAL_COUNTER, telemetry::WHISPER_PROVIDER, 12);
  telemetry::emit_degraded(telemetry::OPENAI_COMPATIBLE_DEGRADED_COUNTER, telemetry::OPENAI_COMPATIBLE_PROVIDER,
                           "no words in response");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, util::LogLevel::Debug);
  EXPECT_EQ(lines[0].message,
            "word_timestamps transcription counted counter=transcription.word_timestamps.total_count.whisper "
            "provider=whisper word_count=12");
  EXPECT_EQ(lines[1].level, util::LogLevel::Warn);
  EXPECT_EQ(lines[1].message,
            "word_timestamps degraded to None: no words in response "
            "counter=transcription.word_timestamps.degraded_count.openai_compatible provider=openai_compatible");
}

}  // namespace
}  // namespace corvane::speech
