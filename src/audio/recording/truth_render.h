// The meeting's audio.mp4 rebuilt from its raw tracks (audio_truth_mic.wav, audio_truth_system.wav), for an
// interrupted meeting without usable checkpoints and for meeting finalisation. Each track is delayed by its start
// on the capture clock (its first clock anchor's host time minus the samples before it) so the tracks line up,
// the delayed tracks are summed without level normalisation (ffmpeg adelay + amix, as long as the longest), and
// the mix is encoded as AAC-LC 192 kbit/s with the movie header in front into "audio.mp4.partial", then
// published over audio.mp4 (an unreadable one is moved aside). Without anchors on every track the tracks are
// mixed from their first samples. A WAV left open-sized by a crash renders: its data runs to the end of the file.
//
// `mix_track_files` makes audio.mp4 the same way from the stop's per-track files (audio_mic.mp4, audio_system.mp4)
// when a kill during the stop's final save left them but not the whole-meeting mix: those files hold no clock
// anchors and start with the recording, so they are summed from their first samples.
//
// The raw tracks and track files are only read. `render_truth_audio` holds the checkpoint-merge lock for its whole run and blocks
// on ffmpeg: call it off the task runtime, or use the `_async` form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/recording/audio_recovery.h"

namespace corvane::audio::recording {

struct TruthInput {
  bool anchored = false;
  double start_ns = 0.0;
  std::filesystem::path path;
  double duration_secs = 0.0;
  std::uint8_t track = 0;  // 0 mic, 1 system
};

// Mic first, then system; missing tracks and those of 60 bytes or less are left out.
std::vector<TruthInput> truth_inputs(const std::filesystem::path& folder);
std::vector<std::uint64_t> start_delays_ms(const std::vector<TruthInput>& inputs);
std::string render_filter_graph(const std::vector<std::uint64_t>& delays);
std::vector<std::string> render_command(const std::filesystem::path& ffmpeg, const std::vector<TruthInput>& inputs,
                                        const std::vector<std::uint64_t>& delays, const std::string& output);

// Error: "FFmpeg not found. Please install FFmpeg to recover audio."; other failures are "failed" statuses.
// A cancelled render (see RecoveryCanceller) is killed and ends "failed".
util::Result<AudioRecoveryStatus> render_truth_audio(const std::filesystem::path& folder,
                                                     const RecoveryCanceller& canceller = nullptr);
// The stop's track files that hold audio: audio_mic.mp4, then audio_system.mp4, each when its MP4 duration reads;
// `duration_secs` is that duration, and none is anchored.
std::vector<TruthInput> track_file_inputs(const std::filesystem::path& folder);
// "success" with "Rebuilt from the track file(s) mic, system", "none" with "No track files found", "failed" with
// the render's failure text; the error "FFmpeg not found. Please install FFmpeg to recover audio.".
util::Result<AudioRecoveryStatus> mix_track_files(const std::filesystem::path& folder,
                                                  const RecoveryCanceller& canceller = nullptr);

shell::Task<util::Result<AudioRecoveryStatus>> render_truth_audio_async(shell::Runtime& runtime,
                                                                        std::filesystem::path folder);

}  // namespace corvane::audio::recording
