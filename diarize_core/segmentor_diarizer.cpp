/*
 * Builds a ready engine from the model files and settings, stopping at the first error. The mode
 * is checked before any file is opened; then come the segmentation sessions, the per-signal
 * embedding model if that mode is chosen, the transforms, and in shared-backbone mode the backbone
 * sessions and FC layer. The transforms load before the FC layer because its bias is checked
 * against them, and they are moved into the clustering setup last. The engine is a local until the
 * end, so an early return releases the sessions made so far.
 */
#include "diarize_core/segmentor_diarizer.h"

#include <fmt/format.h>

#include <algorithm>

#include "diarize_core/npz.h"
#include "diarize_core/clustering/plda_params.h"
#include "diarize_core/segmentor_output.h"
#include "util/log.h"

namespace corvane::diarize_core {
namespace {

constexpr std::string_view kLogTarget = SEGMENTOR_LOG_TARGET;
constexpr unsigned MAX_INTRA_THREADS = 4;
constexpr unsigned DEFAULT_SEG_SESSIONS = 4;
constexpr unsigned EMBED_MODEL_THREADS = 4;

// Splits the cores evenly, rounding down, and keeps the share within 1 to 4. Eight cores over 3
// sessions give 2 threads each, 2 cores over 4 sessions are raised from 0 to 1, and 16 over 2 are
// cut from 8 to 4. The sessions count must not be zero, since it is the divisor.
unsigned threads_per_session(unsigned cores, unsigned sessions) {
  return std::min(std::max(cores / sessions, 1u), MAX_INTRA_THREADS);
}

// All or nothing: when one session fails, those already made are released with the local vector
// and only the error is returned.
DiarizeResult<std::vector<OrtSession>> create_sessions(const std::filesystem::path& model, unsigned count,
                                                       unsigned threads, bool use_coreml, bool announce_first) {
  std::vector<OrtSession> sessions;
  sessions.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    auto session = create_ort_session(model, threads, use_coreml);
    if (!session) return std::unexpected(session.error());
    sessions.push_back(std::move(*session));
    // Reported once the first session exists, so a long load shows early that the model file can
    // be opened.
    if (announce_first && i == 0) segmentor_print(fmt::format("[segmentor] Seg session 1/{} loaded", count));
  }
  return sessions;
}

// The weight matrix is kept flat; its row count is found again by dividing its size by
// FC_ROW_WIDTH.
struct FcLayer {
  std::vector<float> weight;
  std::vector<float> bias;
};

DiarizeResult<FcLayer> read_fc_layer(const std::filesystem::path& archive) {
  // Checked first so that an archive that cannot be read reports its own error, instead of
  // appearing as a missing weight.
  if (auto readable = check_npz_archive(archive); !readable) return std::unexpected(readable.error());
  auto weight = read_npz_array2(archive, "weight.npy");
  if (!weight) return std::unexpected(weight.error().context("FC weight not found in npz"));
  auto bias = read_npz_array1(archive, "bias.npy");
  if (!bias) return std::unexpected(bias.error().context("FC bias not found in npz"));
  return FcLayer{std::move(weight->values), std::move(*bias)};
}

}  // namespace

DiarizeResult<SegmentorDiarizer> SegmentorDiarizer::with_config(const std::filesystem::path& segmentation_model,
                                                                const std::filesystem::path& embedding_model,
                                                                const std::filesystem::path& plda_file,
                                                                const std::filesystem::path& xvec_file,
                                                                SegmentorConfig config,
                                                                const PhysicalCoreCounter& cores) {
  // An empty counter or a count of zero becomes one core, which keeps the automatic session count
  // below at 1 or more.
  const unsigned p = std::max(cores ? cores() : 1u, 1u);
  if (config.fc_weights && !config.backbone_model) {
    return diarize_fail("SegmentorConfig.fc_weights requires backbone_model to enable shared-backbone mode");
  }
  if (config.backbone_model && !config.fc_weights) {
    return diarize_fail("SegmentorConfig.backbone_model requires fc_weights to enable shared-backbone mode");
  }
  // After the two checks above, either both paths are set or neither is, so one of them decides
  // the mode and both can be dereferenced in the shared-backbone branch.
  const bool shared_backbone = config.backbone_model.has_value();

  SegmentorDiarizer engine;
  // With 8 cores and no setting this gives 4 sessions of 2 threads, with 2 cores 2 sessions of 1.
  // An explicit seg_workers is taken as it is, even above the core count.
  const unsigned s = config.seg_workers != 0 ? config.seg_workers : std::min(p, DEFAULT_SEG_SESSIONS);
  const unsigned ts = threads_per_session(p, s);
  segmentor_print(fmt::format("[segmentor] Loading {} seg sessions (CPU, {}\u00d7{} intra-threads): {}", s, s, ts,
                              segmentation_model.string()));
  auto seg = create_sessions(segmentation_model, s, ts, false, true);
  if (!seg) return std::unexpected(seg.error());
  engine.seg_sessions = std::move(*seg);
  segmentor_print(fmt::format("[segmentor] All {} seg sessions loaded", s));

  if (!shared_backbone) {
    segmentor_print(fmt::format("[segmentor] Loading embed model: {}", embedding_model.string()));
    auto embed = create_ort_session(embedding_model, EMBED_MODEL_THREADS, true);
    if (!embed) return std::unexpected(embed.error());
    engine.embed_session = std::move(*embed);
    segmentor_print("[segmentor] Embed model loaded");
  }

  CZ_INFO("[segmentor] Loading PLDA params...");
  auto transforms = load_plda_params(xvec_file, plda_file);
  if (!transforms) return std::unexpected(transforms.error());
  CZ_INFO("[segmentor] PLDA loaded");
  // VBx weighs the PLDA dimensions with the built-in variances, one per dimension.
  if (transforms->plda.plda_dim != BUILTIN_PLDA_PSI.size()) {
    return diarize_fail(fmt::format("PLDA dimension is {}, but the built-in PLDA variances cover {} dimensions",
                                    transforms->plda.plda_dim, BUILTIN_PLDA_PSI.size()));
  }

  if (shared_backbone) {
    // The backbone is sized against all p cores again, not against what segmentation leaves. With
    // the default settings 8 cores give 4 segmentation sessions of 2 threads and one backbone
    // session of 4, 12 threads in total.
    const unsigned b = std::max(config.embed_workers, 1u);
    const unsigned tb = threads_per_session(p, b);
    segmentor_print(fmt::format("[segmentor] Loading {} backbone sessions (CPU, {}\u00d7{} intra-threads): {}", b, b,
                                tb, config.backbone_model->string()));
    auto backbone = create_sessions(*config.backbone_model, b, tb, true, false);
    if (!backbone) return std::unexpected(backbone.error());
    engine.backbone_sessions = std::move(*backbone);
    auto fc = read_fc_layer(*config.fc_weights);
    if (!fc) return std::unexpected(fc.error());
    // The embedding (one value per bias entry) is the x-vector transform's input: a shorter one would be padded
    // with zeros there and cluster on made-up values.
    if (fc->bias.size() < transforms->xvec.input_dim) {
      return diarize_fail(fmt::format("FC bias has {} values, fewer than the {} inputs of the x-vector transform",
                                      fc->bias.size(), transforms->xvec.input_dim));
    }
    // The first dimension shown is the number of complete rows: 1310720 weight values print as
    // 256x5120.
    segmentor_print(fmt::format("[segmentor] Loaded {} backbone sessions + FC weights ({}x5120)", b,
                                fc->weight.size() / FC_ROW_WIDTH));
    // Weight and bias are set together, after the backbone sessions; shared_backbone() needs all
    // three and so stays false for a per-signal engine.
    engine.fc_weight = std::move(fc->weight);
    engine.fc_bias = std::move(fc->bias);
  }

  // The worker counts come from the sessions actually made, so a per-signal engine prints
  // embed_workers=0 whatever the setting asked for.
  segmentor_print(fmt::format(
      "[segmentor] Loaded segmentor + WeSpeaker + PLDA/VBx (stride={}s, ahc_t={}, Fa={}, embed={}, seg_workers={}, "
      "embed_workers={})",
      config.stride_secs, config.ahc_threshold, config.fa, shared_backbone ? "shared-backbone" : "per-signal",
      engine.seg_sessions.size(), engine.backbone_sessions.size()));

  // This moves the transforms away, so every check that reads them has to come before it.
  engine.clustering = ClusteringSetup{.ahc_threshold = config.ahc_threshold,
                                      .fa = config.fa,
                                      .fb = config.fb,
                                      .min_pi = config.min_pi,
                                      .num_speakers = config.num_speakers,
                                      .transforms = with_builtin_psi(std::move(*transforms))};
  engine.stride_secs = config.stride_secs;
  engine.fill_gap_secs = config.fill_gap_secs;
  engine.median_kernel_frames = config.median_kernel_frames;
  engine.activity_threshold = config.activity_threshold;
  return engine;
}

}  // namespace corvane::diarize_core
