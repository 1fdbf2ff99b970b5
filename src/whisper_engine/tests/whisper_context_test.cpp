#include "whisper_engine/whisper_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/exit_cancel.h"
#include "whisper_engine/tests/engine_test_support.h"

namespace corvane::whisper_engine {
namespace {

using testing::generated_model;

// Everything a run leaves for the engine to read: each segment's text and tokens with their probabilities.
std::vector<std::string> outputs(whisper_context* ctx, whisper_state* st) {
  std::vector<std::string> out;
  for (int i = 0; i < whisper_full_n_segments_from_state(st); ++i) {
    std::string line = whisper_full_get_segment_text_from_state(st, i);
    for (int j = 0; j < whisper_full_n_tokens_from_state(st, i); ++j) {
      const auto token = whisper_full_get_token_data_from_state(st, i, j);
      line += " " + std::to_string(token.id) + ":" + std::to_string(token.p) + ":" + std::to_string(token.t0);
    }
    out.push_back(std::move(line));
  }
  out.push_back("lang " + std::to_string(whisper_full_lang_id_from_state(st)) + " " +
                std::to_string(whisper_token_eot(ctx)));
  return out;
}

std::vector<float> tone(double seconds, double hz) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.3f * static_cast<float>(std::sin(hz * 6.2831853 * i / 16000));
  return out;
}

// Runs on states lent by the context give, call after call, exactly what runs on fresh states give: a state goes
// back to the context only when its run left it as a fresh one. Greedy runs at temperature 0 keep their state;
// beam search (whose first decoder draws from the state's generator), and runs that retried at a higher
// temperature or took two windows, do not. A dropped state shows only in the run after it, so each situation is
// followed by a run that would differ on a state kept by mistake. Each run has one thread: the comparison does
// not depend on it, and on a model this small a second one spends its time waiting at the compute barriers, the
// longer the busier the cores.
TEST(WhisperStates, LentStatesGiveWhatFreshStatesGive) {
  auto speech = audio::testing::spoken_16k("The budget review moved to Thursday afternoon.");
  if (speech.empty()) speech = tone(3.0, 220.0);
  // Just over one 30 s window: the second window holds the last second.
  std::vector<float> two_windows;
  while (two_windows.size() < 31 * 16000) two_windows.insert(two_windows.end(), speech.begin(), speech.end());
  two_windows.resize(31 * 16000);
  enum Input : std::size_t { SPEECH, SILENCE, TONE, TWO_WINDOWS, VERY_SHORT, SPEECH_AGAIN };
  const std::vector<std::vector<float>> inputs = {speech, std::vector<float>(32000, 0.0f), tone(2.0, 440.0),
                                                  two_windows, tone(0.05, 300.0), speech};
  const CallLanguage plan = plan_call_language(std::string("en"), std::nullopt, std::nullopt);
  const TierConfig greedy{2, 1, 0.0f, true, false};
  const TierConfig beam{4, 2, 0.3f, false, false};

  struct Pass {
    bool terse;
    TierConfig tier;
    std::vector<Input> inputs;
    std::vector<bool> timestamp_modes;
    bool starts_on_a_kept_state;
  };
  const std::vector<Input> single_windows = {SPEECH, SILENCE, TONE, VERY_SHORT, SPEECH_AGAIN};
  const std::vector<Pass> passes = {
      // Kept states pass from run to run; the two windows drop theirs (with timestamps, after retries too).
      {true, greedy, {SPEECH, SILENCE, TONE, TWO_WINDOWS, VERY_SHORT, SPEECH_AGAIN}, {false, true}, false},
      // A second round on the state that went back at the end of the first, through every run of this one.
      {true, greedy, single_windows, {false, true}, true},
      // The first beam run lends the state the greedy rounds kept; every one drops its own.
      {true, beam, {SPEECH, SILENCE, VERY_SHORT}, {false, true}, true},
      // Plain random weights decode noise: every attempt fails the log-probability threshold and retries at each
      // higher temperature, sampling from the state's generator; the very short input decodes nothing and keeps.
      {false, greedy, {SPEECH, SILENCE, VERY_SHORT}, {false}, false},
  };

  for (bool terse : {true, false}) {
    auto loaded = load_with_cpu_fallback(false, generated_model("micro", terse).string(),
                                         whisper_context_default_params());
    ASSERT_TRUE(loaded) << loaded.error();
    const WhisperContext& context = *loaded->context;
    for (std::size_t pass_index = 0; pass_index < passes.size(); ++pass_index) {
      const Pass& pass = passes[pass_index];
      if (pass.terse != terse) continue;
      if (pass.starts_on_a_kept_state) {
        EXPECT_EQ(context.idle_states(), 1u) << "pass " << pass_index;
      }
      int kept = 0, dropped = 0;
      for (const Input n : pass.inputs) {
        const auto& samples = inputs[n];
        for (bool timestamps : pass.timestamp_modes) {
          auto params = full_params_for_call(pass.tier, plan, 1, !timestamps, timestamps, nullptr);
          // The noise never ends a window by itself: uncapped, each attempt decodes the whole 220-token budget. A
          // few tokens fail the threshold alike, and the last attempt's show the generator they were drawn from.
          if (!terse) params.max_tokens = 8;
          auto fresh = WhisperState::create(context).value();
          ASSERT_EQ(whisper_full_with_state(context.get(), fresh.get(), params, samples.data(),
                                            static_cast<int>(samples.size())),
                    0);
          auto lent = context.lend_state().value();
          auto watched = params;
          RunWatch watch;
          watch_run(watched, watch);
          const int rc = whisper_full_with_state(context.get(), lent.get(), watched, samples.data(),
                                                 static_cast<int>(samples.size()));
          ASSERT_EQ(rc, 0);
          EXPECT_EQ(outputs(context.get(), lent.get()), outputs(context.get(), fresh.get()))
              << "pass " << pass_index << " input " << n << " timestamps " << timestamps;
          const bool clean = state_left_clean(watched, samples.size(), rc, watch);
          (clean ? kept : dropped) += 1;
          if (!pass.tier.greedy || n == TWO_WINDOWS) {
            EXPECT_FALSE(clean) << "pass " << pass_index << " input " << n;
          }
          context.take_back(std::move(lent), clean);
          EXPECT_LE(context.idle_states(), WhisperContext::IDLE_STATES);
        }
      }
      if (pass.tier.greedy && terse) {
        EXPECT_GT(kept, 0) << "pass " << pass_index;
      }
      if (pass.tier.greedy && !terse) {
        EXPECT_GT(dropped, 0) << "retries at higher temperatures are seen";
      }
    }
  }
}

TEST(WhisperStates, OnlyAFreshStatesEquivalentIsKept) {
  const whisper_full_params greedy = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  RunWatch one;
  one.attempts = 1;
  RunWatch two;
  two.attempts = 2;
  EXPECT_TRUE(state_left_clean(greedy, 16000, 0, one));
  EXPECT_FALSE(state_left_clean(greedy, 16000, 0, two));
  EXPECT_FALSE(state_left_clean(greedy, 0, 0, one)) << "an empty input runs on the last spectrogram";
  EXPECT_FALSE(state_left_clean(greedy, 16000, -2, one));
  auto warm = greedy;
  warm.temperature = 0.2f;
  EXPECT_FALSE(state_left_clean(warm, 16000, 0, one));
  auto carried = greedy;
  carried.no_context = false;
  EXPECT_FALSE(state_left_clean(carried, 16000, 0, one));
  EXPECT_FALSE(state_left_clean(whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH), 16000, 0, one));
}

// Run after run lands on the context's one inference thread, not on its callers'; a run that comes while another
// is there runs on its own caller's thread instead of waiting; a failing run's exception reaches its caller and
// the thread serves the next run.
TEST(WhisperContextThread, RunsShareOneThreadAndAnOverlappingRunGoesOnItsCaller) {
  WhisperContext context(nullptr);
  std::thread::id first, second;
  context.run_on_inference_thread([&] { first = std::this_thread::get_id(); });
  context.run_on_inference_thread([&] { second = std::this_thread::get_id(); });
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(first, second);

  std::promise<void> holding, released;
  auto hold = released.get_future().share();
  std::thread holder([&] {
    context.run_on_inference_thread([&] {
      holding.set_value();
      hold.wait();
    });
  });
  holding.get_future().wait();
  std::thread::id overlapping;
  context.run_on_inference_thread([&] { overlapping = std::this_thread::get_id(); });
  EXPECT_EQ(overlapping, std::this_thread::get_id());
  released.set_value();
  holder.join();

  EXPECT_THROW(context.run_on_inference_thread([] { throw std::runtime_error("run failed"); }), std::runtime_error);
  std::thread::id after;
  context.run_on_inference_thread([&] { after = std::this_thread::get_id(); });
  EXPECT_EQ(after, first);
}


// An exit that comes while an encode runs stops the run there, between the encoder's steps: a small machine's
// encode takes seconds, and the quit waits for whatever run is still going. The watch asks for the exit the third
// time the run asks whether to stop; a run that asks only once a graph is done meets no third ask before the
// decoder's first logits and goes on to the end. A run without a language first detects it, on an encode of its
// own before the run's encoder begins.
TEST(WhisperAbort, AnExitDuringAnEncodeStopsItBetweenItsSteps) {
  struct Watch {
    AbortRequest request;
    int asks = 0;
    bool encoder_began = false;
    bool decoded = false;
  };
  auto loaded = load_with_cpu_fallback(false, generated_model("micro", true).string(),
                                       whisper_context_default_params());
  ASSERT_TRUE(loaded) << loaded.error();
  const WhisperContext& context = *loaded->context;
  const auto samples = tone(2.0, 440.0);
  for (const std::optional<std::string>& language :
       {std::optional<std::string>("en"), std::optional<std::string>()}) {
    SCOPED_TRACE(language.value_or("detected"));
    Watch watch;
    const CallLanguage plan = plan_call_language(language, std::nullopt, std::nullopt);
    auto params = full_params_for_call(TierConfig{2, 1, 0.0f, true, false}, plan, 1, true, false, &watch.request);
    params.encoder_begin_callback = [](whisper_context*, whisper_state*, void* data) {
      static_cast<Watch*>(data)->encoder_began = true;
      return true;
    };
    params.encoder_begin_callback_user_data = &watch;
    params.logits_filter_callback = [](whisper_context*, whisper_state*, const whisper_token_data*, int, float*,
                                       void* data) { static_cast<Watch*>(data)->decoded = true; };
    params.logits_filter_callback_user_data = &watch;
    params.abort_callback = [](void* data) {
      auto* w = static_cast<Watch*>(data);
      if (!w->decoded && ++w->asks == 3) util::cancel_for_exit();
      return whisper_abort_trampoline(&w->request);
    };
    params.abort_callback_user_data = &watch;

    auto state = WhisperState::create(context).value();
    const int rc = whisper_full_with_state(context.get(), state.get(), params, samples.data(),
                                           static_cast<int>(samples.size()));
    util::reset_exit_cancel();
    EXPECT_NE(rc, 0) << "the run went on to its end";
    EXPECT_TRUE(watch.request.fired.load());
    EXPECT_FALSE(watch.decoded) << "the encode finished before the exit was heard";
    EXPECT_EQ(watch.encoder_began, language.has_value()) << "the detection's encode did not hear the exit";
  }
}
}  // namespace
}  // namespace corvane::whisper_engine
