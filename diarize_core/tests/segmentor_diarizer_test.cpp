/*
 * Builds SegmentorDiarizer engines from small models and generated archives, then checks the
 * sessions made, the settings carried over, the printed progress lines and the errors. The config
 * selects the mode: backbone model and FC weights together give shared-backbone, neither gives
 * per-signal, and one alone is refused. Most tests go through build(), which returns the engine or
 * its error with the printed lines, so the lines also show how far a failed construction got. The
 * fixture files are written once for the suite.
 */
#include "diarize_core/segmentor_diarizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture_support.h"
#include "model_support.h"
#include "audio/common/onnx_environment.h"
#include "util/testing/log_capture.h"

namespace corvane::diarize_core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SegmentorDiarizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new util::testing::TempDir("cz-diarizer");
    const std::string d = dir_->path().string();
    testing::run_make_npz({"pair", d + "/pair", "128", "128", "5"});
    testing::run_make_npz({"pair", d + "/small", "16", "8", "5"});
    // fc.npz is the valid archive: 4x5120 weights and 128 bias values, matching the 128 inputs of
    // the "pair" transform. The next three spoil the bias alone, by leaving it out, giving it a
    // matrix shape or making it too short.
    testing::run_make_npz({"fc", d + "/fc.npz", "4", "5120", "128"});
    testing::run_make_npz({"fc", d + "/fc_no_bias.npz", "4", "5120", "none"});
    testing::run_make_npz({"fc", d + "/fc_matrix_bias.npz", "4", "5120", "matrix"});
    testing::run_make_npz({"fc", d + "/fc_short_bias.npz", "4", "5120", "100"});
    util::testing::write_file(dir_->path() / "not_zip.npz", "no archive here");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::filesystem::path at(const std::string& name) { return dir_->path() / name; }
  static std::filesystem::path model(const std::string& name) { return testing::test_models() / name; }

  // Sets both paths, since either alone is refused. Passing another archive name changes nothing
  // but the FC weights, so a failure can be traced to them.
  static SegmentorConfig shared_config(const std::string& fc = "fc.npz") {
    SegmentorConfig config;
    config.backbone_model = model("backbone.onnx");
    config.fc_weights = at(fc);
    return config;
  }

  // Builds an engine on `cores` physical cores from the PLDA pair `pair` and answers it with the printed lines
  // (those of the PLDA cache left out).
  static std::pair<DiarizeResult<SegmentorDiarizer>, std::vector<std::string>> build(
      SegmentorConfig config, unsigned cores = 10, const std::string& pair = "pair",
      const std::filesystem::path& seg = model("seg.onnx")) {
    testing::PrintCapture capture;
    auto engine = SegmentorDiarizer::with_config(seg, model("embedding.onnx"), at(pair + "/f4/plda.npz"),
                                                 at(pair + "/f4/xvec_transform.npz"), std::move(config),
                                                 [cores] { return cores; });
    std::vector<std::string> lines;
    for (auto& line : capture.take()) {
      // The PLDA cache lines are dropped because the tests compare whole lists and fixed
      // positions, which extra lines would shift.
      if (line.find("PLDA cache") == std::string::npos && line.find("PLDA from cache") == std::string::npos) {
        lines.push_back(std::move(line));
      }
    }
    return {std::move(engine), std::move(lines)};
  }

  static util::testing::TempDir* dir_;
};
util::testing::TempDir* SegmentorDiarizerTest::dir_ = nullptr;

TEST_F(SegmentorDiarizerTest, SharedBackboneConstruction) {
  util::testing::LogCapture logs;
  SegmentorConfig config = shared_config();
  config.num_speakers = 3;
  config.min_pi = 0.01;
  config.fill_gap_secs = 0.25;
  config.median_kernel_frames = 5;
  auto [engine, lines] = build(config);
  ASSERT_TRUE(engine) << engine.error().chain();
  EXPECT_THAT(lines,
              ElementsAre("[segmentor] Loading 4 seg sessions (CPU, 4\u00d72 intra-threads): " +
                              model("seg.onnx").string(),
                          "[segmentor] Seg session 1/4 loaded", "[segmentor] All 4 seg sessions loaded",
                          "[segmentor] Loading 1 backbone sessions (CPU, 1\u00d74 intra-threads): " +
                              model("backbone.onnx").string(),
                          "[segmentor] Loaded 1 backbone sessions + FC weights (4x5120)",
                          "[segmentor] Loaded segmentor + WeSpeaker + PLDA/VBx (stride=1s, ahc_t=0.65, Fa=0.07, "
                          "embed=shared-backbone, seg_workers=4, embed_workers=1)"));
  EXPECT_THAT(logs.messages(util::LogLevel::Info, SEGMENTOR_LOG_TARGET),
              ::testing::IsSupersetOf({"[segmentor] Loading PLDA params...", "[segmentor] PLDA loaded"}));
  EXPECT_TRUE(engine->shared_backbone());
  EXPECT_FALSE(engine->embed_session);
  EXPECT_EQ(engine->fc_weight->size(), 4u * 5120u);
  EXPECT_EQ(engine->fc_bias->size(), 128u);
  EXPECT_FLOAT_EQ((*engine->fc_bias)[1], 0.1f);
  const PldaTransform& plda = engine->clustering.transforms.plda;
  ASSERT_EQ(plda.psi.size(), 128);
  // The variances must equal the built-in table exactly, whatever the archive holds. The size is
  // asserted first because the loop indexes 128 entries.
  for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(plda.psi[static_cast<Eigen::Index>(i)], BUILTIN_PLDA_PSI[i]);
  EXPECT_EQ(engine->clustering.num_speakers, 3u);
  EXPECT_EQ(engine->clustering.min_pi, 0.01);
  EXPECT_EQ(engine->clustering.ahc_threshold, 0.65f);
  EXPECT_EQ(engine->fill_gap_secs, 0.25);
  EXPECT_EQ(engine->median_kernel_frames, 5u);
}

TEST_F(SegmentorDiarizerTest, SessionsAreSizedByTheCores) {
  struct Case {
    unsigned cores, seg_workers, embed_workers;
    std::string seg_line, backbone_line;
    std::size_t seg_sessions, backbone_sessions;
  };
  // The rows fit threads = cores / sessions, rounded down and kept between 1 and 4: 10 cores over
  // 4 sessions give 2, 8 over 3 give 2, 10 over 8 give 1, and 32 over 2 would give 16 but stop at
  // 4. Zero workers leaves the session count to the engine, up to 4 for segmentation in these rows
  // and 1 for the backbone.
  const std::vector<Case> cases = {
      {10, 0, 0, "4 seg sessions (CPU, 4\u00d72", "1 backbone sessions (CPU, 1\u00d74", 4, 1},
      {1, 0, 0, "1 seg sessions (CPU, 1\u00d71", "1 backbone sessions (CPU, 1\u00d71", 1, 1},
      {0, 0, 0, "1 seg sessions (CPU, 1\u00d71", "1 backbone sessions (CPU, 1\u00d71", 1, 1},  // at least one core
      {10, 8, 1, "8 seg sessions (CPU, 8\u00d71", "1 backbone sessions (CPU, 1\u00d74", 8, 1},
      {8, 0, 3, "4 seg sessions (CPU, 4\u00d72", "3 backbone sessions (CPU, 3\u00d72", 4, 3},
      {32, 2, 0, "2 seg sessions (CPU, 2\u00d74", "1 backbone sessions (CPU, 1\u00d74", 2, 1},
  };
  for (const Case& c : cases) {
    SegmentorConfig config = shared_config();
    config.seg_workers = c.seg_workers;
    config.embed_workers = c.embed_workers;
    auto [engine, lines] = build(config, c.cores);
    ASSERT_TRUE(engine) << engine.error().chain();
    // Segmentation prints three lines before the backbone starts, whatever its session count, so
    // the backbone's loading line is at index 3. The size check guards that access.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_THAT(lines[0], HasSubstr("Loading " + c.seg_line + " intra-threads)")) << c.cores;
    EXPECT_THAT(lines[3], HasSubstr("Loading " + c.backbone_line + " intra-threads)")) << c.cores;
    EXPECT_EQ(engine->seg_sessions.size(), c.seg_sessions);
    EXPECT_EQ(engine->backbone_sessions.size(), c.backbone_sessions);
  }
}

TEST_F(SegmentorDiarizerTest, PerSignalConstruction) {
  auto [engine, lines] = build(SegmentorConfig{}, 4);
  ASSERT_TRUE(engine) << engine.error().chain();
  EXPECT_THAT(lines, ElementsAre(HasSubstr("Loading 4 seg sessions (CPU, 4\u00d71"),
                                 "[segmentor] Seg session 1/4 loaded",
                                 "[segmentor] All 4 seg sessions loaded",
                                 "[segmentor] Loading embed model: " + model("embedding.onnx").string(),
                                 "[segmentor] Embed model loaded",
                                 "[segmentor] Loaded segmentor + WeSpeaker + PLDA/VBx (stride=1s, ahc_t=0.65, Fa=0.07, "
                                 "embed=per-signal, seg_workers=4, embed_workers=0)"));
  EXPECT_FALSE(engine->shared_backbone());
  EXPECT_TRUE(engine->embed_session);
  EXPECT_TRUE(engine->backbone_sessions.empty());
  EXPECT_FALSE(engine->fc_weight || engine->fc_bias);
}

TEST_F(SegmentorDiarizerTest, OneModePathAloneReadsNothing) {
  SegmentorConfig fc_only;
  // The paths do not exist, so an attempt to open one would give a file error in place of the
  // expected message. The empty line list shows that the check also comes before the segmentation
  // sessions are loaded.
  fc_only.fc_weights = "/nonexistent/fc.npz";
  SegmentorConfig backbone_only;
  backbone_only.backbone_model = "/nonexistent/backbone.onnx";
  const std::vector<std::pair<SegmentorConfig, std::string>> cases = {
      {fc_only, "SegmentorConfig.fc_weights requires backbone_model to enable shared-backbone mode"},
      {backbone_only, "SegmentorConfig.backbone_model requires fc_weights to enable shared-backbone mode"},
  };
  for (const auto& [config, message] : cases) {
    auto [engine, lines] = build(config);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message(), message);
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(SegmentorDiarizerTest, AMissingModelGivesTheRuntimeTextAlone) {
  const std::filesystem::path missing = at("missing.onnx");
  std::string runtime_text;
  // The expected text is taken from ONNX Runtime itself, so the test does not depend on its
  // wording. The same missing path is used throughout, as the text may name the file. If nothing
  // were thrown here, the text would stay empty and the next assertion would stop the test.
  try {
    Ort::SessionOptions options;
    Ort::Session session(**audio::common::onnx_environment(), missing.c_str(), options);
  } catch (const std::exception& e) {
    runtime_text = e.what();
  }
  ASSERT_FALSE(runtime_text.empty());
  auto [seg, seg_lines] = build(shared_config(), 10, "pair", missing);
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().message(), runtime_text);
  EXPECT_EQ(seg.error().cause(), nullptr);

  // Here the segmentation model is valid, so its sessions load first and the failure comes from
  // the backbone.
  SegmentorConfig config = shared_config();
  config.backbone_model = missing;
  auto [backbone, lines] = build(config);
  ASSERT_FALSE(backbone);
  EXPECT_EQ(backbone.error().message(), runtime_text);
}

TEST_F(SegmentorDiarizerTest, FcArchiveFailures) {
  struct Case {
    std::string archive, message;
    bool has_cause;
  };
  // A bias of the wrong shape is reported like an absent one, and both keep the underlying error
  // as cause. The short bias, 100 values against 128 inputs, is found by a size check and has no
  // cause. Nothing creates absent.npz, so its path leads nowhere.
  const std::vector<Case> cases = {
      {"fc_no_bias.npz", "FC bias not found in npz", true},
      {"fc_matrix_bias.npz", "FC bias not found in npz", true},
      {"fc_short_bias.npz", "FC bias has 100 values, fewer than the 128 inputs of the x-vector transform", false},
      {"not_zip.npz", "Not a zip archive", false},
      {"absent.npz", "No such file", false},
  };
  for (const Case& c : cases) {
    auto [engine, lines] = build(shared_config(c.archive));
    ASSERT_FALSE(engine) << c.archive;
    EXPECT_THAT(engine.error().message(), HasSubstr(c.message)) << c.archive;
    EXPECT_EQ(engine.error().cause() != nullptr, c.has_cause) << c.archive;
    // The backbone sessions were made before the archive was read.
    EXPECT_THAT(lines.back(), HasSubstr("Loading 1 backbone sessions")) << c.archive;
  }
}

TEST_F(SegmentorDiarizerTest, APldaOfAnotherDimensionIsRefused) {
  // The "small" pair reduces 16 inputs to 8 dimensions. It is well formed in itself but cannot be
  // matched with 128 built-in variances.
  auto [engine, lines] = build(SegmentorConfig{}, 2, "small");
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), "PLDA dimension is 8, but the built-in PLDA variances cover 128 dimensions");
}

TEST_F(SegmentorDiarizerTest, PldaFailuresPassThrough) {
  testing::PrintCapture capture;
  auto engine = SegmentorDiarizer::with_config(model("seg.onnx"), model("embedding.onnx"), at("none/plda.npz"),
                                               at("none/xvec_transform.npz"), SegmentorConfig{}, [] { return 1u; });
  ASSERT_FALSE(engine);
  // Both PLDA files are missing, and the error names the x-vector transform. The whole chain is
  // searched, so the name may stand in the message or in a cause.
  EXPECT_THAT(engine.error().chain(), HasSubstr("xvec_transform.npz"));
}

}  // namespace
}  // namespace corvane::diarize_core
