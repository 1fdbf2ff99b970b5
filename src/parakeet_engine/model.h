// One loaded Parakeet TDT speech model and its whole pipeline: 16 kHz mono samples in, text with token times and
// word timings out.
//
// A model folder holds three ONNX models run by ONNX Runtime on the CPU: "nemo128.onnx" (waveform to 128-bin mel
// features), "encoder-model[.int8].onnx" (features to encoder frames of 0.08 s) and
// "decoder_joint-model[.int8].onnx" (one decoding step: prediction network and joint scores); "vocab.txt" (see
// vocabulary.h) and the optional per-bin mel statistics "preprocessor_norm_stats.json". Asked for int8, each of
// the encoder and decoder is taken in its int8 file when that exists (per file); the preprocessor never is.
//
//   auto model = ParakeetModel::create(folder, /*quantized=*/true);          // blocking: run on a worker
//   auto result = (*model)->transcribe_samples(std::move(samples), config::BatchAudioJob::Import);
//
// Decoding is greedy token-and-duration decoding: one decoder run per step; the joint's scores beyond the
// vocabulary are durations (frames to advance); at most 10 tokens are emitted at one frame. A call made for a
// batch job (an import or a retranscription: the caller passes its kind) checks before every step whether that
// job's pause or cancel was requested (config/batch_abort_flags.h) and then ends with `Aborted`; a call without
// a kind (live transcription, commands) is never stopped.
//
// Errors are `ParakeetError` values; their texts are fixed per kind and never include the wrapped cause (the
// cause is kept for logs). Concurrency: a model is immutable after construction except for the sessions' run
// state, so the pipeline calls need exclusive use of it (the engine holds it under its lock); construction
// touches nothing shared. All sessions are made in the process's one ONNX Runtime environment.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/batch_audio_slot.h"
#include "parakeet_engine/tensor.h"
#include "parakeet_engine/token_text.h"

namespace corvane::parakeet_engine {

struct ParakeetError {
  enum class Kind { Ort, Io, Shape, InputNotFound, OutputNotFound, TensorShape, Aborted };

  Kind kind = Kind::Ort;
  // The wrapped cause (Ort, Io, Shape) or the input or output name (the three name kinds).
  std::string detail;

  static ParakeetError ort(std::string cause) { return {Kind::Ort, std::move(cause)}; }
  static ParakeetError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static ParakeetError shape(std::string cause) { return {Kind::Shape, std::move(cause)}; }
  static ParakeetError input_not_found(std::string name) { return {Kind::InputNotFound, std::move(name)}; }
  static ParakeetError output_not_found(std::string name) { return {Kind::OutputNotFound, std::move(name)}; }
  static ParakeetError tensor_shape(std::string name) { return {Kind::TensorShape, std::move(name)}; }
  static ParakeetError aborted() { return {Kind::Aborted, {}}; }

  // "ORT error", "I/O error", "Array had an unexpected shape or memory layout", "Model input not found: {}",
  // "Model output not found: {}", "Failed to get tensor shape for input: {}",
  // "transcription aborted (pause/cancel requested)".
  std::string display() const;

  bool operator==(const ParakeetError&) const = default;
};

template <class T>
using ParakeetResult = std::expected<T, ParakeetError>;

// Per-mel-bin normalisation statistics: exactly MEL_BINS means and standard deviations.
struct MelNormStats {
  static constexpr std::size_t MEL_BINS = 128;
  std::vector<float> mean;
  std::vector<float> std;

  // The folder's "preprocessor_norm_stats.json" ({"mean": [...], "std": [...]}, non-numeric elements dropped).
  // Nothing when the file is missing (silently) or unreadable, malformed or of the wrong size (with a Warn line
  // naming the cause); never fails.
  static std::optional<MelNormStats> try_load(const std::filesystem::path& folder);

  // (x - mean[b]) / (std[b] + 0.00001) for every value of mel bin b (the second-to-last axis); the features stay
  // unchanged when they have fewer than two axes or that axis is not MEL_BINS long.
  void apply_to_features(FloatTensor& features) const;
};

// The decoder's recurrent state: two 3-D arrays fed back from step to step.
struct DecoderState {
  FloatTensor state1;
  FloatTensor state2;
};

class ParakeetModel {
 public:
  static constexpr std::size_t MAX_TOKENS_PER_FRAME = 10;

  // Builds the three sessions (encoder, decoder, preprocessor, in this order), then reads the vocabulary and the
  // statistics. Errors: `Ort` for a session that cannot be built (missing, unreadable or invalid file), `Io` for
  // an unreadable or invalid vocab.txt, one without "<blk>" or with an id of MAX_VOCAB_ID or more.
  // Blocking (file reads and session creation).
  static ParakeetResult<std::unique_ptr<ParakeetModel>> create(const std::filesystem::path& folder, bool quantized);

  // One session for `base_name` in the folder (its ".int8.onnx" file when quantised and present, else ".onnx"),
  // with all graph optimisations, the CPU provider only with its arena off, parallel execution, and intra- and
  // inter-op pools of `pool_threads()` threads each. The error is the runtime's message.
  static util::Result<Ort::Session> init_session(const std::filesystem::path& folder, std::string_view base_name,
                                                 bool quantized);

  // The size of each session's thread pools: the cores the process may run on (its CPU affinity), not the
  // machine's, so a pinned process does not run more threads than it has cores.
  static unsigned pool_threads();

  ~ParakeetModel();
  ParakeetModel(const ParakeetModel&) = delete;
  ParakeetModel& operator=(const ParakeetModel&) = delete;

  // Samples to one result (a batch of one). `job` names the batch job the call is made for, if any.
  ParakeetResult<TimestampedResult> transcribe_samples(std::vector<float> samples,
                                                       std::optional<config::BatchAudioJob> job = std::nullopt);

  // Waveforms [batch, samples] and their lengths [batch] to one result per item in batch order; all or nothing.
  ParakeetResult<std::vector<TimestampedResult>> recognize_batch(const FloatTensor& waveforms,
                                                                 const Int64Tensor& lengths,
                                                                 std::optional<config::BatchAudioJob> job = std::nullopt);

  // Mel features [batch, 128, frames] (normalised when the model has statistics) and their lengths.
  ParakeetResult<std::pair<FloatTensor, Int64Tensor>> preprocess(const FloatTensor& waveforms,
                                                                 const Int64Tensor& lengths);
  // Encoder frames [batch, T, D] and the encoded lengths.
  ParakeetResult<std::pair<FloatTensor, Int64Tensor>> encode(const FloatTensor& features, const Int64Tensor& lengths);

  // A zero state shaped from the decoder's declared "input_states_1" and "input_states_2" (batch axis forced to
  // 1). Errors: `InputNotFound` for a missing input; `TensorShape` for one that is not a tensor of three axes with
  // fixed positive sizes on axes 0 and 2.
  ParakeetResult<DecoderState> create_decoder_state();
  // One step on one encoder frame (D values) after the item's emitted tokens: the joint scores (token scores
  // indexed by id, then duration scores) and the new state.
  ParakeetResult<std::pair<std::vector<float>, DecoderState>> decode_step(std::span<const std::int32_t> tokens,
                                                                          const DecoderState& state,
                                                                          std::span<const float> frame);

  // The vocabulary text of each id (ids outside the vocabulary skipped).
  std::vector<std::string> decode_tokens(std::span<const std::int32_t> ids) const;

  const std::vector<std::string>& vocab() const { return vocab_; }
  std::uint64_t vocab_size() const { return vocab_size_; }
  std::int32_t blank_idx() const { return blank_idx_; }
  const std::optional<MelNormStats>& norm_stats() const { return norm_stats_; }

 private:
  struct Session;
  struct DecodedItem;

  ParakeetModel() = default;
  ParakeetResult<DecodedItem> decode_item(const FloatTensor& frames, std::size_t item, std::int64_t length,
                                          std::optional<config::BatchAudioJob> job);

  std::unique_ptr<Session> encoder_;
  std::unique_ptr<Session> decoder_joint_;
  std::unique_ptr<Session> preprocessor_;
  std::vector<std::string> vocab_;
  std::optional<MelNormStats> norm_stats_;
  std::uint64_t vocab_size_ = 0;
  std::int32_t blank_idx_ = 0;
};

}  // namespace corvane::parakeet_engine
