#include "audio/recording/truth_render.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio/ffmpeg/encode.h"
#include "audio/ffmpeg/ffmpeg_locator.h"
#include "audio/ffmpeg/ffmpeg_run.h"
#include "audio/recording/truth_files.h"
#include "util/bounded_read.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::audio::recording {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::incremental_saver";
constexpr std::size_t kMaxJournalBytes = std::size_t{512} << 20;
}  // namespace

std::vector<TruthInput> truth_inputs(const fs::path& folder) {
  std::vector<TruthInput> inputs;
  for (std::uint8_t track = 0; track < 2; ++track) {
    const fs::path wav = folder / truth_wav_name(track);
    std::error_code ec;
    const auto size = fs::file_size(wav, ec);
    if (ec || size <= WAV_HEADER_BYTES) continue;
    TruthInput input{.path = wav, .duration_secs = static_cast<double>(size - WAV_HEADER_BYTES) / 32000.0,
                     .track = track};
    auto bytes = util::read_bounded_regular_file(folder / truth_journal_name(track), kMaxJournalBytes);
    if (bytes && *bytes) {
      const auto& text = **bytes;
      auto journal = parse_journal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (journal) {
        for (const auto& r : journal->records) {
          if (r.kind != static_cast<std::uint8_t>(AnchorKind::Clock)) continue;
          input.start_ns = static_cast<double>(r.word_a) + static_cast<double>(r.position) * -1e9 / 16000.0;
          input.anchored = true;
          break;
        }
      }
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::vector<std::uint64_t> start_delays_ms(const std::vector<TruthInput>& inputs) {
  if (inputs.empty()) return {};
  const bool all = std::all_of(inputs.begin(), inputs.end(), [](const TruthInput& i) { return i.anchored; });
  if (!all) {
    if (inputs.size() >= 2) {
      CZ_WARN("[RECOVER_AUDIO] a truth track has no anchor; the tracks are mixed from their first samples");
    }
    return std::vector<std::uint64_t>(inputs.size(), 0);
  }
  double earliest = inputs[0].start_ns;
  for (const auto& i : inputs) earliest = std::min(earliest, i.start_ns);
  std::vector<std::uint64_t> delays;
  for (const auto& i : inputs) delays.push_back(static_cast<std::uint64_t>(std::llround((i.start_ns - earliest) / 1e6)));
  return delays;
}

std::string render_filter_graph(const std::vector<std::uint64_t>& delays) {
  std::string graph;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    graph += fmt::format("{}[{}:a]adelay=delays={}:all=1[a{}]", i == 0 ? "" : ";", i, delays[i], i);
  }
  graph += ";";
  for (std::size_t i = 0; i < delays.size(); ++i) graph += fmt::format("[a{}]", i);
  graph += fmt::format("amix=inputs={}:duration=longest:normalize=0[out]", delays.size());
  return graph;
}

std::vector<std::string> render_command(const fs::path& ffmpeg, const std::vector<TruthInput>& inputs,
                                        const std::vector<std::uint64_t>& delays, const std::string& output) {
  std::vector<std::string> argv{ffmpeg.string(), "-nostdin", "-v", "error"};
  for (const auto& i : inputs) {
    argv.push_back("-i");
    argv.push_back(i.path.string());
  }
  for (std::string_view a : {"-filter_complex"}) argv.emplace_back(a);
  argv.push_back(render_filter_graph(delays));
  for (std::string_view a : {"-map", "[out]", "-c:a", "aac", "-b:a", "192k", "-profile:a", "aac_low", "-movflags",
                             "+faststart", "-f", "mp4", "-y"}) {
    argv.emplace_back(a);
  }
  argv.push_back(output);
  return argv;
}

namespace {
std::string labels_of(const std::vector<TruthInput>& inputs) {
  std::string labels;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    labels += (i == 0 ? "" : ", ") + std::string(truth_track_name(inputs[i].track));
  }
  return labels;
}

// Renders `inputs`, each shifted by its delay, into audio.mp4.partial and publishes it over audio.mp4. `what` names
// the mix in its failure texts ("truth render"); `message` is the success's. The caller holds the merge lock.
util::Result<AudioRecoveryStatus> render_and_publish(const fs::path& folder, const std::vector<TruthInput>& inputs,
                                                     const std::vector<std::uint64_t>& delays, std::string_view what,
                                                     std::string message, const RecoveryCanceller& canceller) {
  double estimated = 0.0;
  for (std::size_t i = 0; i < std::min(inputs.size(), delays.size()); ++i) {
    estimated = std::max(estimated, inputs[i].duration_secs + static_cast<double>(delays[i]) / 1000.0);
  }
  const auto& ffmpeg = ffmpeg::ffmpeg_path();
  if (!ffmpeg) return util::fail("FFmpeg not found. Please install FFmpeg to recover audio.");
  const fs::path partial = folder / "audio.mp4.partial";
  const fs::path target = folder / "audio.mp4";

  // A long meeting takes a while to encode: allow well beyond real time for ten hours of audio.
  ffmpeg::RunLimits limits{.limit = std::chrono::milliseconds(600'000 + static_cast<std::int64_t>(estimated * 200)),
                           .canceller = canceller};
  auto run = ffmpeg::run_bounded(render_command(*ffmpeg, inputs, delays, partial.string()), std::nullopt, limits);
  std::optional<std::string> failure;
  if (!run) {
    failure = "Failed to run FFmpeg: " + run.error();
  } else if (run->end != ffmpeg::RunOutcome::End::Exited || !run->status.exited() || run->status.code() != 0) {
    failure = fmt::format("FFmpeg {} failed: {}", what, util::utf8_lossy(run->stderr_data));
  } else if (const auto secs = mp4_duration_secs(partial);
             !secs || *secs + ffmpeg::WRITTEN_SLACK_SECONDS < estimated) {
    // A full disk can cut the render while ffmpeg exits 0: only one that covers its tracks is published.
    failure = fmt::format("the {} covers {:.1f} s of the {:.1f} s of its tracks", what, secs.value_or(0.0), estimated);
  } else {
    ::chmod(partial.c_str(), 0600);
    if (auto published = publish_merged_audio(partial, target); !published) failure = published.error();
  }
  if (failure) {
    std::error_code ec;
    fs::remove(partial, ec);  // our own half-written output (a killed render leaves one)
    CZ_WARN("[RECOVER_AUDIO] {} not published: {}", what, util::redact_paths_in_text(*failure));
    return AudioRecoveryStatus{"failed", 0, estimated, std::nullopt, *failure};
  }
  CZ_INFO("[RECOVER_AUDIO] {}, {:.1f} s", message, estimated);
  return AudioRecoveryStatus{"success", 0, estimated, util::utf8_lossy(target.string()), std::move(message)};
}
}  // namespace

util::Result<AudioRecoveryStatus> render_truth_audio(const fs::path& folder, const RecoveryCanceller& canceller) {
  auto held = checkpoint_merge_lock().blocking_lock();
  const auto inputs = truth_inputs(folder);
  if (inputs.empty()) return AudioRecoveryStatus{"none", 0, 0.0, std::nullopt, "No checkpoint files and no truth audio found"};
  return render_and_publish(folder, inputs, start_delays_ms(inputs), "truth render",
                            fmt::format("Rebuilt from the truth track(s) {} (no readable checkpoint)", labels_of(inputs)),
                            canceller);
}

std::vector<TruthInput> track_file_inputs(const fs::path& folder) {
  std::vector<TruthInput> inputs;
  for (std::uint8_t track = 0; track < 2; ++track) {
    const fs::path file = folder / (track == 0 ? "audio_mic.mp4" : "audio_system.mp4");
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular) continue;
    // A file whose merge was cut short has no movie header yet: it is no input.
    auto secs = mp4_duration_secs(file);
    if (!secs || !(*secs > 0.0)) continue;
    inputs.push_back(TruthInput{.path = file, .duration_secs = *secs, .track = track});
  }
  return inputs;
}

util::Result<AudioRecoveryStatus> mix_track_files(const fs::path& folder, const RecoveryCanceller& canceller) {
  auto held = checkpoint_merge_lock().blocking_lock();
  const auto inputs = track_file_inputs(folder);
  if (inputs.empty()) return AudioRecoveryStatus{"none", 0, 0.0, std::nullopt, "No track files found"};
  // Both files start with the recording: they are summed from their first samples, as the mixer summed them.
  return render_and_publish(folder, inputs, std::vector<std::uint64_t>(inputs.size(), 0), "track-file mix",
                            fmt::format("Rebuilt from the track file(s) {}", labels_of(inputs)), canceller);
}

shell::Task<util::Result<AudioRecoveryStatus>> render_truth_audio_async(shell::Runtime& runtime, fs::path folder) {
  auto work = [folder] { return render_truth_audio(folder, nullptr); };
  co_return co_await runtime.spawn_blocking(std::move(work));
}

}  // namespace corvane::audio::recording
