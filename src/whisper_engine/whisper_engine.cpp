/*
 * Finds speech model files on disk, loads one model at a time through whisper.cpp and turns float
 * samples into cleaned text, optionally with word timings and a confidence. discover_models fills
 * the model map that load_model looks names up in, so a scan has to come before the first load.
 * Loads and unloads run one after another under an operation lock, while a transcription holds the
 * read side of the context lock until its run returns. File and model work goes to the runtime's
 * blocking pool; the coroutines plan it and publish the results in separately locked cells. Text
 * and language that the caller reports as accepted feed the planning of later calls.
 */
#include "whisper_engine/whisper_engine.h"

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "util/debug_format.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"
#include "whisper_engine/download_registry.h"
#include "whisper_engine/dtw_preset.h"
#include "whisper_engine/huggingface.h"
#include "whisper_engine/transcript_cleanup.h"
#include "whisper_engine/whisper_context.h"

namespace corvane::whisper_engine {

namespace fs = std::filesystem;
using speech::WordTiming;

namespace {

constexpr std::string_view kLogTarget = "corvane::whisper_engine::whisper_engine";
// Samples per second, kept as a double so that the division in transcribe keeps fractions: 24000
// samples give 1.5 s.
constexpr double SAMPLE_RATE = 16000.0;

// A field of the engine with its own lock; shared so that a running job can keep one alive by itself.
template <class T>
struct Cell {
  // Nothing ties the lock to the value: code that touches value must hold a guard on this lock
  // itself.
  shell::AsyncRwLock lock;
  // Value-initialised, so a new cell holds false, zero, null or an empty optional, depending on T.
  T value{};
};
template <class T>
using CellPtr = std::shared_ptr<Cell<T>>;

template <class T>
CellPtr<T> make_cell() {
  return std::make_shared<Cell<T>>();
}

// Returns a copy and drops the read guard on return, so the caller works on a snapshot. Two reads
// in a row are not one atomic view. The raw pointer must stay valid until the task has finished.
template <class T>
shell::Task<T> read_cell(Cell<T>* cell) {
  auto guard = co_await cell->lock.read();
  co_return cell->value;
}

// Guards a process-wide setting. A plain mutex is enough because it is held just for a move or a
// copy and never across a co_await.
std::mutex g_custom_words_path_mutex;
std::optional<fs::path> g_custom_words_path;

std::string bool_text(bool value) { return value ? "true" : "false"; }
std::string gate_text(const std::optional<bool>& gate) { return gate ? bool_text(*gate) : std::string("none"); }

// The two values without a head set of their own leave the switch and share the final return with
// any value outside the enum.
std::string_view preset_name(whisper_alignment_heads_preset preset) {
  switch (preset) {
    case WHISPER_AHEADS_TINY_EN: return "TinyEn";
    case WHISPER_AHEADS_TINY: return "Tiny";
    case WHISPER_AHEADS_BASE_EN: return "BaseEn";
    case WHISPER_AHEADS_BASE: return "Base";
    case WHISPER_AHEADS_SMALL_EN: return "SmallEn";
    case WHISPER_AHEADS_SMALL: return "Small";
    case WHISPER_AHEADS_MEDIUM_EN: return "MediumEn";
    case WHISPER_AHEADS_MEDIUM: return "Medium";
    case WHISPER_AHEADS_LARGE_V1: return "LargeV1";
    case WHISPER_AHEADS_LARGE_V2: return "LargeV2";
    case WHISPER_AHEADS_LARGE_V3: return "LargeV3";
    case WHISPER_AHEADS_LARGE_V3_TURBO: return "LargeV3Turbo";
    case WHISPER_AHEADS_CUSTOM: return "Custom";
    case WHISPER_AHEADS_NONE:
    case WHISPER_AHEADS_N_TOP_MOST: break;
  }
  return "None";
}

// A custom mode brings its own list of heads, so the log shows their count in place of a preset
// name, for example "Custom(6 heads)".
std::string dtw_mode_text(const dtw_preset::DtwMode& mode) {
  if (mode.preset == WHISPER_AHEADS_CUSTOM) return fmt::format("Custom({} heads)", mode.heads.size());
  return fmt::format("Preset({})", preset_name(mode.preset));
}

// A given mode turns token timestamps on and overrides the flash_attn argument; without a mode the
// argument is used as it is and timestamps stay off.
whisper_context_params context_params(const std::optional<dtw_preset::DtwMode>& dtw, bool flash_attn) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  // Always set: whisper.cpp's defaults turn flash attention on, which silently switches DTW off.
  params.flash_attn = dtw ? false : flash_attn;
  params.gpu_device = 0;
  params.dtw_token_timestamps = dtw.has_value();
  if (dtw) {
    params.dtw_aheads_preset = dtw->preset;
    params.dtw_aheads.n_heads = dtw->heads.size();
    params.dtw_aheads.heads = dtw->heads.data();
    params.dtw_mem_size = 268435456;
  } else {
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_mem_size = 134217728;
  }
  return params;
}

// Reports failure through the error string, and the caller tests that string rather than the
// returned path. The folder is only computed here, not created.
fs::path fallback_models_dir(std::string& error) {
  std::error_code ec;
  (void)fs::current_path(ec);
  // The current directory does not become part of the result; failing to read it simply ends the
  // fallback with an error.
  if (ec) {
    error = "Failed to get current directory: " + ec.message();
    return {};
  }
  CZ_WARN("WhisperEngine: No models directory provided, using fallback path");
  fs::path base;
  // A relative XDG_CONFIG_HOME is ignored. With "conf" there and HOME set to /home/u, the result
  // is /home/u/.config/Corvane/models.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".config";
  } else {
    error = "Could not find system data directory";
    return {};
  }
  return base / "Corvane" / "models";
}

// What the folder holds for the catalogue, read without any lock.
struct FileProbe {
  // Stays false when the size could not be read, which covers a missing file as well as one that
  // cannot be queried.
  bool present = false;
  std::uint64_t size = 0;
  std::optional<util::Status> header;  // read only for files that pass the size rule
};
struct FolderProbe {
  // Holds one entry per catalogue model in catalogue order, absent files included, because
  // discover_models pairs it with built_in_models() by index.
  std::vector<FileProbe> built_in;
  std::vector<huggingface::CustomModelInfo> custom;
};

// Both floors apply, so a file has to reach the larger one; a size exactly equal to it passes. The
// probe and discover_models share this test, which keeps them agreed on which files had their
// header read.
bool too_small(std::uint64_t size, const BuiltInModel& model) {
  return size < 2 * MIB || size < minimum_file_size(model);
}

// Meant for the blocking pool: it reads just the disk and returns plain data, so no cell has to
// stay locked during slow file access.
FolderProbe probe_models_folder(const fs::path& folder) {
  FolderProbe probe;
  for (const auto& model : built_in_models()) {
    FileProbe file;
    std::error_code ec;
    const fs::path path = folder / model_file_name(model.name);
    // The error_code overload keeps a missing file from throwing; it is an ordinary result here.
    const auto size = fs::file_size(path, ec);
    if (!ec) {
      file.present = true;
      file.size = size;
      if (!too_small(size, model)) file.header = validate_model_file_header(path);
    }
    probe.built_in.push_back(std::move(file));
  }
  probe.custom = huggingface::scan_custom_models(huggingface::custom_models_dir(folder));
  return probe;
}

// One run of whisper.cpp with what it needs; lives on the blocking pool until the run returns. The read side of
// the context is released first, then the context reference (declared in reverse).
struct RunJob {
  // Owns the lock that the guard below refers to, so the lock outlives the run even if the engine
  // is destroyed meanwhile. It must stay declared before the guard.
  CellPtr<std::shared_ptr<WhisperContext>> context_cell;
  std::shared_ptr<WhisperContext> context;
  std::vector<float> samples;
  TierConfig tier;
  int threads = 1;
  CallLanguage plan;
  bool dtw = false;  // timestamps, the timestamp mask and word collection
  // run_inference passes the address of this member on with the run parameters, so the job must
  // stay in place during a run. Holding it through a shared_ptr ensures that.
  AbortRequest abort;
  shell::AsyncRwLock::ReadGuard guard;
};

struct SegmentText {
  std::string text;
  // Mean token probability of the segment, or 0.1 if the segment has no tokens.
  float score = 0.0f;
};
struct RunOutput {
  std::vector<SegmentText> segments;
  bool words_on = false;
  // Parallel to token_texts: index k in both means the same token. Both stay empty unless words_on
  // is set.
  std::vector<whisper_token_data> tokens;
  std::vector<std::string> token_texts;
  whisper_token end_of_text = 0;
  // A negative id means that no language is known, and reported_language then reports none.
  int lang_id = -1;
};

// Appends whisper.cpp's own message if there is one. That text belongs to this run because
// run_once clears the stored error just before starting. The relaxed load suffices since the flag
// is read for its own value alone.
std::string run_error(int code, const AbortRequest& abort) {
  std::string message = fmt::format("whisper.cpp transcription failed (code {})", code);
  const std::string detail = last_whisper_error();
  if (!detail.empty()) message += ": " + detail;
  if (abort.fired.load(std::memory_order_relaxed)) message += " (stopped by a pause or cancel request)";
  return message;
}

// A run on a state lent by the context; `clean` tells whether the state may serve the next run.
struct LentState {
  WhisperState state;
  bool clean = false;
};

// Runs the model once and hands the used state to the caller, who reads the results from it and
// then gives it back to the context. After a failed run the state is not returned to the context.
// params is a copy, so hooking the watch into it leaves the caller's parameters alone.
util::Result<LentState> run_once(RunJob& job, whisper_full_params params) {
  // No samples: whisper.cpp would run on the spectrogram a used state still holds.
  auto state = job.samples.empty() ? WhisperState::create(*job.context) : job.context->lend_state();
  if (!state) return std::unexpected(state.error());
  // Must be attached before the run and live past it, because state_left_clean judges the state by
  // what the watch recorded.
  RunWatch watch;
  watch_run(params, watch);
  // Without this, a failure with no message of its own would be reported with the text of an
  // earlier one.
  clear_whisper_error();
  const int rc = whisper_full_with_state(job.context->get(), state->get(), params, job.samples.data(),
                                         static_cast<int>(job.samples.size()));
  if (rc != 0) return util::fail(run_error(rc, job.abort));
  const bool clean = state_left_clean(params, job.samples.size(), rc, watch);
  return LentState{std::move(*state), clean};
}

// Runs the model, repeats the run without timestamps if the first gave no segments, and then
// copies everything needed out of the whisper state. A plain job asks for no timestamps from the
// start and is not repeated.
util::Result<RunOutput> run_inference(RunJob& job) {
  route_whisper_logs();
  whisper_context* ctx = job.context->get();
  const auto params = full_params_for_call(job.tier, job.plan, job.threads, !job.dtw, job.dtw, &job.abort);
  auto state = run_once(job, params);
  if (!state) return std::unexpected(state.error());
  RunOutput out;
  out.words_on = job.dtw;
  if (job.dtw && whisper_full_n_segments_from_state(state->state.get()) == 0) {
    CZ_WARN("[DTW_RETRY] DTW path returned 0 segments (single-timestamp skip heuristic); retrying with "
            "no_timestamps=true to recover chunk text [transcription.chunk_skip.dtw_safeguard_fired]");
    // The retry gives up timestamps to get the text back, so words_on goes false below and the
    // transcription ends with text and confidence but no word list.
    const auto retry_params = full_params_for_call(job.tier, job.plan, job.threads, true, false, nullptr);
    // Given back before the second run so that the context can lend it again. From here until the
    // emplace below, state holds a moved-from value and must not be read.
    job.context->take_back(std::move(state->state), state->clean);
    auto retried = run_once(job, retry_params);
    if (!retried) return std::unexpected(retried.error());
    state.emplace(std::move(*retried));
    out.words_on = false;
  }
  whisper_state* st = state->state.get();
  const int n_segments = whisper_full_n_segments_from_state(st);
  for (int i = 0; i < n_segments; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(st, i);
    // A segment without text is dropped whole: its tokens and its score do not reach the output
    // either.
    if (text == nullptr) continue;
    const int n_tokens = whisper_full_n_tokens_from_state(st, i);
    // A low stand-by score: a segment with text but no tokens pulls the overall confidence down
    // without counting as zero.
    float score = 0.1f;
    if (n_tokens > 0) {
      double sum = 0.0;
      for (int j = 0; j < n_tokens; ++j) sum += whisper_full_get_token_p_from_state(st, i, j);
      // Plain mean over the tokens: probabilities 0.9, 0.8 and 0.7 give 0.8. The n_tokens check
      // above rules out a division by zero.
      score = static_cast<float>(sum / n_tokens);
    }
    if (out.words_on) {
      for (int j = 0; j < n_tokens; ++j) {
        out.tokens.push_back(whisper_full_get_token_data_from_state(st, i, j));
        const char* token_text = whisper_full_get_token_text_from_state(ctx, st, i, j);
        // A missing text still adds an empty string, otherwise the texts would slip against the
        // tokens.
        out.token_texts.push_back(token_text ? util::utf8_lossy(token_text) : std::string());
      }
    }
    out.segments.push_back({util::utf8_lossy(text), score});
  }
  out.end_of_text = whisper_token_eot(ctx);
  out.lang_id = whisper_full_lang_id_from_state(st);
  // Comes last because a later run may borrow the state as soon as it is back; the segments,
  // tokens and language id have been copied by now.
  job.context->take_back(std::move(state->state), state->clean);
  return out;
}

// Trims each segment, skips blank ones and joins the rest with single spaces: " Hello", "  " and
// "world " become "Hello world".
std::string joined_text(const std::vector<SegmentText>& segments) {
  std::string out;
  for (const auto& s : segments) {
    const std::string_view trimmed = util::utf8_trim(s.text);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += ' ';
    out += trimmed;
  }
  return std::string(util::utf8_trim(out));
}

// The two kinds of empty result differ. No value means that word timings are withheld for this
// text, while an empty list means that they were wanted but no word could be built from the
// tokens. Otherwise the words are matched to the cleaned text, which may have lost repetitions
// that the tokens still contain.
std::optional<std::vector<WordTiming>> word_timings(const RunOutput& run, const std::string& cleaned) {
  if (dtw_preset::has_cjk_majority(cleaned)) {
    CZ_DEBUG("[DTW] CJK-majority chunk detected; word timestamps suppressed (CJK policy)");
    return std::nullopt;
  }
  auto words = dtw_preset::group_whisper_tokens_into_words(run.tokens, run.token_texts, run.end_of_text);
  if (words.empty() && !util::utf8_trim(cleaned).empty()) {
    CZ_WARN("[DTW] No word timings could be grouped from the tokens of a {}-character transcript; returning an "
            "empty word list [transcription.word_timestamps.degraded_count.whisper]",
            util::utf8_scalar_count(cleaned));
    return std::vector<WordTiming>{};
  }
  return reconcile_word_timings_to_text(std::move(words), cleaned);
}

// Names a language only if it was left to the model: a given language, a translation or an empty
// text yields none. whisper.cpp returns null for an id it does not know, which also yields none.
std::optional<std::string> reported_language(const CallLanguage& plan, const std::string& cleaned, int lang_id) {
  if (plan.given || plan.translate || cleaned.empty() || lang_id < 0) return std::nullopt;
  const char* code = whisper_lang_str(lang_id);
  return code ? std::optional<std::string>(code) : std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

struct WhisperEngine::State {
  // Null while no model is loaded. Code that needs this lock and another cell's lock takes this
  // one first, as unload_model_locked and transcribe do; the reverse order could deadlock with an
  // unload.
  CellPtr<std::shared_ptr<WhisperContext>> context = make_cell<std::shared_ptr<WhisperContext>>();
  CellPtr<std::optional<std::string>> current_model = make_cell<std::optional<std::string>>();
  // Filled by discover_models alone; set_model_status changes entries but never adds one.
  CellPtr<std::map<std::string, ModelInfo>> available_models = make_cell<std::map<std::string, ModelInfo>>();
  // Tells whether the latest plain call was shorter than one second.
  CellPtr<bool> short_audio_active = make_cell<bool>();
  // Set once the short-audio warning has been logged, and cleared when audio of normal length
  // follows.
  CellPtr<bool> short_audio_warned = make_cell<bool>();
  // Counts plain calls; calls with confidence leave it alone.
  CellPtr<std::uint64_t> transcription_count = make_cell<std::uint64_t>();
  CellPtr<std::optional<std::string>> prompt_context = make_cell<std::optional<std::string>>();
  CellPtr<std::optional<std::string>> accepted_language = make_cell<std::optional<std::string>>();
  // Records how the loaded context was built, not what was last asked for; load_model compares it
  // and the flash attention flag with the new wish to decide on a reload.
  CellPtr<bool> loaded_dtw = make_cell<bool>();
  CellPtr<bool> loaded_flash_attn = make_cell<bool>();
  // Not cleared by an unload, so a later load that names no gate uses the last one again.
  CellPtr<std::optional<bool>> diarization_gate = make_cell<std::optional<bool>>();
  // Serialises whole loads and unloads, which take and release several cell locks on the way.
  std::shared_ptr<shell::AsyncMutex> operation_lock = std::make_shared<shell::AsyncMutex>();
};

shell::AsyncRwLock& WhisperEngineTestAccess::current_model_lock(WhisperEngine& engine) {
  return engine.state_->current_model->lock;
}

shell::AsyncRwLock& WhisperEngineTestAccess::context_lock(WhisperEngine& engine) {
  return engine.state_->context->lock;
}

// Does not wait: null can mean that no model is loaded or that the read lock was not free. The
// returned pointer keeps the context alive after an unload.
std::shared_ptr<WhisperContext> WhisperEngineTestAccess::loaded_context(WhisperEngine& engine) {
  auto guard = engine.state_->context->lock.try_read();
  return guard ? engine.state_->context->value : nullptr;
}

// Either half is also empty if its lock could not be taken at once, so an empty value does not
// prove that nothing was recorded.
std::pair<std::optional<std::string>, std::optional<std::string>> WhisperEngineTestAccess::accepted(
    WhisperEngine& engine) {
  std::pair<std::optional<std::string>, std::optional<std::string>> out;
  if (auto guard = engine.state_->prompt_context->lock.try_read()) out.first = engine.state_->prompt_context->value;
  if (auto guard = engine.state_->accepted_language->lock.try_read()) {
    out.second = engine.state_->accepted_language->value;
  }
  return out;
}

namespace commands {
// Passing no path switches the file off; load_custom_words_config then returns the default
// configuration.
void set_custom_words_config_path(std::optional<fs::path> path) {
  std::lock_guard lock(g_custom_words_path_mutex);
  g_custom_words_path = std::move(path);
}
std::optional<fs::path> get_custom_words_config_path() {
  std::lock_guard lock(g_custom_words_path_mutex);
  return g_custom_words_path;
}
}  // namespace commands

// Fails only if no folder was given and no fallback could be worked out. The folder is not checked
// here, so a missing one shows up later as models that are not present.
util::Result<std::shared_ptr<WhisperEngine>> WhisperEngine::new_with_models_dir(
    shell::Runtime& runtime, std::optional<fs::path> models_dir, EngineOptions options) {
  fs::path folder;
  if (models_dir) {
    folder = std::move(*models_dir);
  } else {
    std::string error;
    folder = fallback_models_dir(error);
    if (!error.empty()) return util::fail(error);
  }
  CZ_INFO("WhisperEngine using models directory: {}",
          util::redact_paths_in_text(util::utf8_lossy(folder.string())));
#ifdef NDEBUG
  CZ_INFO("Debug mode: {}", false);
#else
  CZ_INFO("Debug mode: {}", true);
#endif
  CZ_INFO("Linux build - whisper.cpp runs on the CPU backend (no GPU backend is linked)");
  CZ_INFO("Hardware acceleration support: {}", "CPU only");
  route_whisper_logs();
  // A profile in the options replaces hardware detection altogether, which also fixes the tier and
  // thread count derived from it.
  HardwareProfile profile = options.profile ? *options.profile : audio::capture::hardware_profile();
  // An empty sink is replaced here so that load_model can call the sink without testing it.
  AccelerationSink sink = options.acceleration_sink ? std::move(options.acceleration_sink)
                                                    : AccelerationSink(log_acceleration_event);
  return std::shared_ptr<WhisperEngine>(
      new WhisperEngine(runtime, std::move(folder), profile, std::move(sink), std::move(options.download)));
}

// The model map starts out empty; until discover_models has run, load_model answers that the model
// was not found.
WhisperEngine::WhisperEngine(shell::Runtime& runtime, fs::path models_dir, HardwareProfile profile,
                             AccelerationSink sink, DownloadOptions download)
    : runtime_(runtime),
      models_dir_(std::move(models_dir)),
      profile_(profile),
      acceleration_sink_(std::move(sink)),
      download_options_(std::move(download)),
      downloads_(std::make_shared<DownloadRegistry>()),
      state_(std::make_shared<State>()) {}

WhisperEngine::~WhisperEngine() = default;

// ---------------------------------------------------------------------------------------------------------------
// Catalogue

shell::Task<std::vector<ModelInfo>> WhisperEngine::discover_models() {
  // Probes the folder on the blocking pool, turns the findings into statuses, replaces the whole
  // map and returns the list with download progress laid over it. A status set by hand lasts until
  // the next scan, except that Downloading survives for a partial file.
  auto folder = models_dir_;
  auto work = [folder] { return probe_models_folder(folder); };
  auto pending = runtime_.spawn_blocking(std::move(work));
  FolderProbe probe = co_await std::move(pending);

  std::vector<ModelInfo> found;
  const auto models = built_in_models();
  for (std::size_t i = 0; i < models.size(); ++i) {
    const BuiltInModel& model = models[i];
    // The same index is valid in both lists because the probe adds an entry for absent files too.
    const FileProbe& file = probe.built_in[i];
    ModelInfo info{std::string(model.name), models_dir_ / model_file_name(model.name), model.size_mb,
                   std::string(model.accuracy), std::string(model.speed), model_status::Missing{},
                   std::string(model.description), false, std::nullopt};
    const std::uint64_t size_mib = file.size / MIB;
    const model_status::Corrupted corrupted{file.size, minimum_file_size(model)};
    if (!file.present) {
      info.status = model_status::Missing{};
    } else if (too_small(file.size, model)) {
      // Less than one MIB on disk counts as not there: half a MIB divides to 0 and gives Missing,
      // while one and a half gives 1 and goes on to the download check.
      if (size_mib == 0) {
        info.status = model_status::Missing{};
      } else {
        std::optional<std::uint8_t> downloading;
        {
          // The guard has to end with this block. If it lasted until the map is rewritten below,
          // the write lock would wait for this task's own read lock.
          auto guard = co_await state_->available_models->lock.read();
          const auto& map = state_->available_models->value;
          if (auto it = map.find(info.name); it != map.end()) {
            if (auto* d = std::get_if<model_status::Downloading>(&it->second.status)) downloading = d->progress;
          }
        }
        if (downloading) {
          CZ_DEBUG("Model {} appears to be downloading ({} MB so far, {}% complete)", info.name, size_mib,
                   *downloading);
          info.status = model_status::Downloading{*downloading};
        } else {
          CZ_WARN("Model file {} exists but is corrupted ({} MB, expected ~{} MB)", info.name, size_mib,
                  model.size_mb);
          info.status = corrupted;
        }
      }
    } else if (file.header && *file.header) {
      info.status = model_status::Available{};
    } else {
      CZ_WARN("Model file {} has correct size but appears corrupted (failed validation)", info.name);
      info.status = corrupted;
    }
    found.push_back(std::move(info));
  }

  const fs::path custom_dir = huggingface::custom_models_dir(models_dir_);
  for (const auto& custom : probe.custom) {
    ModelInfo info;
    info.name = custom.id;
    info.path = custom_dir / custom.filename;
    info.size_mb = static_cast<std::uint32_t>(custom.file_size_bytes / MIB);
    info.accuracy = "Unknown";
    info.speed = "Unknown";
    // No expected size is known for a custom file, so the minimum is given as 0.
    info.status = custom.is_valid ? ModelStatus(model_status::Available{})
                                  : ModelStatus(model_status::Corrupted{custom.file_size_bytes, 0});
    info.description = "Custom model: " + custom.display_name;
    info.is_custom = true;
    info.source_url = custom.source_url;
    found.push_back(std::move(info));
  }

  {
    auto guard = co_await state_->available_models->lock.write();
    auto& map = state_->available_models->value;
    map.clear();
    for (const auto& info : found) map.insert_or_assign(info.name, info);
  }
  // The overlay works on a map keyed by name, so it gets a temporary one. The stored map keeps the
  // scan's statuses, and the returned list keeps its order.
  std::map<std::string, ModelInfo> shown;
  for (const auto& info : found) shown.emplace(info.name, info);
  overlay_downloads(shown);
  // at() finds each name because the map was built from this same list.
  for (auto& info : found) info.status = shown.at(info.name).status;
  co_return found;
}

shell::Task<util::Status> WhisperEngine::validate_model_file(fs::path path) {
  auto work = [path] { return validate_model_file_header(path); };
  auto pending = runtime_.spawn_blocking(std::move(work));
  co_return co_await std::move(pending);
}

// The overlay changes the copy only, so live progress is not written into the stored map.
shell::Task<std::map<std::string, ModelInfo>> WhisperEngine::available_models() {
  auto map = co_await read_cell(state_->available_models.get());
  overlay_downloads(map);
  co_return map;
}

// Returns false for an unknown name without adding it. Without a path the entry keeps the one it
// has.
shell::Task<bool> WhisperEngine::set_model_status(std::string name, ModelStatus status,
                                                  std::optional<fs::path> path) {
  auto guard = co_await state_->available_models->lock.write();
  auto& map = state_->available_models->value;
  auto it = map.find(name);
  if (it == map.end()) co_return false;
  it->second.status = std::move(status);
  if (path) it->second.path = std::move(*path);
  co_return true;
}

// Waits while an unload holds the write side, so it answers for the state after that unload.
shell::Task<bool> WhisperEngine::is_model_loaded() {
  auto guard = co_await state_->context->lock.read();
  co_return state_->context->value != nullptr;
}

shell::Task<std::optional<std::string>> WhisperEngine::get_current_model() {
  co_return co_await read_cell(state_->current_model.get());
}

// For callers that cannot wait. No value can mean that no model is loaded or that the lock was not
// free at that moment.
std::optional<std::string> WhisperEngine::try_get_current_model() {
  auto guard = state_->current_model->lock.try_read();
  if (!guard) return std::nullopt;
  return state_->current_model->value;
}

// Reads the file afresh on each call, so edits count from the next call on. No path, a missing
// file, unreadable content or invalid JSON all give the default configuration instead of an error.
config::custom_words::CustomWordsConfigData WhisperEngine::load_custom_words_config() const {
  const auto path = commands::get_custom_words_config_path();
  if (!path) return {};
  std::error_code ec;
  if (!fs::exists(*path, ec)) return {};
  std::ifstream in(*path, std::ios::binary);
  std::ostringstream text;
  // An empty file takes this branch too: inserting a stream buffer that yields no characters sets
  // the fail bit.
  if (!in || !(text << in.rdbuf())) {
    CZ_DEBUG("Could not read custom words config: {}", util::os_error_text(errno));
    return {};
  }
  const std::string content = text.str();
  if (!util::is_valid_utf8(content)) {
    CZ_DEBUG("Could not read custom words config: {}", "stream did not contain valid UTF-8");
    return {};
  }
  util::OrderedJson value;
  try {
    value = util::OrderedJson::parse(content);
  } catch (const std::exception& e) {
    CZ_WARN("Failed to parse custom words config: {}", e.what());
    return {};
  }
  return config::custom_words::from_file_value(value);
}

// ---------------------------------------------------------------------------------------------------------------
// Loading

shell::Task<util::Status> WhisperEngine::load_model(std::string model_name, std::optional<bool> diarization_gate) {
  // Held until the load ends, so the checks, the unload and the publishing below are not mixed
  // with another load or unload.
  auto operation = co_await state_->operation_lock->lock();
  const auto current = co_await read_cell(state_->current_model.get());
  const auto stored_gate = co_await read_cell(state_->diarization_gate.get());
  // The argument wins, then the gate of the last load, then false. Loading with true, unloading
  // and loading again without a gate therefore still uses true.
  const bool gate = diarization_gate ? *diarization_gate : stored_gate.value_or(false);

  const auto mode = dtw_preset::dtw_mode_for_model(model_name);
  // Needs both a model with known alignment heads and an open gate. Flash attention depends on the
  // result, so it is worked out afterwards.
  const bool dtw = mode.has_value() && gate;
  const bool flash_attn = flash_attention_for(profile_, dtw);

  if (current && *current == model_name) {
    const bool loaded_dtw = co_await read_cell(state_->loaded_dtw.get());
    const bool loaded_flash = co_await read_cell(state_->loaded_flash_attn.get());
    // Both settings are fixed when a context is created, so a difference forces a reload. Opening
    // the gate on a model with a DTW mode turns dtw from false to true and reloads; on a model
    // without one dtw stays false, and just the gate is stored.
    if (loaded_dtw == dtw && loaded_flash == flash_attn) {
      {
        auto guard = co_await state_->diarization_gate->lock.write();
        state_->diarization_gate->value = gate;
      }
      CZ_INFO("Model {} already loaded with matching context config (dtw={}, flash_attn={}, gate={}), skipping "
              "reload",
              model_name, dtw, flash_attn, gate);
      co_return util::ok();
    }
  }

  // A copy, so the map is not locked during the long load.
  std::optional<ModelInfo> entry;
  {
    auto guard = co_await state_->available_models->lock.read();
    const auto& map = state_->available_models->value;
    if (auto it = map.find(model_name); it != map.end()) entry = it->second;
  }
  if (!entry) co_return util::fail(fmt::format("Model {} not found", model_name));
  // These checks trust the map as the last scan or set_model_status left it. They come before the
  // unload, so a request refused here leaves the current model in place.
  if (std::holds_alternative<model_status::Missing>(entry->status)) {
    co_return util::fail(fmt::format("Model {} is not downloaded", model_name));
  }
  if (std::holds_alternative<model_status::Downloading>(entry->status)) {
    co_return util::fail(fmt::format("Model {} is currently downloading", model_name));
  }
  if (auto* error = std::get_if<model_status::Error>(&entry->status)) {
    co_return util::fail(fmt::format("Model {} has error: {}", model_name, error->message));
  }
  if (std::holds_alternative<model_status::Corrupted>(entry->status)) {
    co_return util::fail(fmt::format("Model {} is corrupted and cannot be loaded", model_name));
  }

  // From here on the old model is gone, so a failure further down ends with no model loaded.
  if (current) {
    CZ_INFO("Unloading current model '{}' before loading '{}' (diarization gate {} -> {})", *current, model_name,
            gate_text(stored_gate), bool_text(gate));
    // The locked variant is needed because this task already holds the operation lock that
    // unload_model would ask for.
    co_await unload_model_locked();
  }

  CZ_INFO("Loading model: {}", model_name);
  const TierConfig tier = tier_config(profile_);
  // Type 0 is the F32 format named in the message. If the type cannot be read, the empty optional
  // differs from 0 and the load goes on.
  if (huggingface::read_ggml_ftype(entry->path) == std::optional<std::uint32_t>(0)) {
    co_return util::fail(fmt::format(
        "Model '{}' uses F32 format which is not supported by whisper.cpp. Please download the F16 (.bin) or "
        "quantized (q5_0, q5_1) version instead.",
        model_name));
  }

  if (gate && !mode) {
    CZ_WARN("[DTW] No supported DTW alignment-heads mode for model '{}'; word timestamps will not be available "
            "(Distil or unknown custom model). [transcription.word_timestamps.degraded_count.whisper]",
            model_name);
  } else if (!gate) {
    CZ_INFO("[DTW] Diarization gate off for '{}': DTW word-timestamps skipped, flash_attn={} (tier rule)",
            model_name, flash_attn);
  } else {
    CZ_INFO("[DTW] DTW word-timestamps enabled for '{}' (flash_attn=false, mode={})", model_name,
            dtw_mode_text(*mode));
  }

  const whisper_context_params params = context_params(dtw ? mode : std::nullopt, flash_attn);
  const bool prefer_gpu = tier.gpu_wanted;
  const std::string path = entry->path.string();
  auto work = [prefer_gpu, path, params]() -> util::Result<LoadedContext> {
    try {
      return load_with_cpu_fallback(prefer_gpu, path, params);
    } catch (const std::exception& e) {
      // The start of this message is tested after the await, so the two strings must be changed
      // together.
      return util::fail(fmt::format("Whisper model-load task join error: {}", e.what()));
    }
  };
  auto pending = runtime_.spawn_blocking(std::move(work));
  auto loaded = co_await std::move(pending);
  if (!loaded) {
    // A thrown exception is passed on as it is; an ordinary load error gets the model name in
    // front.
    if (loaded.error().starts_with("Whisper model-load task join error")) co_return std::unexpected(loaded.error());
    co_return util::fail(fmt::format("Failed to load model {}: {}", model_name, loaded.error()));
  }

  {
    auto guard = co_await state_->context->lock.write();
    state_->context->value = loaded->context;
  }
  {
    auto guard = co_await state_->current_model->lock.write();
    state_->current_model->value = model_name;
  }
  {
    auto guard = co_await state_->loaded_dtw->lock.write();
    state_->loaded_dtw->value = dtw;
  }
  {
    auto guard = co_await state_->loaded_flash_attn->lock.write();
    state_->loaded_flash_attn->value = flash_attn;
  }
  {
    auto guard = co_await state_->diarization_gate->lock.write();
    // Stored after success only: a failed load leaves the earlier gate for the next attempt.
    state_->diarization_gate->value = gate;
  }

  const std::string acceleration =
      acceleration_text(profile_.gpu_type, loaded->gpu_used, loaded->gpu_error.has_value());
  // A custom model is reported under the fixed word "custom", so its own id stays out of this
  // field.
  AccelerationReport report{profile_.gpu_type,  std::string(gpu_class_label(profile_.gpu_type)),
                            profile_.performance_tier, loaded->gpu_used, loaded->gpu_error,
                            entry->is_custom ? std::string("custom") : model_name};
  acceleration_sink_(report);
  CZ_INFO("Successfully loaded model: {} with {} (Performance Tier: {}, Beam Size: {}, Threads: {})", model_name,
          acceleration, audio::capture::performance_tier_name(profile_.performance_tier), tier.beam_size,
          whisper_thread_count(profile_));
  co_return util::ok();
}

// Returns false if there was nothing to unload, which is not an error.
shell::Task<bool> WhisperEngine::unload_model() {
  auto operation = co_await state_->operation_lock->lock();
  co_return co_await unload_model_locked();
}

// The caller must already hold the operation lock. The result tells whether a context was actually
// dropped.
shell::Task<bool> WhisperEngine::unload_model_locked() {
  // The context's write side is held until the name and flags are reset, so no reader sees a context without
  // its name or a name without its flags. It is granted only once running transcriptions have returned.
  auto context_guard = co_await state_->context->lock.write();
  // Declared after the guard and so destroyed before it: this reference is given up while the
  // write side is still held.
  std::shared_ptr<WhisperContext> old = std::move(state_->context->value);
  state_->context->value.reset();
  if (old) CZ_INFO("Whisper model unloaded");
  {
    auto guard = co_await state_->current_model->lock.write();
    state_->current_model->value.reset();
  }
  {
    auto guard = co_await state_->loaded_dtw->lock.write();
    state_->loaded_dtw->value = false;
  }
  {
    auto guard = co_await state_->loaded_flash_attn->lock.write();
    state_->loaded_flash_attn->value = false;
  }
  co_return old != nullptr;
}

// Empty until a first load has succeeded; after an unload it still gives the last gate.
shell::Task<std::optional<bool>> WhisperEngine::loaded_diarization_gate() {
  co_return co_await read_cell(state_->diarization_gate.get());
}

// ---------------------------------------------------------------------------------------------------------------
// Transcription

shell::Task<util::Result<WhisperTranscription>> WhisperEngine::transcribe_audio_with_confidence(
    std::vector<float> samples, std::optional<std::string> language, std::optional<config::BatchAudioJob> batch_job) {
  // This kind fills in confidence and, if the context was built for it, word timings. It takes no
  // part in the short-audio warnings or the call count.
  return transcribe(CallKind::WithConfidence, std::move(samples), std::move(language), batch_job);
}

// This kind keeps the short-audio state and the call count, and leaves confidence and words unset.
shell::Task<util::Result<WhisperTranscription>> WhisperEngine::transcribe_audio(
    std::vector<float> samples, std::optional<std::string> language, std::optional<config::BatchAudioJob> batch_job) {
  return transcribe(CallKind::Plain, std::move(samples), std::move(language), batch_job);
}

shell::Task<util::Result<WhisperTranscription>> WhisperEngine::transcribe(
    CallKind kind, std::vector<float> samples, std::optional<std::string> language,
    std::optional<config::BatchAudioJob> batch_job) {
  // whisper.cpp's encoder crashes on no samples at all: nothing unfit reaches the model.
  if (auto fit = speech::check_engine_input(samples); !fit) co_return std::unexpected(fit.error());
  auto job = std::make_shared<RunJob>();
  job->context_cell = state_->context;
  // Taken before the pointer is read and kept in the job until the run returns, so an unload waits
  // for this transcription instead of pulling the context away.
  job->guard = co_await state_->context->lock.read();
  job->context = state_->context->value;
  if (!job->context) co_return util::fail(std::string(NO_MODEL_LOADED));

  // Duration and count are taken now because the samples are moved into the job right after.
  const double duration = static_cast<double>(samples.size()) / SAMPLE_RATE;
  const std::size_t sample_count = samples.size();
  job->samples = std::move(samples);
  job->tier = tier_config(profile_);
  job->threads = whisper_thread_count(profile_);
  // Read under the context's read side, so an unload cannot reset the flag between the two reads.
  // Plain calls keep false and run without timestamps.
  if (kind == CallKind::WithConfidence) job->dtw = co_await read_cell(state_->loaded_dtw.get());
  // These are copies: text or a language accepted while this run is under way affects later calls
  // only.
  const auto accepted_language = co_await read_cell(state_->accepted_language.get());
  const auto prompt_context = co_await read_cell(state_->prompt_context.get());
  job->plan = plan_call_language(language, accepted_language, prompt_context);
  job->abort.batch_job = batch_job;

  std::uint64_t number = 0;
  if (kind == CallKind::Plain) {
    // One warning per series of short clips. With clips of 0.5, 0.6, 2.0 and 0.4 s, the first
    // warns, the second stays quiet, the third logs the return to normal and rearms the warning,
    // and the fourth warns again.
    const bool short_audio = duration < 1.0;
    // Read before the flag is overwritten below, since the log condition further down needs the
    // previous call's state.
    const bool was_active = co_await read_cell(state_->short_audio_active.get());
    if (short_audio) {
      {
        auto guard = co_await state_->short_audio_warned->lock.write();
        if (!state_->short_audio_warned->value) {
          state_->short_audio_warned->value = true;
          CZ_WARN("Audio duration is short ({:.1f}s < 1.0s). Consider padding the input audio with silence. "
                  "Further short audio warnings will be suppressed.",
                  duration);
        }
      }
      auto guard = co_await state_->short_audio_active->lock.write();
      state_->short_audio_active->value = true;
    } else {
      if (was_active) {
        CZ_INFO("Audio duration normalized, resuming transcription");
        auto guard = co_await state_->short_audio_warned->lock.write();
        state_->short_audio_warned->value = false;
      }
      auto guard = co_await state_->short_audio_active->lock.write();
      state_->short_audio_active->value = false;
    }
    {
      auto guard = co_await state_->transcription_count->lock.write();
      // Incremented under the write lock, so concurrent calls get different numbers; the first one
      // is 1.
      number = ++state_->transcription_count->value;
    }
    // Logs each tenth call and those over 10 s, but stays quiet from the second short clip in a
    // row.
    if ((number % 10 == 0 || duration > 10.0) && !(short_audio && was_active)) {
      CZ_INFO("Starting transcription #{} of {} samples ({:.1f}s duration)", number, sample_count, duration);
    }
  }

  // The job keeps the context's read side and the context itself until whisper.cpp returns, also when this
  // task is dropped while it waits.
  auto work = [job]() -> util::Result<RunOutput> {
    // Starts out as a failure, so a run that never assigns it cannot pass for success. The lambda
    // writes to this local by reference, so the call below has to return only after the lambda has
    // finished.
    util::Result<RunOutput> out = util::fail(std::string("whisper.cpp run did not complete"));
    try {
      job->context->run_on_inference_thread([&out, &job] { out = run_inference(*job); });
    } catch (const std::exception& e) {
      out = util::fail(fmt::format("whisper.cpp run failed: {}", e.what()));
    }
    // Released here by hand because the waiting task also owns the job; otherwise an unload would
    // stay blocked until that task resumed.
    job->guard.release();
    job->context.reset();
    return out;
  };
  auto pending = runtime_.spawn_blocking(std::move(work));
  auto run = co_await std::move(pending);
  // Copied out first, because the reset below gives up this task's hold on the job and its sample
  // buffer before the text work starts.
  const CallLanguage plan = job->plan;
  job.reset();
  if (!run) co_return std::unexpected(run.error());

  const std::string raw = joined_text(run->segments);
  WhisperTranscription result;
  result.text = clean_repetitive_text(raw);
  result.language = reported_language(plan, result.text, run->lang_id);
  // Decided by the length of the audio alone, not by what was recognised.
  result.partial = duration < PARTIAL_BELOW_SECONDS;
  if (kind == CallKind::WithConfidence) {
    if (!run->segments.empty()) {
      double sum = 0.0;
      for (const auto& s : run->segments) sum += s.score;
      // Each segment weighs the same whatever its length: scores 0.9 and 0.5 give 0.7. With no
      // segments the field keeps its initial value.
      result.confidence = static_cast<float>(sum / static_cast<double>(run->segments.size()));
    }
    // Stays unset if the context has no DTW or if the run had to be repeated without timestamps.
    if (run->words_on) result.words = word_timings(*run, result.text);
  } else {
    if (result.text != raw) {
      CZ_INFO("Cleaned repetitive transcription #{}: chars {} -> {}", number, util::utf8_scalar_count(raw),
              util::utf8_scalar_count(result.text));
    }
    // The limit of 50 is in bytes while the log counts characters; the log line carries the count
    // and not the text.
    if (result.text.size() > 50 || number % 5 == 0 || duration > 10.0) {
      CZ_INFO("Transcription #{} result: chars={}", number, util::utf8_scalar_count(result.text));
    }
  }
  co_return result;
}

// Empty text changes nothing. The old context is taken, extended and stored under one write guard,
// so two texts accepted at once cannot overwrite each other.
shell::Task<void> WhisperEngine::record_accepted_transcription(std::string text) {
  if (text.empty()) co_return;
  auto guard = co_await state_->prompt_context->lock.write();
  state_->prompt_context->value = append_prompt_context(std::move(state_->prompt_context->value), text);
}

// A missing or blank language keeps the earlier one; otherwise the trimmed code is stored, so " en
// " becomes "en".
shell::Task<void> WhisperEngine::record_accepted_language(std::optional<std::string> language) {
  if (!language) co_return;
  const std::string_view code = util::utf8_trim(*language);
  if (code.empty()) co_return;
  auto guard = co_await state_->accepted_language->lock.write();
  state_->accepted_language->value = std::string(code);
}

// Forgets the prompt and language for later calls; a run already planned keeps the copies it took.
shell::Task<void> WhisperEngine::reset_prompt_and_language() {
  {
    auto guard = co_await state_->prompt_context->lock.write();
    state_->prompt_context->value.reset();
  }
  auto guard = co_await state_->accepted_language->lock.write();
  state_->accepted_language->value.reset();
}

// Also restarts the count and rearms the short-audio warning, so the next plain call is number 1.
// The loaded model and the stored gate are left as they are.
shell::Task<void> WhisperEngine::reset_transcription_state() {
  {
    auto guard = co_await state_->prompt_context->lock.write();
    state_->prompt_context->value.reset();
  }
  {
    auto guard = co_await state_->short_audio_active->lock.write();
    state_->short_audio_active->value = false;
  }
  {
    auto guard = co_await state_->short_audio_warned->lock.write();
    state_->short_audio_warned->value = false;
  }
  {
    auto guard = co_await state_->transcription_count->lock.write();
    state_->transcription_count->value = 0;
  }
  auto guard = co_await state_->accepted_language->lock.write();
  state_->accepted_language->value.reset();
}

}  // namespace corvane::whisper_engine
