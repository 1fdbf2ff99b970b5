/*
 * Checks the engine that surrounds the model: which folders it lists and with what status, and how
 * it loads, swaps and unloads a single model. A scan with discover_models writes the statuses,
 * load_model decides by them, and transcribe_audio uses whatever is loaded then. The engine's
 * calls are coroutines, which the fixtures run to completion on their own runtime. Scans of
 * realistic sizes use files made by sparse(), while loading uses tiny working models whose text
 * reveals which one answered.
 */
#include "parakeet_engine/parakeet_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "parakeet_engine/commands.h"
#include "parakeet_engine/tests/engine_fixture.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::parakeet_engine {

// Reaches the engine's catalogue and name lock, which only downloads (not built here) and the lock's own
// writers touch.
struct ParakeetEngineTestAccess {
  // at() throws for a name the catalogue lacks, so a misspelt name fails the test instead of
  // adding an entry. The next scan may replace a status set this way.
  static void set_status(ParakeetEngine& engine, const std::string& name, ModelStatus status) {
    engine.available_models_.at(name).status = std::move(status);
  }
  static shell::AsyncRwLock& name_lock(ParakeetEngine& engine) { return engine.name_lock_; }
};

namespace {
namespace fs = std::filesystem;
using testing::run;
using testing::sparse;
using testing::V2_INT8;
using testing::V3_FP32;
using testing::V3_INT8;
using util::testing::LogCapture;

// Throws on failure, because the fixtures call it in a member initialiser, where no ASSERT can be
// used.
std::shared_ptr<ParakeetEngine> make_engine(const fs::path& models, Catalogue catalogue = Catalogue::built_in()) {
  auto engine = ParakeetEngine::new_with_models_dir(models, std::move(catalogue));
  if (!engine) throw std::runtime_error(engine.error());
  return *engine;
}

// A complete v3 Int8 folder at the real minimum sizes, with the encoder at `encoder_size`.
void real_int8_folder(const fs::path& folder, std::uintmax_t encoder_size = 580'000'000) {
  // Together 588,105,000 bytes with the default encoder. A smaller `encoder_size` makes a folder
  // whose files are all there but one of them too short.
  sparse(folder / "encoder-model.int8.onnx", encoder_size);
  sparse(folder / "decoder_joint-model.int8.onnx", 8'000'000);
  sparse(folder / "nemo128.onnx", 100'000);
  sparse(folder / "vocab.txt", 5'000);
}

// The member order matters: the engine is built from `tmp` and is destroyed before the runtime and
// the folder, so it never outlives the directory it works in.
struct Discovery : ::testing::Test {
  util::testing::TempDir tmp{"cz-parakeet-scan"};
  shell::Runtime runtime{2, 2};
  std::shared_ptr<ParakeetEngine> engine = make_engine(tmp.path() / "models");
  fs::path folder(const char* name) { return engine->models_dir() / name; }
  std::vector<ModelInfo> discover() { return run(runtime, engine->discover_models()); }
};

// The engine adds "parakeet" to the folder it is given and creates it, open to its owner alone
// (0700). With nothing in it, a scan still returns the whole catalogue in the catalogue's order,
// which other tests rely on when they index the result.
TEST_F(Discovery, EmptyFolderListsTheCatalogueAsMissing) {
  EXPECT_EQ(engine->models_dir(), tmp.path() / "models" / "parakeet");
  struct stat st {};
  ASSERT_EQ(::stat(engine->models_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto models = discover();
  ASSERT_EQ(models.size(), 3u);
  const std::vector<std::string> names{V3_INT8, V2_INT8, V3_FP32};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(models[i].name, names[i]);
    EXPECT_EQ(models[i].path, engine->models_dir() / names[i]);
    EXPECT_EQ(models[i].status, ModelStatus(status::Missing{}));
  }
}

// Tells two kinds of bad folder apart: with all files there but one too short it is Corrupted,
// with a file absent it is Missing. The scans are repeated after changes on disk to show that
// statuses are worked out anew.
TEST_F(Discovery, StatusesFollowTheFilesOnDisk) {
  LogCapture logs;
  real_int8_folder(folder(V3_INT8), 500'000'000);
  real_int8_folder(folder(V2_INT8));
  auto models = discover();
  // The first number is what the four files add up to, 508,105,000. The second is a figure for the
  // whole model, not the sum of the per-file minimums (588,105,000). A named variable is used
  // because EXPECT_EQ would split at a comma inside braces.
  const ModelStatus corrupted = status::Corrupted{500'000'000 + 8'000'000 + 100'000 + 5'000, 702'545'920};
  EXPECT_EQ(models[0].status, corrupted);
  EXPECT_EQ(logs.count_containing("Model directory parakeet-tdt-0.6b-v3-int8 appears corrupted"), 1u);
  EXPECT_EQ(logs.count_containing("is incomplete"), 0u);  // the check's own text is dropped
  EXPECT_EQ(models[1].status, ModelStatus(status::Available{}));

  // Taking one file from a folder that was Available makes it Missing, not Corrupted.
  fs::remove(folder(V2_INT8) / "vocab.txt");
  // Everything FP32 needs except encoder-model.onnx.data, which holds the bulk of the bytes.
  sparse(folder(V3_FP32) / "encoder-model.onnx", 37'000'000);
  sparse(folder(V3_FP32) / "decoder_joint-model.onnx", 65'000'000);
  sparse(folder(V3_FP32) / "nemo128.onnx", 100'000);
  sparse(folder(V3_FP32) / "vocab.txt", 5'000);
  models = discover();
  EXPECT_EQ(models[1].status, ModelStatus(status::Missing{}));
  EXPECT_EQ(models[2].status, ModelStatus(status::Missing{}));
  // encoder-model.onnx is there, but without its .data file it does not count as an encoder, hence
  // this message.
  EXPECT_EQ(engine->validate_model_directory(folder(V3_FP32)).error(), "No ONNX model files found");

  // The size is above 2,147,483,647, so it would overflow a signed 32-bit integer on the way.
  sparse(folder(V3_FP32) / "encoder-model.onnx.data", 2'200'000'000);
  EXPECT_EQ(discover()[2].status, ModelStatus(status::Available{}));
}

// The rows fix the order of the checks: vocabulary, encoder, preprocessor, decoder, and sizes
// last. A folder with several faults reports the earliest one; the row with vocabulary and encoder
// lacks the decoder too, yet names the preprocessor.
TEST_F(Discovery, TheFolderCheckReportsTheFirstProblem) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::uintmax_t>> files;
    std::string error;  // empty: passes
  };
  // The short vocabulary has 4999 bytes against a minimum of 5000, one byte below the limit; the
  // complete row has exactly 5000 and passes, so the limit itself is allowed.
  const std::vector<Case> cases{
      {"nothing", {}, "vocab.txt not found"},
      {"vocabulary only", {{"vocab.txt", 5'000}}, "No ONNX model files found"},
      {"no preprocessor", {{"vocab.txt", 5'000}, {"encoder-model.int8.onnx", 580'000'000}},
       "Preprocessor (nemo128.onnx) not found"},
      {"no int8 decoder",
       {{"vocab.txt", 5'000}, {"encoder-model.int8.onnx", 580'000'000}, {"nemo128.onnx", 100'000}},
       "decoder_joint-model.int8.onnx not found"},
      {"short vocabulary",
       {{"vocab.txt", 4'999},
        {"encoder-model.int8.onnx", 580'000'000},
        {"decoder_joint-model.int8.onnx", 8'000'000},
        {"nemo128.onnx", 100'000}},
       "vocab.txt is incomplete: 4999 bytes (expected at least 5000 bytes)"},
      // With the int8 encoder present the int8 list decides, even beside complete FP32 files.
      {"both kinds",
       {{"vocab.txt", 5'000},
        {"encoder-model.int8.onnx", 1'000},
        {"encoder-model.onnx", 37'000'000},
        {"encoder-model.onnx.data", 2'200'000'000},
        {"decoder_joint-model.onnx", 65'000'000},
        {"nemo128.onnx", 100'000}},
       "encoder-model.int8.onnx is incomplete: 1000 bytes (expected at least 580000000 bytes)"},
      {"complete fp32",
       {{"vocab.txt", 5'000},
        {"encoder-model.onnx", 37'000'000},
        {"encoder-model.onnx.data", 2'200'000'000},
        {"decoder_joint-model.onnx", 65'000'000},
        {"nemo128.onnx", 100'000}},
       ""},
  };
  for (const auto& c : cases) {
    // A folder per case, named after it, so files from one row cannot complete another.
    const fs::path dir = tmp.path() / "check" / c.what;
    // Needed for the first row, which writes no file and would otherwise test a folder that does
    // not exist.
    fs::create_directories(dir);
    for (const auto& [name, size] : c.files) sparse(dir / name, size);
    const auto checked = engine->validate_model_directory(dir);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error(), c.error) << c.what;
    }
  }
}

TEST(ModelRecords, JsonAndTextForms) {
  // A built-in row supplies the fields, so a changed size or description in the catalogue fails
  // the comparison below.
  const auto& row = Catalogue::built_in().rows[1];
  ModelInfo info{row.name, "/m/parakeet/parakeet-tdt-0.6b-v2-int8", row.size_mb, row.quantization, row.speed,
                 status::Missing{}, row.description};
  // Compared as one string, so the order of the keys is part of the check: a plain nlohmann::json
  // would sort them and put "description" first.
  const std::string expected =
      R"({"name":"parakeet-tdt-0.6b-v2-int8","path":"/m/parakeet/parakeet-tdt-0.6b-v2-int8","size_mb":661,)"
      R"x("quantization":"Int8","speed":"Fast (v2)","status":"Missing","description":"Previous version with )x"
      R"(int8 quantization, good balance of speed and accuracy"})";
  EXPECT_EQ(to_json(info).dump(), expected);
  // A status without data is a bare string; one with data is an object whose single key is the
  // status name.
  info.status = status::Downloading{42};
  EXPECT_EQ(to_json(info)["status"].dump(), R"({"Downloading":{"progress":42}})");
  // Kept in a variable because the comma inside the braces would be read as a separator of macro
  // arguments.
  const ModelStatus corrupted = status::Corrupted{5, 6};
  EXPECT_EQ(to_json(corrupted).dump(),
            R"({"Corrupted":{"file_size":5,"expected_min_size":6}})");
  EXPECT_EQ(to_json(ModelStatus(status::Error{"x"})).dump(), R"({"Error":"x"})");
  EXPECT_EQ(to_json(ModelStatus(status::Available{})).dump(), R"("Available")");
  EXPECT_EQ(quantization_name(QuantizationType::FP32), "FP32");

  // The text form is separate from the JSON form: it writes field names inside braces and puts an
  // error's message in quotes.
  EXPECT_EQ(status_text(status::Downloading{40}), "Downloading { progress: 40 }");
  EXPECT_EQ(status_text(status::Error{"x"}), "Error(\"x\")");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(status_text((status::Corrupted{1, 2})),
            "Corrupted { file_size: 1, expected_min_size: 2 }");
  EXPECT_EQ(status_text(status::Missing{}), "Missing");
}

// Without a folder argument the engine takes one under the user's configuration directory, and
// fails when no such directory can be determined. The home is isolated so that the test creates
// nothing in the real one.
TEST(EngineFolder, FallbackAndItsFailure) {
  util::testing::TempDir tmp("cz-parakeet-home", util::testing::TempDir::Home::Isolate);
  auto engine = ParakeetEngine::new_with_models_dir(std::nullopt);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ((*engine)->models_dir(), tmp.config_home() / "Corvane" / "models" / "parakeet");
  EXPECT_TRUE(fs::is_directory((*engine)->models_dir()));

  util::testing::ScopedEnv env;
  // Both have to go, since HOME can still lead to a configuration directory when XDG_CONFIG_HOME
  // is not set.
  env.unset("XDG_CONFIG_HOME").unset("HOME");
  auto none = ParakeetEngine::new_with_models_dir(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not find system data directory");

  // Something that is not a folder where the engine folder should be.
  util::testing::write_file(tmp.path() / "file", "");
  // The path is a regular file, so "parakeet" cannot be created below it and construction reports
  // an error.
  EXPECT_FALSE(ParakeetEngine::new_with_models_dir(tmp.path() / "file"));
}

// Two tiny models: the same audio reads "alpha" under v3-int8 and "beta" under v2-int8.
struct Loading : ::testing::Test {
  util::testing::TempDir tmp{"cz-parakeet-load"};
  shell::Runtime runtime{3, 3};
  // A catalogue made for tiny models.
  std::shared_ptr<ParakeetEngine> engine = make_engine(tmp.path(), testing::tiny_catalogue());
  // Declared last, so it starts after the engine is built and collects through SetUp and the whole
  // test. Counts therefore grow over a test; they are not per call.
  LogCapture logs;

  // Installs first and scans second: load_model goes by the status in the catalogue, which the
  // scan sets from the files.
  void SetUp() override {
    testing::install_model(engine->models_dir() / V3_INT8, QuantizationType::Int8, "alpha");
    testing::install_model(engine->models_dir() / V2_INT8, QuantizationType::Int8, "beta");
    run(runtime, engine->discover_models());
  }
  // Clears the paths that a test may have set through commands::set_paths_for_tests, so they do
  // not reach the next test.
  void TearDown() override { commands::reset_for_tests(); }

  util::Status load(const std::string& name) { return run(runtime, engine->load_model(name)); }
  std::optional<std::string> current() { return run(runtime, engine->get_current_model()); }
  bool loaded() { return run(runtime, engine->is_model_loaded()); }
  // The audio is the same in each call, so the text alone tells which model transcribed it.
  util::Result<Transcription> transcribe() {
    return run(runtime, engine->transcribe_audio(testing::word_audio(), std::nullopt));
  }
};

// Follows one slot through load, repeated load, switch and unload. The name and the model have to
// change together, so the name is checked beside the text it should produce.
TEST_F(Loading, LoadsSwitchesAndKeepsTheLoadedModel) {
  ASSERT_TRUE(load(V3_INT8));
  EXPECT_EQ(logs.count_containing("Successfully loaded Parakeet model: parakeet-tdt-0.6b-v3-int8 (Int8 quantized)"),
            1u);
  auto text = transcribe();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->text, "alpha");
  ASSERT_EQ(text->words.size(), 1u);
  EXPECT_EQ(text->words[0].word, "alpha");
  // Confidence is optional and stays empty for these words rather than being set to a made-up
  // number.
  EXPECT_FALSE(text->words[0].confidence);

  ASSERT_TRUE(load(V3_INT8));
  EXPECT_EQ(logs.count_containing("Parakeet model parakeet-tdt-0.6b-v3-int8 is already loaded, skipping reload"), 1u);
  // The total is still one after two loads of the same name: the second returned success without
  // building a model again.
  EXPECT_EQ(logs.count_containing("Loading Parakeet model:"), 1u);  // nothing rebuilt

  ASSERT_TRUE(load(V2_INT8));
  EXPECT_EQ(logs.count_containing("Unloading current Parakeet model 'parakeet-tdt-0.6b-v3-int8' before loading "
                                  "'parakeet-tdt-0.6b-v2-int8'"),
            1u);
  EXPECT_EQ(current(), V2_INT8);
  EXPECT_EQ(transcribe().value().text, "beta");
  // The try_ forms do not wait and return an optional; here no lock is held, so they give the same
  // answers as the waiting ones.
  EXPECT_EQ(engine->try_get_current_model(), V2_INT8);
  EXPECT_EQ(engine->try_is_model_loaded(), true);

  EXPECT_TRUE(run(runtime, engine->unload_model()));
  EXPECT_FALSE(loaded());
  EXPECT_EQ(current(), std::nullopt);
  // The switch above may have logged an unload as well, so the count is kept as a baseline instead
  // of being assumed.
  const auto unload_lines = logs.count_containing("Parakeet model unloaded");
  // False means that there was nothing to unload; it is not an error.
  EXPECT_FALSE(run(runtime, engine->unload_model()));
  EXPECT_EQ(logs.count_containing("Parakeet model unloaded"), unload_lines);  // an empty slot logs nothing
}

// Samples are checked before inference: none at all, or one that is not finite, ends the call with
// an error that gives the index. The loaded model must be unaffected, as the last line confirms.
TEST_F(Loading, AudioThatNoModelMaySeeIsRefusedBeforeTheModel) {
  ASSERT_TRUE(load(V3_INT8));
  auto with_nan = testing::word_audio();
  with_nan[3] = std::numeric_limits<float>::quiet_NaN();
  // The first row passes an empty vector.
  const std::pair<std::vector<float>, std::string> cases[] = {
      {{}, "Parakeet transcription failed: No audio samples to transcribe"},
      {with_nan, "Parakeet transcription failed: Audio sample 3 is not a finite number"},
  };
  for (const auto& [samples, error] : cases) {
    auto refused = run(runtime, engine->transcribe_audio(samples, std::nullopt));
    ASSERT_FALSE(refused) << error;
    EXPECT_EQ(refused.error(), error);
  }
  EXPECT_EQ(transcribe().value().text, "alpha");
}

TEST_F(Loading, ABrokenModelOverALoadedOneLeavesTheSlotEmpty) {
  ASSERT_TRUE(load(V3_INT8));
  // Overwritten after SetUp's scan, so the catalogue still says Available and the load goes ahead.
  // The old model has been let go by the time the new file fails to parse, which is why neither is
  // left.
  util::testing::write_file(engine->models_dir() / V2_INT8 / "decoder_joint-model.int8.onnx", "not a model");
  const auto failed = load(V2_INT8);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to load Parakeet model parakeet-tdt-0.6b-v2-int8: ORT error");
  EXPECT_FALSE(loaded());
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(transcribe().error(), "No Parakeet model loaded. Please load a model first.");
}

// The counterpart of the broken model: a refusal based on status happens before the unload, so the
// model in use stays.
TEST_F(Loading, TheCatalogueStatusDecidesBeforeAnythingIsUnloaded) {
  ASSERT_TRUE(load(V3_INT8));
  struct Case {
    ModelStatus status;
    std::string error;
  };
  const std::vector<Case> cases{
      {status::Downloading{40}, "Parakeet model parakeet-tdt-0.6b-v2-int8 is currently downloading"},
      {status::Missing{}, "Parakeet model parakeet-tdt-0.6b-v2-int8 is not downloaded"},
      {status::Error{"disk"}, "Parakeet model parakeet-tdt-0.6b-v2-int8 has error: disk"},
      {status::Corrupted{1, 2}, "Parakeet model parakeet-tdt-0.6b-v2-int8 is corrupted and cannot be loaded"},
  };
  for (const auto& c : cases) {
    // Only the catalogue entry changes; the files of v2-int8 remain complete, so the refusal must
    // come from the status and not from the disk.
    ParakeetEngineTestAccess::set_status(*engine, V2_INT8, c.status);
    EXPECT_EQ(load(V2_INT8).error(), c.error);
    EXPECT_EQ(current(), V3_INT8);  // kept
  }
  // On disk, but never listed by a scan.
  testing::install_model(engine->models_dir() / "elsewhere", QuantizationType::Int8, "gamma");
  EXPECT_EQ(load("elsewhere").error(), "Model elsewhere not found");
  EXPECT_EQ(current(), V3_INT8);
}

// Two loads race for one slot. Which one finishes last is left open; what must hold is that the
// name and the model come from the same load, or v3's name could stand beside v2's text.
TEST_F(Loading, ConcurrentLoadsKeepTheNameWithItsModel) {
  // Repeated to vary the timing; from the second round on, a model is already loaded when the race
  // begins.
  for (int round = 0; round < 4; ++round) {
    auto first = boost::asio::co_spawn(runtime.executor(), engine->load_model(V3_INT8), boost::asio::use_future);
    auto second = boost::asio::co_spawn(runtime.executor(), engine->load_model(V2_INT8), boost::asio::use_future);
    // get() blocks until the load has finished, so both are done before the name is read.
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    const auto name = current();
    ASSERT_TRUE(name);
    EXPECT_EQ(transcribe().value().text, *name == V3_INT8 ? "alpha" : "beta") << "round " << round;
  }
}

// For a non-waiting read, no value can mean "locked just now" as well as "nothing loaded", so a
// caller must not take it as proof that the slot is empty.
TEST_F(Loading, NonWaitingReadsAnswerNoneWhileAWriterHoldsTheLock) {
  ASSERT_TRUE(load(V3_INT8));
  auto& lock = ParakeetEngineTestAccess::name_lock(*engine);
  {
    // The guard holds the lock until the block ends; the read after it sees the name again.
    auto writer = lock.try_write();
    ASSERT_TRUE(writer);
    EXPECT_EQ(engine->try_get_current_model(), std::nullopt);
  }
  EXPECT_EQ(engine->try_get_current_model(), V3_INT8);
}

TEST_F(Loading, CustomWordsAreReadOnlyWhenAModelTranscribes) {
  const fs::path words = tmp.path() / "custom_words.json";
  // Broken JSON on purpose: each attempt to read the file logs one parse failure, which makes the
  // reads countable.
  util::testing::write_file(words, "{not json");
  commands::set_paths_for_tests(std::nullopt, words);

  // Without a model the call fails before the file is touched, so the count stays at zero.
  EXPECT_EQ(transcribe().error(), "No Parakeet model loaded. Please load a model first.");
  EXPECT_EQ(logs.count_containing("Failed to parse custom words config"), 0u);

  ASSERT_TRUE(load(V3_INT8));
  // An unreadable word list does not fail the transcription; the text comes out as without it.
  EXPECT_EQ(transcribe().value().text, "alpha");
  EXPECT_EQ(transcribe().value().text, "alpha");
  EXPECT_EQ(logs.count_containing("Failed to parse custom words config"), 2u);  // one per call

  util::testing::write_file(words, R"({"enabled": false, "matching_threshold": 0.5, "words": [{"word": "Zed"}]})");
  // Calls the reader directly. The file is read again on each call, so the rewritten content takes
  // effect without a restart.
  const auto config = engine->load_custom_words_config();
  EXPECT_FALSE(config.enabled);
  // The words are loaded even though the list is disabled; `enabled` is carried along for the user
  // of the config to respect.
  EXPECT_EQ(config.words.size(), 1u);
  EXPECT_EQ(logs.count_containing("Loaded custom words config: 1 words, enabled: false"), 1u);

  fs::remove(words);
  EXPECT_EQ(engine->load_custom_words_config(), CustomWordsConfig{});  // defaults: enabled, no words, 0.2
}

}  // namespace
}  // namespace corvane::parakeet_engine
