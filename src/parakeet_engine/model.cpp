/*
 * Loads a Parakeet model's ONNX sessions, vocabulary and optional normalisation statistics, and
 * turns audio samples into timestamped tokens. `transcribe_samples` wraps the samples as a batch
 * of one for `recognize_batch`, which runs preprocessor and encoder once over the batch and then
 * decodes item by item. Decoding is a loop over encoder frames in which `decode_step` is fed the
 * last token and the recurrent state of the last emission. Sessions exchange plain tensors: inputs
 * are views of the caller's memory, outputs are copies. Runtime exceptions are turned into
 * `ParakeetError` values around session creation, tensor creation and runs.
 */
#include "parakeet_engine/model.h"

#include <cpu_provider_factory.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "audio/capture/hardware_profile.h"
#include "audio/common/onnx_environment.h"
#include "config/batch_abort_flags.h"
#include "parakeet_engine/vocabulary.h"
#include "util/exit_cancel.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::parakeet_engine {
namespace {
constexpr std::string_view kLogTarget = "corvane::parakeet_engine::model";
constexpr std::string_view STATS_FILE = "preprocessor_norm_stats.json";

// Reads the whole file as bytes, with the system's error text on failure. An empty file comes back
// as an empty string, not an error: inserting nothing marks `buffer` as failed, while only `in` is
// checked.
util::Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail(std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return util::fail(std::strerror(errno));
  return std::move(buffer).str();
}

std::string_view element_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "Float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "Float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "Float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "Int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "Uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "Int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "Int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "Int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "Bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
    default: return "Other";
  }
}

// The debug form of a declared value type, "Tensor { ty: Float32, shape: [-1, 128, -1] }".
std::string type_debug(const Ort::TypeInfo& info) {
  switch (info.GetONNXType()) {
    case ONNX_TYPE_TENSOR: {
      const auto tensor = info.GetTensorTypeAndShapeInfo();
      return fmt::format("Tensor {{ ty: {}, shape: {} }}", element_name(tensor.GetElementType()),
                         shape_text(tensor.GetShape()));
    }
    case ONNX_TYPE_SEQUENCE: return "Sequence";
    case ONNX_TYPE_MAP: return "Map";
    case ONNX_TYPE_OPTIONAL: return "Optional";
    default: return "Unknown";
  }
}

// Built on first use and shared from then on; it tells the runtime that the wrapped buffers lie in
// ordinary CPU memory.
const Ort::MemoryInfo& cpu_memory() {
  static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  return memory;
}

// A tensor over the caller's elements; the runtime only reads input tensors.
template <class T>
Ort::Value view_tensor(std::span<const T> data, std::span<const std::int64_t> shape) {
  // The value neither copies nor owns the elements, so the buffer must outlive every run that uses
  // it. The runtime throws when the shape needs more elements than the buffer holds, which is why
  // callers build their inputs inside a try block.
  return Ort::Value::CreateTensor<T>(cpu_memory(), const_cast<T*>(data.data()), data.size(), shape.data(),
                                     shape.size());
}

template <class T>
Ort::Value view_tensor(const Tensor<T>& t) {
  return view_tensor<T>(std::span<const T>(t.data), std::span<const std::int64_t>(t.shape));
}

// `take` compares this with an output's actual type before it reads the raw elements. A further
// element type needs its own line here.
template <class T>
constexpr ONNXTensorElementDataType element_type_of() {
  if constexpr (std::is_same_v<T, float>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  if constexpr (std::is_same_v<T, std::int64_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  if constexpr (std::is_same_v<T, std::int32_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
}

// On a tie the later index wins, because an equal value also replaces the best one: {0.2, 0.7,
// 0.7} moves from 0 to 1 and then to 2. An empty or one-element span gives 0.
std::uint64_t greedy_argmax(std::span<const float> values) {
  std::uint64_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (!(values[best] > values[i])) best = i;
  }
  return best;
}

// A negative size becomes 0 instead of wrapping round to a huge unsigned count.
std::size_t frame_count(std::int64_t size) { return size > 0 ? static_cast<std::size_t>(size) : 0; }
}  // namespace

// ---- Errors ---------------------------------------------------------------------------------------------------

std::string ParakeetError::display() const {
  // Only the two not-found kinds and `TensorShape` add `detail`; the other kinds give a fixed text
  // that says nothing of the cause.
  switch (kind) {
    case Kind::Ort: return "ORT error";
    case Kind::Io: return "I/O error";
    case Kind::Shape: return "Array had an unexpected shape or memory layout";
    case Kind::InputNotFound: return "Model input not found: " + detail;
    case Kind::OutputNotFound: return "Model output not found: " + detail;
    case Kind::TensorShape: return "Failed to get tensor shape for input: " + detail;
    case Kind::Aborted: return "transcription aborted (pause/cancel requested)";
  }
  return "ORT error";
}

// ---- Sessions -------------------------------------------------------------------------------------------------

struct ParakeetModel::Session {
  Ort::Session session;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  // These point into the strings of `output_names`, which must therefore stay unchanged for as
  // long as the session is used.
  std::vector<const char*> output_name_ptrs;

  explicit Session(Ort::Session s) : session(std::move(s)) {
    Ort::AllocatorWithDefaultOptions allocator;
    // The runtime's name is freed at the end of the statement, so its text is copied into a string
    // here.
    for (std::size_t i = 0; i < session.GetInputCount(); ++i)
      input_names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
      output_names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    // Runs only after `output_names` is complete: a vector that grows moves its strings and would
    // leave earlier pointers dangling.
    for (const auto& n : output_names) output_name_ptrs.push_back(n.c_str());
  }

  std::optional<std::size_t> input_index(std::string_view name) const {
    for (std::size_t i = 0; i < input_names.size(); ++i) {
      if (input_names[i] == name) return i;
    }
    return std::nullopt;
  }

  // Runs with the given inputs and fetches every declared output. The exit terminates a run still going: the
  // encoder's alone takes seconds on a small machine, and the quit waits for the pool that runs it.
  ParakeetResult<std::vector<Ort::Value>> run(std::span<const char* const> names, std::span<Ort::Value> inputs) {
    try {
      Ort::RunOptions options;
      // The callback refers to `options`, so the watch is declared after it and is destroyed
      // before it.
      util::ExitCancelWatch terminate_on_exit([&options] { options.SetTerminate(); });
      // The input count comes from `inputs`, so `names` must hold at least as many entries, in the
      // same order. Outputs come back in the order of `output_name_ptrs`, which `take` relies on
      // to find them by position.
      return session.Run(options, names.data(), inputs.data(), inputs.size(), output_name_ptrs.data(),
                         output_name_ptrs.size());
    } catch (const std::exception& e) {
      // A terminated run surfaces as an ordinary exception. The exit flag tells it apart, so
      // quitting is reported as an abort and not as a runtime error.
      if (util::cancelled_for_exit()) return std::unexpected(ParakeetError::aborted());
      return std::unexpected(ParakeetError::ort(e.what()));
    }
  }

  // A copy of the named output; `OutputNotFound` when the session has none of that name, `Ort` for another
  // element type.
  template <class T>
  ParakeetResult<Tensor<T>> take(std::vector<Ort::Value>& outputs, std::string_view name) const {
    const auto it = std::find(output_names.begin(), output_names.end(), name);
    if (it == output_names.end()) return std::unexpected(ParakeetError::output_not_found(std::string(name)));
    Ort::Value& value = outputs[static_cast<std::size_t>(it - output_names.begin())];
    try {
      if (!value.IsTensor()) return std::unexpected(ParakeetError::ort(fmt::format("output {} is not a tensor", name)));
      const auto info = value.GetTensorTypeAndShapeInfo();
      // `GetTensorData` does no type check of its own, so reading an Int64 output as float would
      // yield garbage without this test.
      if (info.GetElementType() != element_type_of<T>())
        return std::unexpected(ParakeetError::ort(fmt::format("output {} has element type {}", name,
                                                              element_name(info.GetElementType()))));
      Tensor<T> out{info.GetShape(), {}};
      const T* first = value.GetTensorData<T>();
      // The elements are copied out, so the result stays valid after the run's outputs are
      // released.
      out.data.assign(first, first + info.GetElementCount());
      return out;
    } catch (const std::exception& e) {
      return std::unexpected(ParakeetError::ort(e.what()));
    }
  }
};

unsigned ParakeetModel::pool_threads() { return audio::capture::usable_core_count(); }

util::Result<Ort::Session> ParakeetModel::init_session(const std::filesystem::path& folder,
                                                       std::string_view base_name, bool quantized) {
  // With `quantized` set, "encoder-model" is looked up as "encoder-model.int8.onnx" first and
  // falls back to "encoder-model.onnx". A missing plain file is not checked for here; it shows up
  // as an error when the session is created.
  std::string file;
  if (quantized) {
    const std::string candidate = std::string(base_name) + ".int8.onnx";
    // With an error code the lookup does not throw; a file whose status cannot be read counts as
    // not found and leads to the plain model.
    std::error_code ec;
    const auto status = std::filesystem::status(folder / candidate, ec);
    if (!ec && std::filesystem::exists(status)) {
      CZ_INFO("Loading quantized Parakeet model from {}...", candidate);
      file = candidate;
    } else {
      file = std::string(base_name) + ".onnx";
      CZ_INFO("Quantized model not found, loading regular Parakeet model from {}...", file);
    }
  } else {
    file = std::string(base_name) + ".onnx";
    CZ_INFO("Loading Parakeet model from {}...", file);
  }
  auto env = audio::common::onnx_environment();
  if (!env) return util::fail(env.error());
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // The CPU provider alone, without its arena: the arena would keep the peak of the longest chunk for the
    // model's whole life.
    options.DisableCpuMemArena();
    Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_CPU(options, 0));
    // Parallel mode lets independent branches of the graph run at the same time. The inter-op
    // thread count below only has an effect in this mode.
    options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
    const int threads = static_cast<int>(pool_threads());
    // Each session gets both pools at this size: one splits the work inside an operator, the other
    // runs operators side by side.
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(threads);
    Ort::Session session(**env, (folder / file).c_str(), options);
    // Logs the inputs the file declares. The stages below pass inputs by fixed names, so this
    // shows at once when a model file uses others.
    for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
      Ort::AllocatorWithDefaultOptions allocator;
      const auto name = session.GetInputNameAllocated(i, allocator);
      CZ_INFO("Parakeet Model '{}' input: name={}, type={}", file, name.get(), type_debug(session.GetInputTypeInfo(i)));
    }
    return session;
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
}

// ---- Construction ---------------------------------------------------------------------------------------------

ParakeetResult<std::unique_ptr<ParakeetModel>> ParakeetModel::create(const std::filesystem::path& folder,
                                                                      bool quantized) {
  // Every early return below destroys this partly filled model and with it the sessions loaded so
  // far; a caller sees a complete model or an error.
  std::unique_ptr<ParakeetModel> model(new ParakeetModel());
  // The try block covers the `Session` constructor, whose name queries can throw after the file
  // itself has loaded.
  auto make = [&](std::string_view base, bool q) -> ParakeetResult<std::unique_ptr<Session>> {
    auto session = init_session(folder, base, q);
    if (!session) return std::unexpected(ParakeetError::ort(session.error()));
    try {
      return std::make_unique<Session>(std::move(*session));
    } catch (const std::exception& e) {
      return std::unexpected(ParakeetError::ort(e.what()));
    }
  };
  auto encoder = make("encoder-model", quantized);
  if (!encoder) return std::unexpected(encoder.error());
  model->encoder_ = std::move(*encoder);
  auto decoder = make("decoder_joint-model", quantized);
  if (!decoder) return std::unexpected(decoder.error());
  model->decoder_joint_ = std::move(*decoder);
  // The preprocessor is loaded unquantized whatever the caller asked for, so its file is
  // "nemo128.onnx" in both cases.
  auto preprocessor = make("nemo128", false);
  if (!preprocessor) return std::unexpected(preprocessor.error());
  model->preprocessor_ = std::move(*preprocessor);

  auto text = read_file(folder / "vocab.txt");
  if (!text) return std::unexpected(ParakeetError::io(text.error()));
  auto vocab = parse_vocabulary(*text);
  if (!vocab) return std::unexpected(ParakeetError::io(vocab.error()));
  model->vocab_ = std::move(vocab->tokens);
  // This count also marks where token scores end and duration scores begin in the joint output, so
  // the vocabulary must belong to the same model as the decoder.
  model->vocab_size_ = model->vocab_.size();
  model->blank_idx_ = vocab->blank_idx;
  CZ_INFO("Loaded Parakeet vocabulary with {} tokens, blank_idx={}", model->vocab_size_, model->blank_idx_);

  // The statistics are optional: a missing or rejected file leaves this empty and creation still
  // succeeds.
  model->norm_stats_ = MelNormStats::try_load(folder);
  if (!model->norm_stats_) CZ_DEBUG("[MEL_STATS] no preprocessor_norm_stats.json found - per-instance norm active");
  return model;
}

// Also runs for a model that `create` gave up half way; resetting a member that was never set does
// nothing.
ParakeetModel::~ParakeetModel() {
  CZ_DEBUG("Dropping ParakeetModel with {} vocab tokens", vocab_.size());
  encoder_.reset();
  decoder_joint_.reset();
  preprocessor_.reset();
  // Swapping with an empty vector gives the memory back at once, where `clear` would keep the
  // capacity.
  std::vector<std::string>().swap(vocab_);
  norm_stats_.reset();
}

// ---- Statistics -----------------------------------------------------------------------------------------------

std::optional<MelNormStats> MelNormStats::try_load(const std::filesystem::path& folder) {
  // Statistics are returned only if the file passes every check below. A missing file is passed
  // over silently, while an unusable one is logged as a warning; neither is an error to the
  // caller.
  const auto path = folder / STATS_FILE;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  const std::string shown = util::redact_path(path);
  auto text = read_file(path);
  if (!text) {
    CZ_WARN("[MEL_STATS] failed to read stats at {}: {}", shown, text.error());
    return std::nullopt;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const std::exception& e) {
    CZ_WARN("[MEL_STATS] failed to parse stats at {}: {}", shown, e.what());
    return std::nullopt;
  }
  // Gives null alike for a document that is not an object, a missing key and a value that is not
  // an array.
  const auto field = [&](const char* key) -> const nlohmann::json* {
    if (!doc.is_object()) return nullptr;
    const auto it = doc.find(key);
    return it != doc.end() && it->is_array() ? &*it : nullptr;
  };
  const auto* mean = field("mean");
  if (!mean) {
    CZ_WARN("[MEL_STATS] stats file at {} missing or non-array 'mean' field", shown);
    return std::nullopt;
  }
  const auto* std_dev = field("std");
  if (!std_dev) {
    CZ_WARN("[MEL_STATS] stats file at {} missing or non-array 'std' field", shown);
    return std::nullopt;
  }
  // Entries that are not numbers are skipped, which shortens the result. One text entry in an
  // array of `MEL_BINS` values leaves it one short, and the length checks below then reject the
  // file.
  const auto numbers = [](const nlohmann::json& array) {
    std::vector<float> out;
    for (const auto& v : array) {
      if (v.is_number()) out.push_back(static_cast<float>(v.get<double>()));
    }
    return out;
  };
  MelNormStats stats{numbers(*mean), numbers(*std_dev)};
  if (stats.mean.empty() || stats.std.empty() || stats.mean.size() != stats.std.size()) {
    CZ_WARN("[MEL_STATS] stats arrays at {} have empty or mismatched lengths (mean={}, std={})", shown,
            stats.mean.size(), stats.std.size());
    return std::nullopt;
  }
  // Testing `mean` is enough, as the check above has already made both arrays equally long.
  if (stats.mean.size() != MEL_BINS) {
    CZ_WARN("[MEL_STATS] mel norm stats bin count mismatch (file={}, expected={}) at {}; dropping stats and falling "
            "back to per-instance norm",
            stats.mean.size(), MEL_BINS, shown);
    return std::nullopt;
  }
  CZ_INFO("[MEL_STATS] loaded mel norm stats ({} bins) from {}", MEL_BINS, shown);
  return stats;
}

// Normalises in place each bin's row as (value - mean) / std. The last two axes are bins and
// frames, stored row by row. Features that do not fit the statistics are left as they are, without
// an error.
void MelNormStats::apply_to_features(FloatTensor& features) const {
  if (features.rank() < 2 || !features.well_formed()) return;
  const auto bins = static_cast<std::size_t>(features.shape[features.rank() - 2]);
  if (bins == 0 || bins != mean.size() || bins != std.size()) return;
  const auto frames = static_cast<std::size_t>(features.shape.back());
  if (frames == 0) return;
  // Each round covers one batch item. With shape [2, 4, 10] an item takes 40 values, so bin 3 of
  // the second item starts at 40 + 3 * 10 = 70.
  for (std::size_t base = 0; base < features.data.size(); base += bins * frames) {
    for (std::size_t b = 0; b < bins; ++b) {
      const float m = mean[b];
      // The small addend keeps the divisor above zero for a bin whose deviation is 0.
      const float s = std[b] + 0.00001f;
      float* row = features.data.data() + base + b * frames;
      for (std::size_t t = 0; t < frames; ++t) row[t] = (row[t] - m) / s;
    }
  }
}

// ---- Preprocessor and encoder ---------------------------------------------------------------------------------

namespace {
// One run of a stage that takes a float array and its lengths and gives a float array and its lengths.
template <class Session>
ParakeetResult<std::pair<FloatTensor, Int64Tensor>> run_array_stage(Session& session,
                                                                    std::span<const char* const> names,
                                                                    const FloatTensor& values,
                                                                    const Int64Tensor& lengths,
                                                                    std::string_view values_out,
                                                                    std::string_view lengths_out) {
  // The order here must match `names`: values first, then lengths. Both are views, so the caller's
  // tensors have to live until the run returns, which they do as references held by the caller.
  std::vector<Ort::Value> inputs;
  try {
    inputs.push_back(view_tensor(values));
    inputs.push_back(view_tensor(lengths));
  } catch (const std::exception& e) {
    return std::unexpected(ParakeetError::ort(e.what()));
  }
  auto outputs = session.run(names, inputs);
  if (!outputs) return std::unexpected(outputs.error());
  auto out_values = session.template take<float>(*outputs, values_out);
  if (!out_values) return std::unexpected(out_values.error());
  auto out_lengths = session.template take<std::int64_t>(*outputs, lengths_out);
  if (!out_lengths) return std::unexpected(out_lengths.error());
  return std::pair{std::move(*out_values), std::move(*out_lengths)};
}
}  // namespace

ParakeetResult<std::pair<FloatTensor, Int64Tensor>> ParakeetModel::preprocess(const FloatTensor& waveforms,
                                                                              const Int64Tensor& lengths) {
  CZ_TRACE("Running Parakeet preprocessor inference...");
  static constexpr const char* names[] = {"waveforms", "waveforms_lens"};
  auto features = run_array_stage(*preprocessor_, names, waveforms, lengths, "features", "features_lens");
  // Applied only after a successful run and only when statistics were loaded; the lengths are not
  // touched.
  if (features && norm_stats_) norm_stats_->apply_to_features(features->first);
  return features;
}

ParakeetResult<std::pair<FloatTensor, Int64Tensor>> ParakeetModel::encode(const FloatTensor& features,
                                                                          const Int64Tensor& lengths) {
  CZ_TRACE("Running Parakeet encoder inference...");
  static constexpr const char* names[] = {"audio_signal", "length"};
  auto encoded = run_array_stage(*encoder_, names, features, lengths, "outputs", "encoded_lengths");
  if (!encoded) return encoded;
  // The rank is checked first because the code that follows, here and in `decode_item`, takes the
  // axes as batch, values and frames by position.
  if (encoded->first.rank() != 3) {
    return std::unexpected(
        ParakeetError::shape(fmt::format("encoder output of shape {}", shape_text(encoded->first.shape))));
  }
  // Turns [batch, values, frames] into [batch, frames, values], so the values of one frame lie
  // side by side. `decode_item` can then pass a frame as a plain span, without gathering it from
  // all over the array.
  auto frames = swap_last_two_axes(encoded->first);
  if (!frames) return std::unexpected(ParakeetError::shape("encoder output is not well formed"));
  return std::pair{std::move(*frames), std::move(encoded->second)};
}

// ---- Decoder --------------------------------------------------------------------------------------------------

ParakeetResult<DecoderState> ParakeetModel::create_decoder_state() {
  // Builds an all-zero state in the size the decoder itself declares, so no layer count or width
  // is fixed in this code.
  auto zero_state = [&](const char* name) -> ParakeetResult<FloatTensor> {
    const auto index = decoder_joint_->input_index(name);
    if (!index) return std::unexpected(ParakeetError::input_not_found(name));
    try {
      const auto info = decoder_joint_->session.GetInputTypeInfo(*index);
      if (info.GetONNXType() != ONNX_TYPE_TENSOR) return std::unexpected(ParakeetError::tensor_shape(name));
      // A free axis reads as -1. Declared dimensions [2, -1, 640] give zeros of shape [2, 1, 640],
      // with batch size 1 to match the single frame each step decodes.
      const auto dims = info.GetTensorTypeAndShapeInfo().GetShape();
      // Only the batch axis may be free: the other two size the zero state.
      if (dims.size() != 3 || dims[0] <= 0 || dims[2] <= 0) return std::unexpected(ParakeetError::tensor_shape(name));
      return FloatTensor::zeros({dims[0], 1, dims[2]});
    } catch (const std::exception& e) {
      return std::unexpected(ParakeetError::ort(e.what()));
    }
  };
  auto s1 = zero_state("input_states_1");
  if (!s1) return std::unexpected(s1.error());
  auto s2 = zero_state("input_states_2");
  if (!s2) return std::unexpected(s2.error());
  return DecoderState{std::move(*s1), std::move(*s2)};
}

// Scores one frame without changing `state`. The new state is returned beside the scores, so the
// caller can drop it when the step yields a blank.
ParakeetResult<std::pair<std::vector<float>, DecoderState>> ParakeetModel::decode_step(
    std::span<const std::int32_t> tokens, const DecoderState& state, std::span<const float> frame) {
  CZ_TRACE("Running Parakeet decoder inference...");
  static constexpr const char* names[] = {"encoder_outputs", "targets", "target_length", "input_states_1",
                                          "input_states_2"};
  // Only the last token is fed in, as earlier ones act through the recurrent state. Before the
  // first token the blank stands in as the start symbol.
  const std::int32_t target = tokens.empty() ? blank_idx_ : tokens.back();
  const std::int32_t target_length = 1;
  const std::array<std::int64_t, 3> frame_shape{1, static_cast<std::int64_t>(frame.size()), 1};
  const std::array<std::int64_t, 2> target_shape{1, 1};
  const std::array<std::int64_t, 1> length_shape{1};
  std::vector<Ort::Value> inputs;
  // The inputs view `target`, `target_length`, the shapes' data and the caller's state and frame,
  // all of which stay alive until the run below has returned.
  try {
    inputs.push_back(view_tensor<float>(frame, frame_shape));
    inputs.push_back(view_tensor<std::int32_t>(std::span(&target, 1), target_shape));
    inputs.push_back(view_tensor<std::int32_t>(std::span(&target_length, 1), length_shape));
    inputs.push_back(view_tensor(state.state1));
    inputs.push_back(view_tensor(state.state2));
  } catch (const std::exception& e) {
    return std::unexpected(ParakeetError::ort(e.what()));
  }
  auto outputs = decoder_joint_->run(names, inputs);
  if (!outputs) return std::unexpected(outputs.error());
  auto scores = decoder_joint_->take<float>(*outputs, "outputs");
  if (!scores) return std::unexpected(scores.error());
  CZ_TRACE("Parakeet Logits shape: {}, vocab_size: {}", shape_text(scores->shape), vocab_size_);
  auto s1 = decoder_joint_->take<float>(*outputs, "output_states_1");
  if (!s1) return std::unexpected(s1.error());
  auto s2 = decoder_joint_->take<float>(*outputs, "output_states_2");
  if (!s2) return std::unexpected(s2.error());
  // Takes the single batch entry and uses its elements as one flat list: a joint output of shape
  // [1, 1, 1, 1030] becomes 1030 scores.
  auto flat = index_first_axis(*scores, 0);
  if (!flat)
    return std::unexpected(ParakeetError::shape(fmt::format("joint output of shape {}", shape_text(scores->shape))));
  // These states are the inputs of a later step, so a wrong rank is reported here and not by that
  // later run.
  if (s1->rank() != 3 || s2->rank() != 3)
    return std::unexpected(ParakeetError::shape(
        fmt::format("decoder states of shapes {} and {}", shape_text(s1->shape), shape_text(s2->shape))));
  return std::pair{std::move(flat->data), DecoderState{std::move(*s1), std::move(*s2)}};
}

// Ids outside the vocabulary are left out, which could make the result shorter than `ids`. Tokens
// from `decode_item` are picked below the vocabulary size, so theirs stay in step with the frame
// list.
std::vector<std::string> ParakeetModel::decode_tokens(std::span<const std::int32_t> ids) const {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto id : ids) {
    if (id >= 0 && static_cast<std::size_t>(id) < vocab_.size()) out.push_back(vocab_[static_cast<std::size_t>(id)]);
  }
  return out;
}

// The two lists run in parallel: `frames[i]` is the encoder frame at which `tokens[i]` was
// emitted.
struct ParakeetModel::DecodedItem {
  std::vector<std::int32_t> tokens;
  std::vector<std::uint64_t> frames;
};

ParakeetResult<ParakeetModel::DecodedItem> ParakeetModel::decode_item(const FloatTensor& encoded, std::size_t item,
                                                                      std::int64_t length,
                                                                      std::optional<config::BatchAudioJob> job) {
  const std::size_t time_frames = frame_count(encoded.shape[1]);
  const std::size_t dim = frame_count(encoded.shape[2]);
  // A length past the encoder's time axis would read frames that are not there.
  std::size_t frames_to_decode = frame_count(length);
  // A length of 60 over 50 frames decodes 50, and a length of -1 decodes none; both are logged and
  // neither is an error.
  if (length < 0 || frames_to_decode > time_frames) {
    frames_to_decode = std::min(frames_to_decode, time_frames);
    CZ_WARN("Parakeet encoded length {} is outside the encoder output's {} frames; decoding {} frames", length,
            time_frames, frames_to_decode);
  }

  auto state = create_decoder_state();
  if (!state) return std::unexpected(state.error());
  DecodedItem out;
  std::size_t t = 0;
  // Counts the tokens emitted in a row without leaving the current frame.
  std::size_t emitted_at_frame = 0;
  bool logged_durations = false;
  // Items lie one after another, each taking `time_frames * dim` values, whatever its own length
  // is.
  const float* item_frames = encoded.data.data() + item * time_frames * dim;
  while (t < frames_to_decode) {
    // Checked before every decoder step, so a request takes effect after one short run at most.
    // The tokens found so far are discarded.
    if (util::cancelled_for_exit() || config::batch_abort_requested(job)) {
      return std::unexpected(ParakeetError::aborted());
    }
    auto step = decode_step(out.tokens, *state, std::span<const float>(item_frames + t * dim, dim));
    if (!step) return std::unexpected(step.error());
    auto& [scores, next_state] = *step;
    const std::size_t y = scores.size();
    // Scores beyond the vocabulary are duration scores. With 1025 tokens and 1030 scores, the last
    // five are durations 0 to 4, and the index of the best one is the number of frames to move on.
    const bool has_durations = y > vocab_size_;
    if (has_durations && !logged_durations) {
      CZ_DEBUG("TDT decode: vocab={}, duration_bins={}", vocab_size_, y - vocab_size_);
      logged_durations = true;
    }
    // An output shorter than the vocabulary is searched only as far as it goes; with no scores at
    // all the step counts as a blank.
    const std::size_t token_scores = std::min<std::size_t>(y, vocab_size_);
    const auto token = token_scores == 0
                           ? blank_idx_
                           : static_cast<std::int32_t>(greedy_argmax(std::span(scores.data(), token_scores)));
    const std::size_t duration =
        has_durations ? greedy_argmax(std::span(scores.data() + vocab_size_, y - vocab_size_)) : 0;

    std::size_t advance = 1;
    // A blank adds no token and keeps the old decoder state, since the state follows emitted
    // tokens only. It moves at least one frame even when the best duration is 0; otherwise the
    // same inputs would give the same blank for ever.
    if (token == blank_idx_) {
      emitted_at_frame = 0;
      advance = has_durations && duration >= 2 ? duration : 1;
    } else {
      *state = std::move(next_state);
      out.tokens.push_back(token);
      // The frame is recorded before `t` moves, so the timestamp is where the token was found and
      // not where decoding goes on.
      out.frames.push_back(t);
      const std::size_t emitted = emitted_at_frame + 1;
      if (has_durations && duration > 0) {
        advance = duration;
        // A positive duration leaves the frame, so the count starts afresh.
        emitted_at_frame = 0;
      } else if (emitted < MAX_TOKENS_PER_FRAME) {
        advance = 0;
        emitted_at_frame = emitted;
      } else {
        advance = 1;
        emitted_at_frame = 0;
      }
    }
    // A long duration may jump past the end: at frame 48 of 50, a step of 4 gives 52 and the loop
    // condition ends decoding before another frame is read.
    t += advance;
  }
  // No tokens is a valid outcome, as for silence; the item simply yields an empty list.
  if (out.tokens.empty()) {
    CZ_DEBUG("Parakeet decoded zero tokens (all blank) for audio with {} encoding timesteps - audio may be too short "
             "or low energy",
             length);
  }
  return out;
}

ParakeetResult<std::vector<TimestampedResult>> ParakeetModel::recognize_batch(const FloatTensor& waveforms,
                                                                              const Int64Tensor& lengths,
                                                                              std::optional<config::BatchAudioJob> job) {
  auto features = preprocess(waveforms, lengths);
  if (!features) return std::unexpected(features.error());
  auto encoded = encode(features->first, features->second);
  if (!encoded) return std::unexpected(encoded.error());
  const auto& [frames, encoded_lengths] = *encoded;
  // The smaller of the two counts is used, so neither the frames nor the lengths are read past
  // their end.
  const std::size_t items = std::min(frame_count(frames.shape[0]), encoded_lengths.data.size());
  std::vector<TimestampedResult> results;
  results.reserve(items);
  for (std::size_t b = 0; b < items; ++b) {
    auto decoded = decode_item(frames, b, encoded_lengths.data[b], job);
    // One failed or aborted item ends the whole batch, and the results of the items before it are
    // dropped.
    if (!decoded) return std::unexpected(decoded.error());
    results.push_back(make_timestamped_result(decode_tokens(decoded->tokens), decoded->frames));
  }
  return results;
}

ParakeetResult<TimestampedResult> ParakeetModel::transcribe_samples(std::vector<float> samples,
                                                                    std::optional<config::BatchAudioJob> job) {
  // The length is taken before the samples are moved into the tensor, since both the shape and the
  // length input need it.
  const auto n = static_cast<std::int64_t>(samples.size());
  const FloatTensor waveforms{{1, n}, std::move(samples)};
  const Int64Tensor lengths{{1}, {n}};
  auto results = recognize_batch(waveforms, lengths, job);
  if (!results) return std::unexpected(results.error());
  // Unlike an item without tokens, a batch without any item is an error.
  if (results->empty()) return std::unexpected(ParakeetError::io("No transcription result returned"));
  return std::move(results->front());
}

}  // namespace corvane::parakeet_engine
