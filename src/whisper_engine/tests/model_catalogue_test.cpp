/*
 * Checks the list of speech models, the statuses discovery gives them from the files in a models
 * folder, and how the engine picks that folder and reads custom words. The discovery tests share a
 * fixture that points an engine at a temporary folder: a test writes model files there, runs
 * discovery on the runtime and compares the returned statuses. Sparse files stand in for large
 * models, so the size and first bytes count, not real weights. Status changes made between two
 * discoveries live in the engine, which is why some tests discover twice.
 */
#include "whisper_engine/model_catalogue.h"

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/tests/engine_test_support.h"
#include "whisper_engine/whisper_engine.h"

namespace corvane::whisper_engine {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::write_sparse;
using util::testing::LogCapture;
using util::testing::TempDir;

TEST(ModelCatalogue, EntriesAndStatusesAsJson) {
  // The comparison is on compact text, so key order counts as well as values. A status with data
  // becomes an object keyed by its name, one without data a bare string.
  ModelInfo info{"tiny", "/m/ggml-tiny.bin", 74, "Decent", "Very Fast", model_status::Downloading{55},
                 "Fastest processing, good for real-time use", false, std::nullopt};
  EXPECT_EQ(util::to_compact(to_json(info)),
            R"({"name":"tiny","path":"/m/ggml-tiny.bin","size_mb":74,"accuracy":"Decent","speed":"Very Fast",)"
            R"("status":{"Downloading":{"progress":55}},"description":"Fastest processing, good for real-time use",)"
            R"("is_custom":false,"source_url":null})");
  EXPECT_EQ(util::to_compact(to_json(ModelStatus(model_status::Available{}))), R"("Available")");
  EXPECT_EQ(util::to_compact(to_json(ModelStatus(model_status::Missing{}))), R"("Missing")");
  EXPECT_EQ(util::to_compact(to_json(ModelStatus(model_status::Error{"disk"}))), R"({"Error":"disk"})");
  EXPECT_EQ(util::to_compact(to_json(ModelStatus(model_status::Corrupted{5, 6}))),
            R"({"Corrupted":{"file_size":5,"expected_min_size":6}})");
}

TEST(ModelCatalogue, TwelveModelsWithTheirMinimumSizes) {
  // In MiB and in the order of built_in_models(). The first entry gives 66 * 1048576 = 69206016
  // bytes, the exact limit the discovery test uses for tiny.
  const std::uint64_t minimum_mib[] = {66, 127, 419, 1316, 1394, 2655, 27, 51, 162, 462, 492, 927};
  const auto models = built_in_models();
  // Has to stop the test on a mismatch, because the loop indexes minimum_mib with the same i.
  ASSERT_EQ(models.size(), 12u);
  for (std::size_t i = 0; i < models.size(); ++i) {
    EXPECT_EQ(minimum_file_size(models[i]), minimum_mib[i] * MIB) << models[i].name;
  }
  EXPECT_EQ(models.front().name, "tiny");
  EXPECT_EQ(models.back().name, "large-v3-q5_0");
  EXPECT_EQ(model_file_name("large-v3-turbo-q5_0"), "ggml-large-v3-turbo-q5_0.bin");
}

TEST(ModelCatalogue, HeaderCheck) {
  TempDir tmp("cz-whisper-header");
  // Four bytes decide: a file that holds nothing but "ggml" passes, and what follows the fourth
  // byte does not matter.
  const std::pair<std::string, bool> heads[] = {{"lmgg....", true}, {"ggml", true}, {"fmgg", true}, {"ggmf", true},
                                                {"GGUFxxxx", false}};
  for (const auto& [head, ok] : heads) {
    util::testing::write_file(tmp.path() / "m.bin", head);
    EXPECT_EQ(validate_model_file_header(tmp.path() / "m.bin").has_value(), ok) << head;
  }
  util::testing::write_file(tmp.path() / "g.bin", "GGUF");
  EXPECT_EQ(validate_model_file_header(tmp.path() / "g.bin").error(),
            "Invalid model file: missing GGML magic number. Found: \"GGUF\". Note: GGUF format is not supported "
            "by whisper.cpp.");
  // Three bytes cannot fill the magic number, so this ends as a read error and not as a wrong
  // magic number.
  util::testing::write_file(tmp.path() / "short.bin", "lmg");
  EXPECT_TRUE(validate_model_file_header(tmp.path() / "short.bin").error().starts_with(
      "Failed to read model file header: "));
  EXPECT_TRUE(validate_model_file_header(tmp.path() / "none.bin").error().starts_with("Failed to open model file: "));
}

class Discovery : public ::testing::Test {
 protected:
  Discovery() : tmp_("cz-whisper-discovery") {
    engine_ = *WhisperEngine::new_with_models_dir(runtime_, tmp_.path());
  }
  fs::path file(const std::string& name) { return tmp_.path() / model_file_name(name); }
  // Returns a value, so it cannot use a fatal assertion. A missing name is recorded as a failure
  // and answered with an Error status, which lets the caller's comparison go on.
  ModelStatus status_of(const std::vector<ModelInfo>& models, const std::string& name) {
    for (const auto& m : models) {
      if (m.name == name) return m.status;
    }
    ADD_FAILURE() << name << " not listed";
    return model_status::Error{"not listed"};
  }

  // Declared first, so it exists before the constructor hands it to the engine and is destroyed
  // after the engine.
  shell::Runtime runtime_{2, 2};
  TempDir tmp_;
  std::shared_ptr<WhisperEngine> engine_;
};

TEST_F(Discovery, EmptyFolderListsTwelveMissingModels) {
  const auto models = run(runtime_, engine_->discover_models());
  ASSERT_EQ(models.size(), 12u);
  for (std::size_t i = 0; i < models.size(); ++i) {
    EXPECT_EQ(models[i].name, built_in_models()[i].name);
    EXPECT_EQ(models[i].status, ModelStatus(model_status::Missing{}));
    // A missing model still carries the path where its file is expected.
    EXPECT_EQ(models[i].path, file(models[i].name));
  }
}

TEST_F(Discovery, SizeRuleAndHeaderDecideTheStatus) {
  // Exactly the 66 MiB minimum, which is enough.
  write_sparse(file("tiny"), 69206016, "lmgg");
  // Large enough for base, but with a refused header, so the status is Corrupted although the size
  // is above the minimum of 127 MiB = 133169152 bytes.
  write_sparse(file("base"), 147442397, "GGUF");
  // One byte short of 1 MiB: so small a file counts as Missing, while the 3 MiB file below counts
  // as Corrupted.
  write_sparse(file("small-q5_1"), 1048575, "lmgg");
  write_sparse(file("tiny-q5_1"), 3 * MIB, "lmgg");
  // The list still has twelve entries with this file present, so a stray name in the folder adds
  // none.
  write_sparse(tmp_.path() / "ggml-large-v2.bin", 3 * MIB, "lmgg");
  LogCapture logs;
  auto models = run(runtime_, engine_->discover_models());
  ASSERT_EQ(models.size(), 12u);
  EXPECT_EQ(status_of(models, "tiny"), ModelStatus(model_status::Available{}));
  EXPECT_EQ(status_of(models, "base"), ModelStatus(model_status::Corrupted{147442397, 133169152}));
  EXPECT_EQ(status_of(models, "small-q5_1"), ModelStatus(model_status::Missing{}));
  EXPECT_EQ(status_of(models, "tiny-q5_1"), ModelStatus(model_status::Corrupted{3 * MIB, 27 * MIB}));
  EXPECT_EQ(logs.count_containing("Model file base has correct size but appears corrupted (failed validation)"), 1u);
  // The message speaks of about 31 MB while the status carries the 27 MiB minimum; the two figures
  // are different values.
  EXPECT_EQ(logs.count_containing("Model file tiny-q5_1 exists but is corrupted (3 MB, expected ~31 MB)"), 1u);

  // One byte under the minimum with a good header turns Available into Corrupted, which also shows
  // that a repeated discovery looks at the disk again.
  write_sparse(file("tiny"), 69206015, "lmgg");
  models = run(runtime_, engine_->discover_models());
  EXPECT_EQ(status_of(models, "tiny"), ModelStatus(model_status::Corrupted{69206015, 69206016}));
}

TEST_F(Discovery, PartialFileOfARunningDownloadKeepsItsProgress) {
  write_sparse(file("large-v3"), 1000 * MIB, "lmgg");
  // Far below tiny's 66 MiB minimum, so the size rule alone would not leave it as Downloading.
  write_sparse(file("tiny"), 1048576, "lmgg");
  // The first discovery comes before the status changes, which then find both models known; a name
  // outside the list is answered with false.
  run(runtime_, engine_->discover_models());
  EXPECT_TRUE(run(runtime_, engine_->set_model_status("large-v3", model_status::Downloading{34}, std::nullopt)));
  EXPECT_TRUE(run(runtime_, engine_->set_model_status("tiny", model_status::Downloading{3}, std::nullopt)));
  EXPECT_FALSE(run(runtime_, engine_->set_model_status("nope", model_status::Missing{}, std::nullopt)));
  const auto models = run(runtime_, engine_->discover_models());
  EXPECT_EQ(status_of(models, "large-v3"), ModelStatus(model_status::Downloading{34}));
  EXPECT_EQ(status_of(models, "tiny"), ModelStatus(model_status::Downloading{3}));
  const auto map = run(runtime_, engine_->available_models());
  EXPECT_EQ(map.at("large-v3").status, ModelStatus(model_status::Downloading{34}));
}

TEST_F(Discovery, CustomModelsFollowTheBuiltInOnes) {
  const fs::path custom = tmp_.path() / "custom";
  fs::create_directories(custom);
  // The 7 extra bytes are dropped when the size is given in MB, hence size_mb 5.
  write_sparse(custom / "good-model.bin", 5 * MIB + 7, "lmgg....");
  util::testing::write_file(custom / "good-model.bin.meta", "https://huggingface.co/o/r/resolve/main/good-model.bin");
  // Eight bytes with a refused header. A custom model has no minimum size, so Corrupted reports 8
  // and 0.
  util::testing::write_file(custom / "broken.bin", "GGUF....");
  const auto models = run(runtime_, engine_->discover_models());
  // Twelve built-in models plus two custom ones; the .meta file supplies source_url and is not
  // listed itself. The broken model comes first although it was written last.
  ASSERT_EQ(models.size(), 14u);
  const ModelInfo& broken = models[12];
  EXPECT_EQ(broken.name, "custom:broken.bin");
  EXPECT_EQ(broken.status, ModelStatus(model_status::Corrupted{8, 0}));
  EXPECT_EQ(broken.accuracy, "Unknown");
  EXPECT_EQ(broken.speed, "Unknown");
  EXPECT_TRUE(broken.is_custom);
  const ModelInfo& good = models[13];
  EXPECT_EQ(good.name, "custom:good-model.bin");
  EXPECT_EQ(good.path, custom / "good-model.bin");
  EXPECT_EQ(good.size_mb, 5u);
  EXPECT_EQ(good.status, ModelStatus(model_status::Available{}));
  // The name shown is made from the file name: good-model becomes Good Model.
  EXPECT_EQ(good.description, "Custom model: Good Model");
  EXPECT_EQ(good.source_url, "https://huggingface.co/o/r/resolve/main/good-model.bin");
}

TEST(WhisperEngineCreation, FallbackFolderUnderTheUserConfiguration) {
  shell::Runtime runtime{1, 1};
  TempDir tmp("cz-whisper-fallback", TempDir::Home::Isolate);
  LogCapture logs;
  auto engine = WhisperEngine::new_with_models_dir(runtime, std::nullopt);
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->models_dir(), tmp.config_home() / "Corvane" / "models");
  EXPECT_EQ(logs.count_containing("WhisperEngine: No models directory provided, using fallback path"), 1u);
  // Creating the engine works out the path but does not create the folder.
  EXPECT_FALSE(fs::exists((*engine)->models_dir()));

  util::testing::ScopedEnv env;
  // With neither variable set there is nothing to derive a configuration folder from, so creation
  // fails. env is declared after tmp and therefore destroyed before it.
  env.unset("XDG_CONFIG_HOME").unset("HOME");
  EXPECT_EQ(WhisperEngine::new_with_models_dir(runtime, std::nullopt).error(), "Could not find system data directory");
}

TEST(WhisperEngineCustomWords, ReadAfreshWithDefaultsForEveryProblem) {
  TempDir tmp("cz-whisper-words");
  const fs::path path = tmp.path() / "custom_words.json";
  // The path is set through a free function and not on the engine, so it has to be reset at the
  // end or it would reach later tests.
  commands::set_custom_words_config_path(path);
  shell::Runtime runtime{1, 1};
  auto engine = *WhisperEngine::new_with_models_dir(runtime, tmp.path());
  LogCapture logs;
  const config::custom_words::CustomWordsConfigData defaults;
  EXPECT_EQ(engine->load_custom_words_config(), defaults);
  // A file that does not exist is an ordinary case and logs nothing.
  EXPECT_EQ(logs.lines().size(), 0u);
  // Valid JSON of the wrong shape also gives the defaults. The single parse message counted below
  // covers both this text and the malformed one.
  util::testing::write_file(path, "[]");
  EXPECT_EQ(engine->load_custom_words_config(), defaults);
  util::testing::write_file(path, "{not json");
  EXPECT_EQ(engine->load_custom_words_config(), defaults);
  EXPECT_EQ(logs.count_containing("Failed to parse custom words config: "), 1u);
  // Reading is lenient field by field: the integer 1 is taken as 1.0, the entry whose word is a
  // number is dropped, and a threshold that is text is left unset while its word stays.
  util::testing::write_file(path, R"({"enabled":false,"matching_threshold":1,"words":[{"word":3},)"
                                  R"({"word":"Vellaros","category":"name","threshold":0.5},{"word":"x","threshold":"hi"}]})");
  const auto read = engine->load_custom_words_config();
  EXPECT_FALSE(read.enabled);
  EXPECT_EQ(read.matching_threshold, 1.0f);
  ASSERT_EQ(read.words.size(), 2u);
  EXPECT_EQ(read.words[0], (config::custom_words::CustomWordData{"Vellaros", "name", 0.5f}));
  EXPECT_EQ(read.words[1], (config::custom_words::CustomWordData{"x", std::nullopt, std::nullopt}));
  // The file is still there, but without a path the same engine goes back to the defaults, so the
  // path is looked up on each load.
  commands::set_custom_words_config_path(std::nullopt);
  EXPECT_EQ(engine->load_custom_words_config(), defaults);
}

}  // namespace
}  // namespace corvane::whisper_engine
