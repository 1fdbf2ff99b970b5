// The retranscription run on real parts: espeak-ng sentences encoded to audio.mp4 by ffmpeg, the decoder, the
// 16 kHz conversion, Silero speech detection, a real SQLite file, and the OpenAI-compatible provider against a
// loopback stub; the engines' settings come from a scripted source.
#include "retranscription/retranscription_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "audio/common/folder_copy.h"
#include "audio/common/meeting_rename.h"
#include "audio/ffmpeg/encode.h"
#include "audio/pipeline/offline_vad.h"
#include "audio/recording/transcript_files.h"
#include "audio/tests/small_disk.h"
#include "audio/tests/speech_fixture.h"
#include "config/batch_abort_flags.h"
#include "retranscription/tests/retranscription_test_support.h"
#include "shell/headless/headless_shell.h"
#include "util/bounded_read.h"
#include "util/json.h"
#include "transcription/live/whisper_adapter.h"
#include "util/testing/http_stub.h"
#include "util/testing/temp_dir.h"
#include "util/utf8.h"
#include "whisper_engine/tests/engine_test_support.h"
#include "whisper_engine/whisper_engine.h"

namespace corvane::retranscription {
namespace {

namespace fs = std::filesystem;
namespace tx = transcription;
using import::testing::ParkedHelper;
using util::testing::HttpStub;
using util::testing::StubReply;

// The engines' settings as the run reads them: no local engines, a key and base URL as scripted.
class ScriptedSources final : public import::EngineSources {
 public:
  // Handed out for whichever provider is asked about; null and white space are both scripted as
  // "no key" by the failure test.
  std::optional<std::string> key;
  std::optional<std::string> base_url;
  std::optional<import::StoredTranscriptChoice> stored;
  // Null until a test puts an engine here, which is how a run on local Whisper comes to fail with
  // "Whisper engine not initialized".
  std::shared_ptr<tx::WhisperEngineInterface> whisper;

  bool app_state_available() override { return true; }
  util::Result<bool> speaker_diarization_gate() override { return false; }
  std::shared_ptr<tx::WhisperEngineInterface> whisper_engine() override { return whisper; }
  std::shared_ptr<tx::ParakeetEngineInterface> parakeet_engine() override { return nullptr; }
  // The provider name is ignored, so a test that scripts a key must pick the provider through its
  // request.
  util::Result<std::optional<std::string>> transcript_api_key(std::string_view) override { return key; }
  util::Result<database::TranscriptStoreFields> transcript_store_fields() override {
    // Fields other than the base URL keep their defaults; a null base URL is what leads to the "No
    // base URL configured" error.
    database::TranscriptStoreFields fields;
    fields.base_url = base_url;
    return fields;
  }
  util::Result<std::optional<import::StoredTranscriptChoice>> transcript_config() override { return stored; }
};

// Samples per second, so a length in seconds times kRate is a sample count: 3 * kRate is 48,000
// samples, or 3 s of mono audio.
constexpr std::size_t kRate = 16'000;

// The first `count` of four sentences after one second of silence, 4 s of silence between them; empty when
// espeak-ng or sox is missing.
std::vector<float> sentences(std::size_t count) {
  std::vector<float> out(kRate, 0.0f);
  // `count` is not checked against this list, so callers must ask for four at most.
  const std::vector<std::string> texts = {"The meeting starts now.", "We look at the budget for next year.",
                                          "The numbers look good.", "Thank you all for coming."};
  for (std::size_t i = 0; i < count; ++i) {
    const auto spoken = audio::testing::spoken_16k(texts[i]);
    // An empty result makes write_audio fail with a message naming the tools, rather than letting
    // a run go ahead on audio with a sentence missing.
    if (spoken.empty()) return {};
    // The gap comes before each sentence but the first. Four sentences therefore carry 1 + 3 * 4 +
    // 1 = 14 s of silence, and the long pauses let speech detection return one segment per
    // sentence, on which the counts in the tests rest.
    if (i > 0) out.insert(out.end(), 4 * kRate, 0.0f);
    out.insert(out.end(), spoken.begin(), spoken.end());
  }
  out.insert(out.end(), kRate, 0.0f);
  return out;
}

// Fixture for whole runs: meeting m1 with one old row, a headless shell that collects the events,
// and a batch audio slot already held for a retranscription. A test writes the audio, scripts
// `sources_`, calls retranscribe() and then compares the rows, files and events.
class RetranscriptionRunTest : public testing::RetranscriptionDbTest {
 protected:
  void SetUp() override {
    // The base goes first because add_segment below needs its database.
    testing::RetranscriptionDbTest::SetUp();
    import::testing::clear_batch_flags();
    audio::pipeline::clear_vad_config_path();
    auto built = shell::HeadlessShell::build({});
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    // The run is given the slot but not the guard, so the fixture takes the job itself and keeps
    // the guard for the length of the test.
    auto guard = slot_.acquire_batch_audio_job(config::BatchAudioJob::Retranscription);
    ASSERT_TRUE(guard) << guard.error();
    guard_.emplace(std::move(*guard));
    // The row that tests of refused or failed runs expect to find again unchanged, as the sole
    // text of m1.
    add_segment("1-old", "m1", "old words", 1.0, std::nullopt, std::nullopt, std::nullopt, 2.0);
  }
  void TearDown() override {
    import::testing::clear_batch_flags();
    testing::RetranscriptionDbTest::TearDown();
  }

  // A failed ASSERT leaves this helper and not the calling test, so a missing tool shows up first
  // here and then as later failures in the test.
  void write_audio(const std::vector<float>& samples) {
    ASSERT_FALSE(samples.empty()) << "espeak-ng and sox make the fixture";
    ASSERT_TRUE(audio::ffmpeg::encode_single_audio(audio::ffmpeg::sample_bytes(samples), kRate, 1, folder_ / "audio.mp4"));
  }

  // Builds a fresh context and request from the fixture's state, runs the job to its end and
  // returns its result. The defaults describe a whole retranscription of m1 by the stubbed
  // provider; a `span` is the second from which to transcribe again.
  util::Result<RetranscriptionResult> retranscribe(std::optional<std::string> provider = "openai-compatible",
                                                   std::optional<double> span = std::nullopt,
                                                   std::string folder = "Weekly_2026-01-01_10-00",
                                                   std::optional<std::string> model = std::nullopt,
                                                   std::string meeting_id = "m1") {
    RetranscriptionRunContext ctx;
    ctx.shell = shell_.get();
    ctx.run.profile = &import::retranscription_profile();
    ctx.run.runtime = &runtime_;
    ctx.run.slot = &slot_;
    ctx.run.pause = import::testing::fast_pause();
    ctx.run.coarse_windowing = false;
    ctx.run.remote_watch = std::chrono::milliseconds(5);
    // An empty `decode_` leaves the context's own decode step in place.
    if (decode_) ctx.run.steps.decode = decode_;
    ctx.pool = pool_;
    // The two differ in the full-disk child, whose recordings lie on a small volume while the
    // database stays in dir_.
    ctx.recordings_root = root_.empty() ? dir_ : root_;
    ctx.engines = sources_;
    // `provider` is resolved here and also copied into the request below, so it must not be moved
    // from. A name that cannot be resolved returns as an error of the same type as a failed run,
    // before any job starts.
    auto resolved = resolve_retranscription_provider(provider);
    if (!resolved) return util::fail(resolved.error());
    RetranscriptionRequest request{std::move(meeting_id), std::move(folder), std::nullopt, std::move(model), provider,
                                   std::nullopt, span};
    return import::testing::run(runtime_, run_retranscription(std::move(ctx), std::string("job-1"), "scope-1",
                                                              std::move(request), std::move(*resolved),
                                                              util::DiarizationAttemptKind::Initial));
  }

  // Turns the collected progress events into comparable values and checks on the way that they
  // carry the scope and meeting the run was started with. The ids are fixed, so this suits runs
  // for m1 alone.
  std::vector<import::testing::Report> reports() {
    std::vector<import::testing::Report> out;
    for (const auto& e : shell_->events_named("retranscription-progress")) {
      EXPECT_EQ(e.payload["scope_id"], "scope-1");
      EXPECT_EQ(e.payload["meeting_id"], "m1");
      out.push_back({e.payload["stage"].get<std::string>(), e.payload["progress_percentage"].get<std::uint32_t>(),
                     e.payload["message"].get<std::string>()});
    }
    return out;
  }
  // Ordered by start time, so a comparison checks the place of the sentences as well as their
  // words. A failed query records a test failure and gives an empty list.
  std::vector<std::string> texts() {
    auto rows = db().query<std::string>("SELECT transcript FROM transcripts WHERE meeting_id = 'm1' ORDER BY "
                                        "audio_start_time",
                                        std::vector<database::Value>{},
                                        [](database::Statement& s) { return s.get_text(0); });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  }
  // Null means the notice was not dismissed. A failed query or a missing row gives null too, but
  // the check on the row count then fails the test.
  std::optional<std::string> dismissed_at() {
    auto rows = db().query<std::optional<std::string>>(
        "SELECT interrupted_dismissed_at FROM meetings WHERE id = 'm1'", std::vector<database::Value>{},
        [](database::Statement& s) { return s.get_opt_text(0); });
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? rows->front() : std::nullopt;
  }

  std::unique_ptr<shell::HeadlessShell> shell_;
  fs::path root_;  // the recordings root when it is not the database's folder
  shell::Runtime runtime_{2, 2};
  std::shared_ptr<import::testing::FakeSlotEnvironment> env_ = std::make_shared<import::testing::FakeSlotEnvironment>();
  config::BatchAudioSlot slot_{env_};
  // Declared after `slot_` and therefore destroyed before it, so the guard gives the job back
  // while the slot still exists.
  std::optional<config::BatchAudioJobGuard> guard_;
  std::shared_ptr<ScriptedSources> sources_ = std::make_shared<ScriptedSources>();
  // Takes its type from the real step, so a replacement has to keep the same signature.
  decltype(import::StageSteps::decode) decode_;
};

// A whole run first, then a span run over its result. The stub's counter is shared by both: the
// first run uses replies 1 to 4 and the span run 5 and 6, so the number in a row tells which
// request produced it.
TEST_F(RetranscriptionRunTest, FourSentencesReplaceTheRowsWithTheirBandsAndTheFilesAreRewritten) {
  write_audio(sentences(4));
  std::atomic<int> calls{0};
  HttpStub stub([&](const util::testing::StubRequest&) {
    return StubReply{200, R"({"text":"sentence )" + std::to_string(++calls) + R"("})"};
  });
  sources_->base_url = stub.base_url();
  exec("UPDATE meetings SET status = 'interrupted' WHERE id = 'm1'");

  auto result = retranscribe();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->segments_count, 4u);
  EXPECT_EQ(result->provider, std::optional<std::string>("openai-compatible"));
  // The fixture holds 14 s of silence, so this bound also asks for more than 6 s of speech.
  EXPECT_GT(result->duration_seconds, 20.0);
  EXPECT_EQ(texts(), (std::vector<std::string>{"sentence 1", "sentence 2", "sentence 3", "sentence 4"}));
  EXPECT_TRUE(dismissed_at()) << "the interrupted notice is dismissed by a whole retranscription";

  // How many progress reports decoding and resampling send is left open, so these two stages are
  // checked by range and first report. From speech detection on, the sequence has to match
  // exactly.
  const auto all = reports();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), (import::testing::Report{"decoding", 5, "Decoding audio file..."}));
  std::size_t at = 1;
  for (; at < all.size() && all[at].stage == "decoding"; ++at) {
    EXPECT_GE(all[at].percent, 5u);
    EXPECT_LE(all[at].percent, 15u);
  }
  // Without this, a run that stopped while decoding would make the next line read past the end of
  // the list.
  ASSERT_LT(at, all.size());
  EXPECT_EQ(all[at], (import::testing::Report{"resampling", 15, "Preparing to resample audio..."}));
  while (at < all.size() && all[at].stage == "resampling") ++at;
  std::vector<std::pair<std::string, std::uint32_t>> rest;
  for (; at < all.size(); ++at) rest.emplace_back(all[at].stage, all[at].percent);
  // The steps fit 25 + 55 * n / 4 with the fraction cut off, where n is the number of finished
  // sentences: 38.75 gives 38, 52.5 gives 52, 66.25 gives 66, and the fourth reaches 80, where
  // saving begins. Another number of sentences would need other values here.
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"vad", 20},          {"transcribing", 25}, {"vad", 25},          {"transcribing", 25}, {"transcribing", 25},
      {"transcribing", 38}, {"transcribing", 38}, {"transcribing", 52}, {"transcribing", 52}, {"transcribing", 66},
      {"transcribing", 66}, {"saving", 80},       {"saving", 80},       {"complete", 100}};
  EXPECT_EQ(rest, expected);
  // `rest` drops the messages, so the segment count in the text is checked separately, and it must
  // appear exactly once.
  EXPECT_EQ(std::count(all.begin(), all.end(), import::testing::Report{"vad", 25, "Found 4 speech segments"}), 1);
  EXPECT_EQ(all.back(), (import::testing::Report{"complete", 100, "Retranscription complete"}));
  // Both event names must be sent equally often: a progress report on one channel without its
  // match on the other fails here.
  EXPECT_EQ(shell_->events_named("job-progress").size(), all.size());

  auto saved = audio::recording::transcripts_json::read(folder_);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->size(), 4u);
  EXPECT_TRUE(fs::exists(folder_ / "transcripts.txt"));
  auto metadata = util::read_meeting_file(folder_ / "metadata.json");
  ASSERT_TRUE(metadata && *metadata);
  const auto doc = util::Json::parse(**metadata);
  EXPECT_EQ(doc["retranscribed_with_provider"], "openai-compatible");
  EXPECT_EQ(doc["source"], "retranscription");

  // A span from the third sentence on, with the fourth row gone: two sentences are transcribed, the third is
  // still covered by its row, so one row is written and that is what the run reports.
  auto third = db().query<double>("SELECT audio_start_time FROM transcripts WHERE meeting_id = 'm1' ORDER BY "
                                  "audio_start_time LIMIT 1 OFFSET 2",
                                  std::vector<database::Value>{}, [](database::Statement& st) { return st.get_double(0); });
  // The span below starts exactly at this row's stored time, so the third sentence falls inside it
  // and is heard again.
  ASSERT_TRUE(third && third->size() == 1);
  exec("DELETE FROM transcripts WHERE meeting_id = 'm1' AND transcript = 'sentence 4'");
  auto span = retranscribe("openai-compatible", third->front());
  ASSERT_TRUE(span) << span.error();
  // Four requests of the first run plus two of the span run.
  EXPECT_EQ(calls.load(), 6) << "the span run transcribed two sentences";
  EXPECT_EQ(span->segments_count, 1u);
  // "sentence 5" was the new text for the third sentence. Its row still stood, so that text was
  // dropped, and "sentence 6" filled the gap left by the deleted row.
  EXPECT_EQ(texts(), (std::vector<std::string>{"sentence 1", "sentence 2", "sentence 3", "sentence 6"}));
}

// One audio file of two sentences goes through several failures, some after requests were answered
// and some before any request can be made. In all of them the old row must survive, so rows may be
// replaced only once the whole transcription has succeeded.
TEST_F(RetranscriptionRunTest, EngineFailuresEndTheRunBeforeAnyRowChanges) {
  write_audio(sentences(2));
  std::atomic<int> calls{0};
  HttpStub stub([&](const util::testing::StubRequest&) {
    // The first segment succeeds on purpose: the failure then comes when there is already new text
    // that could wrongly be saved.
    if (++calls == 1) return StubReply{200, R"({"text":"first"})"};
    return StubReply{500, R"({"error":{"message":"overloaded"}})"};
  });
  // White space alone counts as no text, so a run whose replies are all blank ends in an error and
  // does not replace the old row with nothing.
  HttpStub blank([](const util::testing::StubRequest&) { return StubReply{200, R"({"text":"   "})"}; });

  // `setup` gets freshly reset sources, so a case scripts just what it needs. `error_prefix` is
  // the fixed start of the message; what follows it may depend on the provider's reply.
  struct Case {
    std::string name;
    std::optional<std::string> provider;
    std::function<void(ScriptedSources&)> setup;
    std::string error_prefix;
  };
  // The case without a provider ends at the missing Whisper engine, which shows that a null
  // provider falls back to local Whisper.
  const std::vector<Case> cases = {
      {"second segment fails twice", "openai-compatible",
       [&](ScriptedSources& s) { s.base_url = stub.base_url(); },
       "openai-compatible transcription failed on segment 2: "},
      {"every segment blank", "openai-compatible", [&](ScriptedSources& s) { s.base_url = blank.base_url(); },
       std::string(NO_TRANSCRIPT_TEXT)},
      {"keyless groq", "groq", [](ScriptedSources&) {}, "No API key configured for provider: groq"},
      {"white-space key", "openai", [](ScriptedSources& s) { s.key = "  "; }, "No API key configured for provider: openai"},
      {"no base URL", "custom", [](ScriptedSources&) {}, "No base URL configured for openai-compatible provider"},
      {"no Whisper engine", std::nullopt, [](ScriptedSources&) {}, "Whisper engine not initialized"},
  };
  for (const auto& c : cases) {
    *sources_ = ScriptedSources{};
    c.setup(*sources_);
    // Starts the count again so that the first request of a case gets the good reply; without it,
    // a further case using this stub would fail on segment 1 instead of 2.
    calls = 0;
    auto result = retranscribe(c.provider);
    ASSERT_FALSE(result) << c.name;
    // substr cuts at the end of a shorter message without throwing, so an unexpected short error
    // is reported as a plain mismatch.
    EXPECT_EQ(result.error().substr(0, c.error_prefix.size()), c.error_prefix) << c.name << ": " << result.error();
    EXPECT_EQ(texts(), std::vector<std::string>{"old words"}) << c.name;
  }
  EXPECT_FALSE(fs::exists(folder_ / "transcripts.json"));
}

// Three runs over the same 60 s of silence. A whole run and a span starting past the end are
// errors, while a span starting inside the audio succeeds with zero segments, because finding
// nothing new there is a valid answer.
TEST_F(RetranscriptionRunTest, SilenceAndSpansWithoutSpeechKeepRowsAndFiles) {
  write_audio(std::vector<float>(60 * kRate, 0.0f));
  exec("UPDATE meetings SET status = 'interrupted' WHERE id = 'm1'");
  auto silent = retranscribe();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "No speech detected in audio file");

  // 75 s lies beyond the 60 s of audio, so there is nothing to listen to, unlike the span from 10
  // s below.
  auto beyond = retranscribe("openai-compatible", 75.0);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "No speech detected in audio file");

  auto kept = retranscribe("openai-compatible", 10.0);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->segments_count, 0u);
  // The span run without speech still has to finish its progress, so a listener sees it complete.
  EXPECT_EQ(reports().back(), (import::testing::Report{"complete", 100, "Retranscription complete"}));
  EXPECT_EQ(texts(), std::vector<std::string>{"old words"});
  EXPECT_FALSE(fs::exists(folder_ / "transcripts.json")) << "the span run writes no transcript file";
  EXPECT_TRUE(fs::exists(folder_ / "metadata.json")) << "only the metadata is rewritten";
  EXPECT_FALSE(dismissed_at()) << "a span run leaves the interrupted notice alone";
}

// A whole run dismisses the interrupted notice only where no dismissal is stored yet. The rows are
// replaced as usual, but the old time stays.
TEST_F(RetranscriptionRunTest, AnEarlierDismissalIsKept) {
  write_audio(sentences(2));
  HttpStub stub([](const util::testing::StubRequest&) { return StubReply{200, R"({"text":"again"})"}; });
  sources_->base_url = stub.base_url();
  // A date long past cannot be mistaken for one the run would write now.
  exec("UPDATE meetings SET status = 'interrupted', interrupted_dismissed_at = '2020-01-01T00:00:00+00:00' "
       "WHERE id = 'm1'");
  auto result = retranscribe();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(texts(), (std::vector<std::string>{"again", "again"}));
  EXPECT_EQ(dismissed_at(), std::optional<std::string>("2020-01-01T00:00:00+00:00"));
}

// A scripted decode stops with Paused on its first call, which parks the run; a helper then
// resumes or cancels it. After a resume decoding starts over from the beginning, and after a
// cancel it must not start again.
TEST_F(RetranscriptionRunTest, APausedDecodeRestartsWithoutASecondReportAndACancelWhileParkedEnds) {
  write_audio(std::vector<float>(3 * kRate, 0.0f));
  std::atomic<int> decodes{0};
  auto real = import::StageSteps::real().decode;
  // Captures `decodes` and `real` by reference, although `decode_` is a member and outlives them;
  // it may be called only while this test body runs.
  decode_ = [&](const fs::path& file, audio::decoder::ProgressCallback progress,
                const audio::decoder::AbortFlags* flags, std::optional<std::uint64_t> limit)
      -> std::expected<audio::decoder::DecodedAudio, audio::decoder::DecodeError> {
    // fetch_add returns the value before the increment, so the first call alone sees 0 and pauses.
    // The flag is set along with the error, since the run has to find the pause still in force in
    // order to park.
    if (decodes.fetch_add(1) == 0) {
      config::RETRANSCRIPTION_PAUSED = true;
      return std::unexpected(audio::decoder::DecodeError(audio::decoder::ResampleAbort::Paused));
    }
    return real(file, std::move(progress), flags, limit);
  };
  {
    // The helper must exist before the run starts, because retranscribe() does not return while
    // the run is parked.
    ParkedHelper helper(import::retranscription_profile(), ParkedHelper::End::Resume);
    auto resumed = retranscribe();
    ASSERT_FALSE(resumed);
    // The audio is 3 s of silence, so this error can only come from the stage after decoding.
    EXPECT_EQ(resumed.error(), "No speech detected in audio file") << "the run went on after the resume";
    EXPECT_EQ(helper.parks_seen(), 1);
  }
  // One paused decode and one full decode after the resume.
  EXPECT_EQ(decodes.load(), 2);
  const auto all = reports();
  EXPECT_EQ(std::count(all.begin(), all.end(), import::testing::Report{"decoding", 5, "Decoding audio file..."}), 1);

  // Back to 0, so the next run's first decode pauses again.
  decodes = 0;
  {
    ParkedHelper helper(import::retranscription_profile(), ParkedHelper::End::Cancel);
    auto cancelled = retranscribe();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Retranscription cancelled");
  }
  // The parked flag is global; left set after a cancel, it would show a later run as parked.
  EXPECT_FALSE(config::RETRANSCRIPTION_PARKED);
  EXPECT_EQ(decodes.load(), 1);
}

TEST_F(RetranscriptionRunTest, AFolderOfAnotherMeetingOrOutsideTheRootIsRefused) {
  write_audio(std::vector<float>(3 * kRate, 0.0f));
  const fs::path other = dir_ / "Other_2026-01-02_10-00";
  fs::create_directories(other);
  // The other folder gets real audio, so the refusal cannot be put down to a missing file.
  fs::copy_file(folder_ / "audio.mp4", other / "audio.mp4");
  add_meeting("m2", "Other", std::string("Other_2026-01-02_10-00"));
  // Here m1 has a stored folder, so another folder is refused by comparison with it; the next test
  // covers a meeting without one.
  exec("UPDATE meetings SET folder_path = 'Weekly_2026-01-01_10-00' WHERE id = 'm1'");

  auto foreign = retranscribe("openai-compatible", std::nullopt, "Other_2026-01-02_10-00");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Meeting folder does not belong to meeting m1");
  auto escaping = retranscribe("openai-compatible", std::nullopt, "../x");
  ASSERT_FALSE(escaping);
  EXPECT_TRUE(shell_->events_named("retranscription-progress").empty()) << "refused before anything is read";
  EXPECT_EQ(texts(), std::vector<std::string>{"old words"});

  auto own = retranscribe("openai-compatible", std::nullopt, (folder_).string());
  ASSERT_FALSE(own);
  // Reaching speech detection is the proof that the folder check let the absolute path through;
  // silence keeps the run from changing rows.
  EXPECT_EQ(own.error(), "No speech detected in audio file") << "its own folder, named absolutely, passes";
}

TEST_F(RetranscriptionRunTest, ARowWithoutAFolderTakesNoOtherMeetingsFolderAndNoRowIsRefused) {
  // m1 has no stored folder (an older edition's import); m2 owns its folder with its own files.
  write_audio(sentences(1));
  const fs::path other = dir_ / "Other_2026-01-02_10-00";
  fs::create_directories(other);
  fs::copy_file(folder_ / "audio.mp4", other / "audio.mp4");
  util::testing::write_file(other / "metadata.json", R"({"meeting_id": "m2", "meeting_name": "Other"})");
  util::testing::write_file(other / "transcripts.json", "[]");
  add_meeting("m2", "Other", std::string("Other_2026-01-02_10-00"));
  // Maps file names to contents, so a comparison notices added, removed and changed files alike.
  // It expects a flat folder, as it reads each entry as a file.
  auto files_of = [](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      out[entry.path().filename().string()] = util::testing::read_file(entry.path());
    }
    return out;
  };
  const auto before = files_of(other);
  HttpStub stub([](const util::testing::StubRequest&) { return StubReply{200, R"({"text":"m2 speech"})"}; });
  sources_->base_url = stub.base_url();

  // The folder is named both relative to the root and absolutely, since either form could
  // otherwise slip past the comparison with m2's stored one.
  for (const std::string& named : {std::string("Other_2026-01-02_10-00"), other.string()}) {
    auto refused = retranscribe("openai-compatible", std::nullopt, named);
    ASSERT_FALSE(refused) << named;
    EXPECT_EQ(refused.error(), "Meeting folder does not belong to meeting m1");
  }
  EXPECT_EQ(files_of(other), before) << "m2's files are untouched";
  EXPECT_EQ(texts(), std::vector<std::string>{"old words"});

  // The named folder exists and holds audio, so the missing meeting row is the one reason left for
  // refusing.
  auto no_row = retranscribe("openai-compatible", std::nullopt, "Weekly_2026-01-01_10-00", std::nullopt, "m9");
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error(), "Meeting m9 not found");
  EXPECT_FALSE(fs::exists(folder_ / "transcripts.json"));

  // m1 stores no folder and no other row claims this one, so the run may use it. The audio holds
  // one sentence, hence the single row.
  auto unowned = retranscribe("openai-compatible");
  ASSERT_TRUE(unowned) << "a folder no row names is still taken: " << unowned.error();
  EXPECT_EQ(texts(), std::vector<std::string>{"m2 speech"});
}

TEST_F(RetranscriptionRunTest, LocalWhisperOnTheTerseMicroModelWritesItsWord) {
  write_audio(sentences(2));
  fs::create_directories(dir_ / "models" / "custom");
  // The place matters: the model is asked for below as "custom:micro.bin", which stands for
  // micro.bin in the custom folder of the models directory.
  fs::copy_file(whisper_engine::testing::generated_model("micro", true), dir_ / "models" / "custom" / "micro.bin");
  auto engine = whisper_engine::WhisperEngine::new_with_models_dir(runtime_, dir_ / "models",
                                                                  whisper_engine::testing::low_tier_options());
  ASSERT_TRUE(engine) << engine.error();
  sources_->whisper = tx::whisper_engine_handle(*engine);
  auto result = retranscribe("localWhisper", std::nullopt, "Weekly_2026-01-01_10-00", "custom:micro.bin");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->provider, std::optional<std::string>("localWhisper"));
  const auto rows = texts();
  ASSERT_EQ(rows.size(), 2u);
  // Trimmed before comparing, so white space around the word does not matter.
  for (const auto& text : rows) EXPECT_EQ(util::utf8_trim(text), "the");
}

// Run by the test below on a small tmpfs of its own as the recordings root (the database stays on a disk with
// room): a retranscription and a rename while the disk is full, then the launch's pass once it has room; then a
// rename on the full disk again and a retranscription once it has room, whose own write takes the title along.
// What the answers said and what the folder held at each step go to the parent as one report.
TEST_F(RetranscriptionRunTest, FullDiskChild) {
  const char* root_env = std::getenv(audio::testing::kFullDiskRoot);
  // In a normal test run the variable is not set and the child skips itself; it must never fill
  // the disk it happens to be on.
  if (root_env == nullptr) GTEST_SKIP() << "only run by the full-disk test below";
  root_ = root_env;
  // The base's `folder_` is pointed at the small volume, so write_audio and the file checks follow
  // it there.
  folder_ = root_ / "Weekly_2026-01-01_10-00";
  fs::create_directories(folder_);
  exec("UPDATE meetings SET folder_path = 'Weekly_2026-01-01_10-00' WHERE id = 'm1'");
  // The audio and the old files are written while there is still room; after the volume is filled
  // they can be read but not replaced.
  write_audio(sentences(2));
  ASSERT_TRUE(audio::recording::write_transcripts_json(folder_, {testing::new_segment("1-old", 1.0, 2.0, "old words")}));
  util::testing::write_file(folder_ / "transcripts.txt", "Transcript: Weekly\n");
  // The keys are chosen to be told apart later: the status has to survive a retranscription and
  // the gaps have to go.
  util::testing::write_file(folder_ / "metadata.json",
                            R"({"meeting_name": "Weekly", "status": "completed", "transcript_gaps": [[1, 2]]})");
  std::atomic<int> calls{0};
  HttpStub stub([&](const util::testing::StubRequest&) {
    return StubReply{200, R"({"text":"new words )" + std::to_string(++calls) + R"("})"};
  });
  sources_->base_url = stub.base_url();

  // Reads the folder without failing on damage, so that a bad state reaches the parent in the
  // report: an unreadable transcript gives an empty list, a missing text file an empty first line,
  // and broken metadata a discarded JSON value instead of an exception.
  auto folder_holds = [&] {
    util::Json out;
    auto saved = audio::recording::transcripts_json::read(folder_);
    out["transcript"] = util::Json::array();
    if (saved) {
      for (const auto& segment : *saved) out["transcript"].push_back(segment.text);
    }
    std::ifstream txt(folder_ / "transcripts.txt");
    std::string head;
    std::getline(txt, head);
    out["txt_head"] = head;
    out["metadata"] = util::Json::parse(std::ifstream(folder_ / "metadata.json"), nullptr, false);
    // The mark is any non-null value in this column; it tells that the folder lags behind the
    // rows.
    out["mark"] = text("SELECT folder_copy_stale FROM meetings WHERE id = 'm1'").has_value();
    return out;
  };
  // On an error the message takes the place of the object, so the parent's comparison fails and
  // shows the cause.
  auto rename = [&](std::string_view title) {
    auto renamed = audio::common::rename_meeting(pool_, root_, "m1", title);
    if (!renamed) return util::Json(renamed.error());
    return util::Json{{"renamed", renamed->renamed},
                      {"words", renamed->folder_copy_unwritten ? util::Json(*renamed->folder_copy_unwritten) : util::Json()}};
  };
  auto run = [&] {
    auto result = retranscribe();
    if (!result) return util::Json(result.error());
    const auto payload = complete_payload(*result, "scope-1");
    // The event payload leaves the key out when the folder was written, and the empty string
    // stands for that in the report.
    return util::Json{{"segments", result->segments_count},
                      {"payload_words", payload.value("folder_copy_unwritten", std::string())}};
  };

  util::Json report;
  fs::path filler = audio::testing::fill_volume(root_);
  // Elements of a braced list are evaluated from left to right, so this line is a sequence of
  // steps: retranscribe, rename, then read the rows, title and folder. Reordering the entries
  // would change what is tested.
  report["full"] = {{"retranscription", run()}, {"rename", rename("Budget")}, {"rows", texts()},
                    {"title", text("SELECT title FROM meetings WHERE id = 'm1'").value_or("")}, {"folder", folder_holds()}};
  // Deleting the filler is what gives the volume its room back.
  fs::remove(filler);
  audio::common::rewrite_stale_folder_copies(pool_, root_);
  report["launch"] = folder_holds();

  filler = audio::testing::fill_volume(root_);
  report["full_again"] = {{"rename", rename("Planning")}, {"folder", folder_holds()}};
  fs::remove(filler);
  // The counter runs on, so this run's texts are "new words 3" and "new words 4".
  report["room_again"] = {{"retranscription", run()}, {"rows", texts()}, {"folder", folder_holds()}};
  // Compact form keeps the report on a single line of output, which the parent can pick out from
  // the test framework's own lines.
  std::cout << "REPORT " << util::to_compact(report) << std::endl;
}

TEST(RetranscriptionFullDisk, TheRowsAreSavedTheFolderCopyIsSaidAndWrittenOnceThereIsRoom) {
  std::string skipped;
  // The child is started by its full test name, so renaming it means changing this string too.
  auto ran = audio::testing::run_on_small_disk("RetranscriptionRunTest.FullDiskChild", "4m", skipped);
  // A machine that cannot provide the small volume skips the test, and `skipped` carries the
  // reason.
  if (!ran) GTEST_SKIP() << skipped;
  const util::Json& report = *ran;
  SCOPED_TRACE(report.dump(2));
  const std::string words = "Saved; the meeting folder's copy could not be written: the disk is full";

  // On the full disk both succeed in the rows and say that the folder's copy is not written.
  const auto& full = report["full"];
  EXPECT_EQ(full["retranscription"], util::Json::parse(R"({"segments": 2, "payload_words": ")" + words + R"("})"));
  EXPECT_EQ(full["rename"], util::Json::parse(R"({"renamed": true, "words": ")" + words + R"("})"));
  EXPECT_EQ(full["rows"], util::Json::parse(R"(["new words 1", "new words 2"])"));
  EXPECT_EQ(full["title"], "Budget");
  // The rows already hold the new words while the folder still has the old ones: a failed folder
  // write must leave the earlier files whole, neither emptied nor cut short.
  EXPECT_EQ(full["folder"]["transcript"], util::Json::parse(R"(["old words"])"));
  EXPECT_EQ(full["folder"]["txt_head"], "Transcript: Weekly");
  EXPECT_EQ(full["folder"]["metadata"]["meeting_name"], "Weekly");
  EXPECT_FALSE(full["folder"]["metadata"].contains("retranscribed_with_provider"));
  EXPECT_EQ(full["folder"]["mark"], true);

  // The launch's pass writes the folder from the rows: the new transcript and title, the retranscription's keys.
  const auto& launch = report["launch"];
  EXPECT_EQ(launch["transcript"], util::Json::parse(R"(["new words 1", "new words 2"])"));
  EXPECT_EQ(launch["txt_head"], "Transcript: Budget");
  EXPECT_EQ(launch["metadata"]["meeting_name"], "Budget");
  // The run that used this provider could not write its metadata, so the key arriving now shows
  // that the later pass can still supply it.
  EXPECT_EQ(launch["metadata"]["retranscribed_with_provider"], "openai-compatible");
  EXPECT_EQ(launch["metadata"]["status"], "completed");
  EXPECT_FALSE(launch["metadata"].contains("transcript_gaps"));
  EXPECT_EQ(launch["mark"], false);

  // A rename on the full disk again, then a retranscription with room: its own write takes the title along.
  EXPECT_EQ(report["full_again"]["rename"], util::Json::parse(R"({"renamed": true, "words": ")" + words + R"("})"));
  // The launch's pass wrote "Budget"; the rename to "Planning" has reached the database but not
  // the folder.
  EXPECT_EQ(report["full_again"]["folder"]["metadata"]["meeting_name"], "Budget");
  EXPECT_EQ(report["full_again"]["folder"]["mark"], true);
  const auto& room = report["room_again"];
  EXPECT_EQ(room["retranscription"], util::Json::parse(R"({"segments": 2, "payload_words": ""})"));
  // Compared with the reported rows instead of fixed words, as what counts is that folder and
  // database agree.
  EXPECT_EQ(room["folder"]["transcript"], room["rows"]);
  EXPECT_EQ(room["folder"]["txt_head"], "Transcript: Planning");
  EXPECT_EQ(room["folder"]["metadata"]["meeting_name"], "Planning");
  // A successful write by the run itself clears the mark, so no later pass has to write this
  // folder again.
  EXPECT_EQ(room["folder"]["mark"], false);
}

// Why a folder write failed, as the person reads it.
TEST(RetranscriptionFullDisk, TheCauseIsSaidInWords) {
  // The path and the system's wording are left out, and the cause is put in plain words.
  EXPECT_EQ(audio::common::folder_copy_unwritten("write /r/m/metadata.json: No space left on device (os error 28)"),
            "Saved; the meeting folder's copy could not be written: the disk is full");
  EXPECT_EQ(audio::common::folder_write_cause("Permission denied (os error 13)"), "permission denied");
  EXPECT_EQ(audio::common::folder_write_cause("Read-only file system (os error 30)"), "read-only file system");
  // A cause that is not one of the known disk errors falls back to a general phrase instead of
  // showing the raw text.
  EXPECT_EQ(audio::common::folder_write_cause("parse /r/m/metadata.json: unexpected end of input"),
            "its files could not be read or written");
}

// The stored choice counts only for the engine it names; the other engine gets its default model.
// So "medium" stored for Whisper leaves Parakeet on its default, and "tdt" stored for Parakeet
// puts Whisper back on "small".
TEST(RetranscriptionEngines, TheConfiguredLocalModelFollowsTheStoredProvider) {
  ScriptedSources sources;
  EXPECT_EQ(import::configured_local_model(sources, "whisper"), util::Result<std::string>("small"));
  EXPECT_EQ(import::configured_local_model(sources, "parakeet"),
            util::Result<std::string>("parakeet-tdt-0.6b-v3-int8"));
  // The stored provider is spelled "localWhisper", while the lookup asks for "whisper"; the two
  // spellings have to be matched for the model to be found.
  sources.stored = import::StoredTranscriptChoice{"localWhisper", "medium"};
  EXPECT_EQ(import::configured_local_model(sources, "whisper"), util::Result<std::string>("medium"));
  EXPECT_EQ(import::configured_local_model(sources, "parakeet"),
            util::Result<std::string>("parakeet-tdt-0.6b-v3-int8"));
  sources.stored = import::StoredTranscriptChoice{"parakeet", "tdt"};
  EXPECT_EQ(import::configured_local_model(sources, "whisper"), util::Result<std::string>("small"));
  EXPECT_EQ(import::configured_local_model(sources, "parakeet"), util::Result<std::string>("tdt"));
  // A provider without a local engine is an error, not a default, even though a choice is stored.
  EXPECT_EQ(import::configured_local_model(sources, "groq").error(), "Unknown provider type: groq");
}

}  // namespace
}  // namespace corvane::retranscription
