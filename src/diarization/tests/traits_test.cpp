/*
 * Tests the adapter between the application and the diarization engine, and the mapping of an
 * engine result to a batch result. A scripted engine is plugged in through `engine_builder`, so
 * errors, progress and pauses can be produced at will without models or real audio.
 * diarize_on_runtime drives one adapter call to its end, after which the tests look at the result
 * and at what the fake recorded. The pause tests also set process-wide flags, which have to be put
 * back before another test runs. The mapping tests need no adapter and work on hand-made engine
 * segments.
 */
#include "diarization/traits.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "diarization/service.h"
#include "diarize_core/diarization_result.h"

namespace corvane::diarization {
namespace {

namespace dc = diarize_core;
using namespace std::chrono_literals;

// Nothing has to exist at these paths: the fake builder ignores them, and the configuration test
// only compares them.
const DiarizeCoreModelPaths kPaths{"/m/seg.onnx", "/m/emb.onnx", "/m/plda.npz",
                                   "/m/xvec.npz", "/m/backbone.onnx", "/m/fc.npz"};

// What the fake engine saw and what it does when run.
struct FakeEngine {
  // Counts calls of the builder, including those that fail, because it is raised before
  // `build_error` is looked at. Zero therefore means that the adapter gave up before asking for an
  // engine.
  int builds = 0;
  // The configuration of the latest build; empty until the builder has been called.
  std::optional<dc::SegmentorConfig> config;
  std::function<dc::DiarizeResult<dc::DiarizationResult>(const dc::ProgressCallback&, const dc::KeepGoing&)> run =
      [](const dc::ProgressCallback&, const dc::KeepGoing&) { return dc::DiarizationResult{}; };
  std::optional<dc::DiarizeError> build_error;

  // The returned builder and its runs keep a pointer to this object, so it must stay in place and
  // outlive the adapter's use of them. `run` is looked up when the engine runs, not when the
  // builder is made.
  EngineBuilder builder() {
    return [this](const DiarizeCoreModelPaths&, dc::SegmentorConfig c) -> dc::DiarizeResult<EngineRun> {
      ++builds;
      config = c;
      if (build_error) return std::unexpected(*build_error);
      return EngineRun([this](std::span<const float>, const dc::ProgressCallback& p, const dc::KeepGoing& k) {
        return run(p, k);
      });
    };
  }
};

// Blocks until the adapter's coroutine has finished. The task refers to the adapter, the flag and
// the promise on this side, so returning before the future is ready would leave it with dangling
// references.
DiarizationOutcome<BatchDiarizationResult> diarize_on_runtime(DiarizeCoreAdapter& adapter, CancelFlag cancel) {
  shell::Runtime runtime(1, 1);
  std::promise<DiarizationOutcome<BatchDiarizationResult>> done;
  runtime.spawn_task([&]() -> shell::Task<void> {
    // The samples are silence because the fake engine never reads them.
    auto result = adapter.diarize(runtime, std::vector<float>(16000, 0.0f), cancel);
    done.set_value(co_await std::move(result));
  });
  return done.get_future().get();
}

TEST(EngineAdapter, BuildsTheSharedBackboneEngineWithTheForcedCount) {
  const auto config = build_segmentor_config(kPaths, 3);
  EXPECT_EQ(config.num_speakers, 3u);
  EXPECT_EQ(config.backbone_model, kPaths.backbone);
  EXPECT_EQ(config.fc_weights, kPaths.fc_weights);
  EXPECT_FLOAT_EQ(config.ahc_threshold, 0.65f);
  EXPECT_FALSE(build_shared_backbone_config(kPaths).num_speakers);

  // Zero and no value must lead to the same engine: passing 0 on as a count would ask for a
  // meeting with no speakers.
  for (std::optional<std::uint32_t> forced : {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>()}) {
    FakeEngine engine;
    DiarizeCoreAdapter adapter(forced, kPaths, std::nullopt, false);
    adapter.engine_builder = engine.builder();
    ASSERT_TRUE(diarize_on_runtime(adapter, make_cancel_flag()));
    // Checked with an assertion because the next line dereferences `config`, which is set only by
    // a build.
    ASSERT_EQ(engine.builds, 1);
    EXPECT_FALSE(engine.config->num_speakers) << "a forced count of 0 is no count";
  }
}

TEST(EngineAdapter, EngineFailuresBecomeTheAdaptersErrors) {
  // `builds` tells how far the call got: 0 if it ended before the engine was built, 1 if the build
  // was at least tried.
  struct Case {
    const char* name;
    std::function<void(FakeEngine&, CancelFlag&)> setup;
    DiarizationError expected;
    int builds;
  };
  // Each kind of failure keeps its own error: a failed build is an initialization error, an engine
  // error a processing error, an exception a task_join error. A cancellation stays a cancellation
  // whether the flag or the engine raises it, so a caller can tell it from a real failure.
  const std::vector<Case> cases = {
      {"cancelled before the run", [](FakeEngine&, CancelFlag& c) { c->store(true); }, DiarizationError::cancelled(),
       0},
      {"the engine cannot be built",
       [](FakeEngine& e, CancelFlag&) { e.build_error = dc::DiarizeError::failed("no session"); },
       DiarizationError::initialization("no session"), 1},
      {"the engine's cancellation",
       [](FakeEngine& e, CancelFlag&) {
         e.run = [](auto&, auto&) -> dc::DiarizeResult<dc::DiarizationResult> {
           return std::unexpected(dc::DiarizeError::cancelled());
         };
       },
       DiarizationError::cancelled(), 1},
      {"another engine error",
       [](FakeEngine& e, CancelFlag&) {
         e.run = [](auto&, auto&) -> dc::DiarizeResult<dc::DiarizationResult> {
           // The context is put in front of the text, which gives "embedding failed: bad chunk";
           // the adapter has to keep both parts.
           return std::unexpected(dc::DiarizeError::failed("bad chunk").context("embedding failed"));
         };
       },
       DiarizationError::processing("embedding failed: bad chunk"), 1},
      {"the worker throws",
       [](FakeEngine& e, CancelFlag&) {
         e.run = [](auto&, auto&) -> dc::DiarizeResult<dc::DiarizationResult> {
           // Thrown, not returned: the adapter has to catch it and carry its text in the error, or
           // the caller would get no DiarizationError.
           throw std::runtime_error("out of memory");
         };
       },
       DiarizationError::task_join("out of memory"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    CancelFlag cancel = make_cancel_flag();
    // The setup comes before the call, since the first case raises the flag that the adapter reads
    // before it builds anything.
    c.setup(engine, cancel);
    DiarizeCoreAdapter adapter(std::nullopt, kPaths, std::nullopt, false);
    adapter.engine_builder = engine.builder();
    auto result = diarize_on_runtime(adapter, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(engine.builds, c.builds);
  }
  EXPECT_EQ(DiarizationError::cancelled().text(), "speaker diarization cancelled");
  EXPECT_EQ(DiarizationError::initialization("x").text(), "failed to initialize diarization engine: x");
  EXPECT_EQ(DiarizationError::processing("x").text(), "diarization processing failed: x");
  EXPECT_EQ(DiarizationError::task_join("x").text(), "diarization worker task failed: x");
}

TEST(EngineAdapter, ProgressIsCappedAndDroppedWhenTheChannelIsFull) {
  // Room for two stages, and nobody reads until the run is over, so the channel is full from the
  // third report on.
  auto [sender, receiver] = shell::make_channel<DiarizationStage>(2);
  FakeEngine engine;
  int reported = 0;
  engine.run = [&](const dc::ProgressCallback& progress, const dc::KeepGoing&) {
    // 250 is capped to 100 and 40 goes in as it is, which fills the channel; 60 and 80 are then
    // dropped. The earlier reports survive and the later ones are lost.
    for (unsigned percent : {250u, 40u, 60u, 80u}) {
      progress(percent, "step");
      ++reported;
    }
    return dc::DiarizationResult{};
  };
  DiarizeCoreAdapter adapter(std::nullopt, kPaths, sender, false);
  adapter.engine_builder = engine.builder();
  ASSERT_TRUE(diarize_on_runtime(adapter, make_cancel_flag()));
  // All four calls returned. Had a report waited for room, the run would have hung, as the
  // receiver is read only afterwards.
  EXPECT_EQ(reported, 4) << "the engine never waits for room";
  EXPECT_EQ(receiver.try_receive(), DiarizationStage::engine(100));
  EXPECT_EQ(receiver.try_receive(), DiarizationStage::engine(40));
  EXPECT_FALSE(receiver.try_receive());
}

// The keep-going check of a paused job's run, with the parking sleep recorded instead of slept.
TEST(EngineAdapter, APausableRunParksWhilePausedUntilResumedOrCancelled) {
  // `steps` is the number of sleeps expected before the keep-going check answers.
  struct Case {
    const char* name;
    bool pausable;
    bool cancel_in_park;  // else the job resumes
    bool keeps_going;
    std::size_t steps;
  };
  const std::vector<Case> cases = {
      {"resumed after three steps", true, false, true, 3},
      {"cancelled while parked", true, true, false, 3},
      {"not pausable: runs through the pause", false, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelFlag cancel = make_cancel_flag();
    // The pause flag is shared by the whole process and is set before the run, so the first
    // keep-going check already finds it raised.
    DIARIZATION_PAUSED.store(true);
    DiarizeCoreAdapter adapter(std::nullopt, kPaths, std::nullopt, c.pausable);
    std::vector<std::chrono::milliseconds> steps;
    std::vector<bool> parked_while_asleep;
    // Stands in for the real sleep and also moves the case on: without the change at the third
    // step the check would stay parked and the test would never end.
    adapter.park_sleep = [&](std::chrono::milliseconds step) {
      steps.push_back(step);
      parked_while_asleep.push_back(DIARIZATION_PARKED.load());
      // The one boolean picks the flag and is also the value stored: true raises `cancel`, false
      // lowers DIARIZATION_PAUSED. So the run is either cancelled while still paused or resumed.
      if (steps.size() == 3) (c.cancel_in_park ? *cancel : DIARIZATION_PAUSED).store(c.cancel_in_park);
    };
    FakeEngine engine;
    // Stays empty if the engine never asked, which keeps "not asked" apart from "told to stop".
    std::optional<bool> answer;
    engine.run = [&](const dc::ProgressCallback&, const dc::KeepGoing& keep_going) -> dc::DiarizeResult<dc::DiarizationResult> {
      answer = keep_going();
      if (!*answer) return std::unexpected(dc::DiarizeError::cancelled());
      return dc::DiarizationResult{};
    };
    adapter.engine_builder = engine.builder();
    auto result = diarize_on_runtime(adapter, cancel);
    EXPECT_EQ(answer, c.keeps_going);
    // Parking goes in steps of 250 ms, with the flags looked at again after each one. A run that
    // is not pausable takes no step, so both lists are empty.
    EXPECT_EQ(steps, std::vector<std::chrono::milliseconds>(c.steps, 250ms));
    EXPECT_EQ(parked_while_asleep, std::vector<bool>(c.steps, true));
    EXPECT_FALSE(DIARIZATION_PARKED.load()) << "cleared once the check goes on";
    if (c.keeps_going) {
      EXPECT_TRUE(result);
    } else {
      EXPECT_EQ(result.error(), DiarizationError::cancelled());
    }
    // The cancelled and the unpausable case end with the flag still raised, and it would carry
    // over into the next test.
    DIARIZATION_PAUSED.store(false);
  }
}

// Index and name are set together, as the name counts from one: index 1 is "Speaker 2".
dc::DiarizedSegment engine_segment(std::size_t index, double start, double end) {
  dc::DiarizedSegment s;
  s.speaker = dc::speaker_name(index);
  s.speaker_index = index;
  s.start = start;
  s.end = end;
  return s;
}

TEST(ResultMapping, SpeakersInOrderOfFirstAppearanceWithTheirSegmentsAndArtifact) {
  dc::DiarizationResult engine;
  // Index 1 speaks first, so order of appearance and engine index disagree. The last segment has
  // no length, which separates the rules for the segment list and for the artifact.
  engine.segments = {engine_segment(1, 0.0, 1.0), engine_segment(0, 1.0, 2.0), engine_segment(1, 2.0, 3.0),
                     engine_segment(0, 3.5, 3.5)};
  // Only index 1 gets an embedding, so the other speaker shows what happens without one.
  engine.speaker_embeddings[1] = std::vector<float>(256, 0.5f);
  engine.rejected_embeddings = 1;
  engine.total_embeddings = 9;
  const auto at = util::parse_rfc3339("2025-03-04T09:07:00.250Z");
  ASSERT_TRUE(at);
  const BatchDiarizationResult r = map_result(engine, *at);

  ASSERT_EQ(r.segments.size(), 4u);
  // An id is the engine's speaker index followed by the position in the list: the third segment,
  // by index 1, is "diar-1-2".
  const std::vector<std::string> ids = {"diar-1-0", "diar-0-1", "diar-1-2", "diar-0-3"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.segments[i].id, ids[i]);
    EXPECT_EQ(r.segments[i].speaker, engine.segments[i].speaker);
    EXPECT_EQ(r.segments[i].audio_start_time, engine.segments[i].start);
    EXPECT_EQ(r.segments[i].duration, engine.segments[i].end - engine.segments[i].start);
    EXPECT_EQ(r.segments[i].text, "");
    EXPECT_FALSE(r.segments[i].sequence_id);
    EXPECT_FALSE(r.segments[i].words);
  }
  ASSERT_EQ(r.planned_speakers.size(), 2u);
  EXPECT_EQ(r.planned_speakers[0].speaker_key, "Speaker 2");
  EXPECT_EQ(r.planned_speakers[0].default_label, "Speaker 2");
  // The local id counts appearances, not engine indices: engine index 1 spoke first and gets 0,
  // while its key keeps the engine's name "Speaker 2".
  EXPECT_EQ(r.planned_speakers[0].local_speaker_id, 0u);
  EXPECT_EQ(r.planned_speakers[0].embedding.size(), 256u);
  EXPECT_EQ(r.planned_speakers[1].speaker_key, "Speaker 1");
  EXPECT_EQ(r.planned_speakers[1].local_speaker_id, 1u);
  EXPECT_EQ(r.planned_speakers[1].display_order, 1);
  // A speaker without an embedding is still planned, with an empty vector, so its segments are not
  // left without a speaker.
  EXPECT_TRUE(r.planned_speakers[1].embedding.empty());
  EXPECT_EQ(r.planned_speakers[1].match_state, MatchState::NoMatch);
  EXPECT_FALSE(r.planned_speakers[1].bound_profile_id);

  const DiarizationArtifact& a = r.artifact;
  EXPECT_EQ(a.version, 2u);
  EXPECT_EQ(a.engine, "diarize_core:segmentor");
  // The same instant as the input, with the milliseconds kept and the "Z" written as "+00:00".
  EXPECT_EQ(a.created_at, "2025-03-04T09:07:00.250+00:00");
  EXPECT_FALSE(a.source_audio_sha256);
  EXPECT_EQ(a.speaker_order, (std::vector<std::string>{"Speaker 2", "Speaker 1"}));
  ASSERT_TRUE(a.diarized_segments);
  // Three entries from four segments: the one from 3.5 to 3.5 is left out here, though it stays in
  // `r.segments` above.
  EXPECT_EQ(*a.diarized_segments, (std::vector<DiarizedSegmentArtifact>{
                                      {"Speaker 2", 0.0, 1.0}, {"Speaker 1", 1.0, 2.0}, {"Speaker 2", 2.0, 3.0}}))
      << "a segment whose start is not below its end is left out";
  const auto json = to_json(a);
  EXPECT_EQ(json["meeting_speakers"][0]["embedding_dim"], 256);
  // Without an embedding the dimension is null and not 0, while the embedding itself is an empty
  // array.
  EXPECT_TRUE(json["meeting_speakers"][1]["embedding_dim"].is_null());
  EXPECT_EQ(json["meeting_speakers"][1]["embedding"], util::OrderedJson::array());
  EXPECT_EQ(json["meeting_speakers"][1]["color_token"], "");
  EXPECT_EQ(r.rejected_embeddings, 1u);
  EXPECT_EQ(r.total_embeddings, 9u);

  // The staged road maps alike (at its own time).
  BatchDiarizationResult staged = staged_to_batch_result(engine);
  EXPECT_TRUE(staged.artifact.created_at.ends_with("+00:00"));
  // This road stamps the current time, so the stamp is evened out before the artifacts are
  // compared as a whole.
  staged.artifact.created_at = a.created_at;
  EXPECT_EQ(staged.segments, r.segments);
  EXPECT_EQ(staged.planned_speakers, r.planned_speakers);
  EXPECT_EQ(staged.artifact, r.artifact);

  // A run that found nobody maps to an empty plan and is not an error.
  EXPECT_TRUE(map_result(dc::DiarizationResult{}).planned_speakers.empty());
}

}  // namespace
}  // namespace corvane::diarization
