/*
 * Rebuilds playable audio from the per-track files in a recording folder. Each entry point takes
 * the checkpoint merge lock first, lists its inputs under it, and picks a filter graph that
 * delays, trims and sums them. All of them end in render_and_publish, which lets FFmpeg write a
 * partial file beside the target and replaces the target only if the result is long enough. Start
 * times come from the journals' clock anchors where every mixed track has one; otherwise the
 * tracks are summed from their first samples.
 */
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

// Lists the raw tracks that hold samples, mic before system. The length comes from the file size
// and not from the WAV header, whose size fields are unfilled in a file that was never closed:
// 960,060 bytes less the 60 of the header, at 32,000 bytes a second, are 30.0 s.
std::vector<TruthInput> truth_inputs(const fs::path& folder) {
  std::vector<TruthInput> inputs;
  for (std::uint8_t track = 0; track < 2; ++track) {
    const fs::path wav = folder / truth_wav_name(track);
    std::error_code ec;
    const auto size = fs::file_size(wav, ec);
    // The error has to be tested along with the size, since file_size reports a huge value on
    // failure. A file with nothing after its header is left out.
    if (ec || size <= WAV_HEADER_BYTES) continue;
    TruthInput input{.path = wav, .duration_secs = static_cast<double>(size - WAV_HEADER_BYTES) / 32000.0,
                     .track = track};
    auto bytes = util::read_bounded_regular_file(folder / truth_journal_name(track), kMaxJournalBytes);
    // The read can fail or yield nothing, hence the two tests. A journal that is absent or does
    // not parse costs the track only its anchor; its audio is still listed.
    if (bytes && *bytes) {
      const auto& text = **bytes;
      auto journal = parse_journal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (journal) {
        for (const auto& r : journal->records) {
          if (r.kind != static_cast<std::uint8_t>(AnchorKind::Clock)) continue;
          // Steps back from the anchor to the track's first sample. With a clock word of
          // 5,000,000,000 ns at position 8000, half a second has already been written, so the
          // track began at 4,500,000,000 ns. The first Clock record settles it and later ones are
          // not looked at.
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

// Gives one delay per input, in input order, relative to the track that began first. Starts of
// 4,500,000,000 and 4,620,000,000 ns give 0 and 120. Subtracting the minimum keeps every
// difference at zero or above, which the unsigned result needs.
std::vector<std::uint64_t> start_delays_ms(const std::vector<TruthInput>& inputs) {
  if (inputs.empty()) return {};
  const bool all = std::all_of(inputs.begin(), inputs.end(), [](const TruthInput& i) { return i.anchored; });
  // One track without an anchor has no start to compare, so the others' anchors are dropped too
  // and every delay is 0. A single track loses nothing by this, hence no warning for it.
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

// Delays 0 and 120 give two chains, [0:a] to [a0] and [1:a] to [a1], which amix then sums. The
// index in [i:a] is the position of the -i option, so delays must be in the order of the inputs.
// Callers return before this point when there are no inputs, as an empty list would give no valid
// graph.
std::string render_filter_graph(const std::vector<std::uint64_t>& delays) {
  std::string graph;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    graph += fmt::format("{}[{}:a]adelay=delays={}:all=1[a{}]", i == 0 ? "" : ";", i, delays[i], i);
  }
  graph += ";";
  for (std::size_t i = 0; i < delays.size(); ++i) graph += fmt::format("[a{}]", i);
  // With duration=longest the mix runs on after the shorter track ends, and normalize=0 adds the
  // tracks at their own level instead of scaling them down by their number.
  graph += fmt::format("amix=inputs={}:duration=longest:normalize=0[out]", delays.size());
  return graph;
}

namespace {
// The render command around any filter graph whose output is labelled [out].
std::vector<std::string> graph_command(const fs::path& ffmpeg, const std::vector<TruthInput>& inputs,
                                       std::string graph, const std::string& output) {
  std::vector<std::string> argv{ffmpeg.string(), "-nostdin", "-v", "error"};
  for (const auto& i : inputs) {
    argv.push_back("-i");
    argv.push_back(i.path.string());
  }
  argv.emplace_back("-filter_complex");
  argv.push_back(std::move(graph));
  // The format is named with -f because FFmpeg cannot tell it from an output name ending in
  // .partial, and -y lets it overwrite a partial file left by an earlier run.
  for (std::string_view a : {"-map", "[out]", "-c:a", "aac", "-b:a", "192k", "-profile:a", "aac_low", "-movflags",
                             "+faststart", "-f", "mp4", "-y"}) {
    argv.emplace_back(a);
  }
  argv.push_back(output);
  return argv;
}
}  // namespace

std::vector<std::string> render_command(const fs::path& ffmpeg, const std::vector<TruthInput>& inputs,
                                        const std::vector<std::uint64_t>& delays, const std::string& output) {
  return graph_command(ffmpeg, inputs, render_filter_graph(delays), output);
}

// Input 0 passes unchanged, and each side contributes only what lies after the cut. For 12500 ms a
// side is trimmed from 12.500 s, its timestamps restart at zero, and 12500 ms of silence go in
// front, so its sound stays at its original time. Without the restart the trimmed audio would
// still carry its old timestamps into the delay.
std::string layered_filter_graph(std::size_t sides, std::uint64_t after_ms) {
  std::string graph = "[0:a]anull[a0]";
  for (std::size_t i = 1; i <= sides; ++i) {
    graph += fmt::format(";[{}:a]atrim=start={:.3f},asetpts=PTS-STARTPTS,adelay=delays={}:all=1[a{}]", i,
                         static_cast<double>(after_ms) / 1000.0, after_ms, i);
  }
  graph += ";";
  for (std::size_t i = 0; i <= sides; ++i) graph += fmt::format("[a{}]", i);
  graph += fmt::format("amix=inputs={}:duration=longest:normalize=0[out]", sides + 1);
  return graph;
}

namespace {
std::string labels_of(const std::vector<TruthInput>& inputs) {
  std::string labels;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    labels += (i == 0 ? "" : ", ") + std::string(truth_track_name(inputs[i].track));
  }
  return labels;
}

// Renders `inputs` through `graph` into `<target>.partial` and publishes it over `target` once it covers
// `estimated` seconds. `what` names the render in its failure texts ("truth render"); `message` is the success's.
// The caller holds the merge lock.
util::Result<AudioRecoveryStatus> render_and_publish(const fs::path& target, const std::vector<TruthInput>& inputs,
                                                     std::string graph, double estimated, std::string_view what,
                                                     std::string message, const RecoveryCanceller& canceller) {
  // Only a missing FFmpeg is returned as an error. Failures further down come back as a value
  // whose status is "failed", so callers must check the status as well.
  const auto& ffmpeg = ffmpeg::ffmpeg_path();
  if (!ffmpeg) return util::fail("FFmpeg not found. Please install FFmpeg to recover audio.");
  const fs::path partial = target.parent_path() / (target.filename().string() + ".partial");

  // A long meeting takes a while to encode: allow well beyond real time for ten hours of audio.
  ffmpeg::RunLimits limits{.limit = std::chrono::milliseconds(600'000 + static_cast<std::int64_t>(estimated * 200)),
                           .canceller = canceller};
  auto run = ffmpeg::run_bounded(graph_command(*ffmpeg, inputs, std::move(graph), partial.string()), std::nullopt,
                                 limits);
  // The tests run in order and the first that fails supplies the text. Publishing sits in the last
  // branch, so a run that failed, was stopped or came out short never reaches the existing target.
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
    // The permissions are narrowed while the file still has its partial name. A failed publish is
    // handled like a failed render, including the removal of the partial file.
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

// The length of inputs each shifted by its delay.
double delayed_length(const std::vector<TruthInput>& inputs, const std::vector<std::uint64_t>& delays) {
  // A 30.0 s track with no delay and a 29.95 s track delayed by 120 ms give 30.07 s. This figure
  // sets both the time limit of the run and the length the output must reach.
  double estimated = 0.0;
  for (std::size_t i = 0; i < std::min(inputs.size(), delays.size()); ++i) {
    estimated = std::max(estimated, inputs[i].duration_secs + static_cast<double>(delays[i]) / 1000.0);
  }
  return estimated;
}

util::Result<AudioRecoveryStatus> render_delayed(const fs::path& folder, const std::vector<TruthInput>& inputs,
                                                 const std::vector<std::uint64_t>& delays, std::string_view what,
                                                 std::string message, const RecoveryCanceller& canceller) {
  return render_and_publish(folder / "audio.mp4", inputs, render_filter_graph(delays), delayed_length(inputs, delays),
                            what, std::move(message), canceller);
}

// Indexed by track number, so the order has to match truth_track_name: 0 is the microphone, 1 the
// system.
constexpr std::string_view kSideFiles[] = {"audio_mic.mp4", "audio_system.mp4"};
constexpr std::string_view kEchoCancelledFile = "audio_mic_post_aec.mp4";

// A source takes the place of a side's earlier choice only when it is longer by more than this: the encoded side
// file first, then the raw track, then (the microphone) its echo-cancelled form.
constexpr double kLongerBySeconds = 1.0;

std::optional<TruthInput> mp4_input(const fs::path& file, std::uint8_t track) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is turned down here just like a missing file
  // or a folder.
  if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return std::nullopt;
  // A file whose merge was cut short has no movie header yet: it is no input.
  auto secs = mp4_duration_secs(file);
  // Written as a negated comparison so that a length that is not a number is rejected along with
  // zero and negative ones.
  if (!secs || !(*secs > 0.0)) return std::nullopt;
  return TruthInput{.path = file, .duration_secs = *secs, .track = track};
}

std::string side_label(const TruthInput& input) {
  std::string label(truth_track_name(input.track));
  const std::string name = input.path.filename().string();
  if (name == kEchoCancelledFile) return label + " (echo-cancelled)";
  if (name == truth_wav_name(input.track)) return label + " (raw track)";
  return label;
}

std::string side_labels(const std::vector<TruthInput>& inputs) {
  std::string labels;
  for (std::size_t i = 0; i < inputs.size(); ++i) labels += (i == 0 ? "" : ", ") + side_label(inputs[i]);
  return labels;
}
}  // namespace

// The lock is held until return, so listing, rendering and publishing form one step for everyone
// else who takes it. Finding no tracks is an ordinary result with status "none", not an error.
util::Result<AudioRecoveryStatus> render_truth_audio(const fs::path& folder, const RecoveryCanceller& canceller) {
  auto held = checkpoint_merge_lock().blocking_lock();
  const auto inputs = truth_inputs(folder);
  if (inputs.empty()) return AudioRecoveryStatus{"none", 0, 0.0, std::nullopt, "No checkpoint files and no truth audio found"};
  return render_delayed(folder, inputs, start_delays_ms(inputs), "truth render",
                            fmt::format("Rebuilt from the truth track(s) {} (no readable checkpoint)", labels_of(inputs)),
                            canceller);
}

// Picks at most one source per track, mic first. The order in which candidates are added is their
// order of preference, because a later one has to be clearly longer to win.
std::vector<TruthInput> side_inputs(const fs::path& folder) {
  std::vector<TruthInput> raw = truth_inputs(folder);
  std::vector<TruthInput> sides;
  for (std::uint8_t track = 0; track < 2; ++track) {
    std::vector<std::optional<TruthInput>> candidates{mp4_input(folder / kSideFiles[track], track)};
    for (const auto& input : raw) {
      if (input.track == track) candidates.emplace_back(input);
    }
    if (track == 0) candidates.push_back(mp4_input(folder / kEchoCancelledFile, track));
    std::optional<TruthInput> chosen;
    for (auto& candidate : candidates) {
      // Each candidate is measured against the current choice, not against its predecessor in the
      // list. With 100.0 s encoded, 100.8 s raw and 101.5 s echo-cancelled, the raw track is
      // passed over, but the last one exceeds 101.0 and is taken.
      if (candidate && (!chosen || candidate->duration_secs > chosen->duration_secs + kLongerBySeconds)) {
        chosen = std::move(candidate);
      }
    }
    if (chosen) sides.push_back(std::move(*chosen));
  }
  return sides;
}

util::Result<AudioRecoveryStatus> mix_track_files(const fs::path& folder, double after_secs,
                                                  const RecoveryCanceller& canceller) {
  auto held = checkpoint_merge_lock().blocking_lock();
  const auto sides = side_inputs(folder);
  if (sides.empty()) return AudioRecoveryStatus{"none", 0, 0.0, std::nullopt, "No track files found"};
  const std::string labels = side_labels(sides);
  for (const auto& side : sides) {
    CZ_INFO("[RECOVER_AUDIO] side {}: {} ({:.1f} s)", side_label(side), util::redact_path(side.path),
            side.duration_secs);
  }
  // Zero, a negative value and not-a-number all mean that nothing of audio.mp4 is kept, and the
  // mix is made from the sides alone.
  if (!(after_secs > 0.0)) {
    // Raw tracks alone are lined up by their anchors; encoded side files hold none and start with the recording,
    // so a mix with one of them sums every side from its first samples, as the mixer summed them.
    const bool raw_only = std::all_of(sides.begin(), sides.end(), [](const TruthInput& i) { return i.anchored; });
    const auto delays = raw_only ? start_delays_ms(sides) : std::vector<std::uint64_t>(sides.size(), 0);
    return render_delayed(folder, sides, delays, "track-file mix", fmt::format("Rebuilt from the track file(s) {}", labels),
                          canceller);
  }
  // audio.mp4 holds both voices up to `after_secs`: it stays as it is there, and what each side holds beyond it is
  // added after it.
  std::vector<TruthInput> inputs{TruthInput{.path = folder / "audio.mp4", .duration_secs = after_secs}};
  double estimated = after_secs;
  for (const auto& side : sides) {
    // A side that ends before the cut would be trimmed to nothing. With a cut at 60 s, a mic of 95
    // s and a system track of 58 s, only the mic is added and the estimate becomes 95 s.
    if (!(side.duration_secs > after_secs)) continue;
    inputs.push_back(side);
    estimated = std::max(estimated, side.duration_secs);
  }
  // Only audio.mp4 itself is in the list, so no side reaches past the cut and the file is left
  // untouched.
  if (inputs.size() == 1) return AudioRecoveryStatus{"none", 0, 0.0, std::nullopt, "No track files found"};
  const auto after_ms = static_cast<std::uint64_t>(std::llround(after_secs * 1000.0));
  // Here audio.mp4 is both input 0 and the target, which works because FFmpeg writes to the
  // partial file and the target is replaced after it has ended. The existing file must come first
  // in the inputs, as the graph leaves only input 0 untrimmed.
  return render_and_publish(folder / "audio.mp4", inputs, layered_filter_graph(inputs.size() - 1, after_ms), estimated,
                            "track-file mix",
                            fmt::format("Rebuilt from audio.mp4's first {:.1f} s and the track file(s) {} after it",
                                        after_secs, labels),
                            canceller);
}

// Renders a side file anew where the raw track is clearly longer, and returns the names of those
// that were replaced. A render that fails is left out of the list and the loop goes on to the next
// track.
std::vector<std::string> rebuild_side_files(const fs::path& folder, const RecoveryCanceller& canceller) {
  auto held = checkpoint_merge_lock().blocking_lock();
  std::vector<std::string> rebuilt;
  for (const auto& raw : truth_inputs(folder)) {
    const fs::path file = folder / kSideFiles[raw.track];
    const double has = mp4_input(file, raw.track).transform([](const TruthInput& i) { return i.duration_secs; })
                           .value_or(0.0);
    // A side file that is missing or unreadable counts as 0.0 s. One of 40.0 s stays beside a raw
    // track of 40.9 s and is replaced for 41.5 s; a raw track of 1 s or less never leads to a
    // render.
    if (!(raw.duration_secs > has + kLongerBySeconds)) continue;
    // A single track has nothing to be lined up with, so its delay is 0 and its anchor is not
    // used.
    auto rendered = render_and_publish(file, {raw}, render_filter_graph({0}), raw.duration_secs, "side-file render",
                                       fmt::format("{} rebuilt from its raw track ({:.1f} s before)",
                                                   kSideFiles[raw.track], has),
                                       canceller);
    if (rendered && rendered->status == "success") rebuilt.emplace_back(kSideFiles[raw.track]);
  }
  return rebuilt;
}

shell::Task<util::Result<AudioRecoveryStatus>> render_truth_audio_async(shell::Runtime& runtime, fs::path folder) {
  // The lambda keeps its own copy of the folder, and the work goes to a blocking thread because it
  // waits for the merge lock and for FFmpeg. It passes no canceller.
  auto work = [folder] { return render_truth_audio(folder, nullptr); };
  co_return co_await runtime.spawn_blocking(std::move(work));
}

}  // namespace corvane::audio::recording
