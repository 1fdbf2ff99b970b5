// The meeting's audio.mp4 rebuilt from its raw tracks (audio_truth_mic.wav, audio_truth_system.wav), for an
// interrupted meeting without usable checkpoints and for meeting finalisation. Each track is delayed by its start
// on the capture clock (its first clock anchor's host time minus the samples before it) so the tracks line up,
// the delayed tracks are summed without level normalisation (ffmpeg adelay + amix, as long as the longest), and
// the mix is encoded as AAC-LC 192 kbit/s with the movie header in front into "audio.mp4.partial", then
// published over audio.mp4 (an unreadable one is moved aside). Without anchors on every track the tracks are
// mixed from their first samples. A WAV left open-sized by a crash renders: its data runs to the end of the file.
//
// `mix_track_files` makes audio.mp4 the same way from each side's longest source (`side_inputs`) when a kill or a
// full disk during the stop's final save left them but not the whole-meeting mix. Encoded side files hold no clock
// anchors and start with the recording, so a mix with one of them sums every side from its first samples; raw
// tracks alone are lined up by their anchors. Given the length of an audio.mp4 that holds both voices, the mix
// keeps that file as it is up to its end and adds after it what each side holds beyond it, so no voice the file
// holds is lost. `rebuild_side_files` encodes a raw track into its side file where the file is shorter.
//
// The raw tracks are only read. `render_truth_audio` holds the checkpoint-merge lock for its whole run and blocks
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
// The graph that keeps input 0 whole and adds inputs 1..`sides` from `after_ms` on, each trimmed of its first
// `after_ms` and delayed by as much: "[0:a]anull[a0];[1:a]atrim=start=12.500,asetpts=PTS-STARTPTS,
// adelay=delays=12500:all=1[a1];[a0][a1]amix=inputs=2:duration=longest:normalize=0[out]".
std::string layered_filter_graph(std::size_t sides, std::uint64_t after_ms);

// Each side's longest readable source, microphone first, then system; a side without one is left out. The
// microphone: audio_mic.mp4, its raw track audio_truth_mic.wav, then its echo-cancelled form audio_mic_post_aec.mp4;
// the system: audio_system.mp4, then audio_truth_system.wav. A later source takes the place of an earlier one only
// when it is longer by more than 1 s. An MP4 counts when its length reads (mp4_duration_secs) and is above zero;
// raw tracks as `truth_inputs` gives them (anchored).
std::vector<TruthInput> side_inputs(const std::filesystem::path& folder);
// "success" with "Rebuilt from the track file(s) mic, system (raw track)" (the labels say which source stood in:
// "(echo-cancelled)", "(raw track)"), with `after_secs` above 0 "Rebuilt from audio.mp4's first 12.3 s and the track
// file(s) … after it"; "none" with "No track files found" (also when no side reaches past `after_secs`); "failed"
// with the render's failure text; the error "FFmpeg not found. Please install FFmpeg to recover audio.".
util::Result<AudioRecoveryStatus> mix_track_files(const std::filesystem::path& folder, double after_secs = 0.0,
                                                  const RecoveryCanceller& canceller = nullptr);
// Encodes each raw track longer than its side file (audio_mic.mp4, audio_system.mp4; missing or cut counts as 0 s)
// by more than 1 s into that file, through "<file>.partial", published only when it covers the track. The names of
// the files rebuilt. Takes the merge lock.
std::vector<std::string> rebuild_side_files(const std::filesystem::path& folder,
                                            const RecoveryCanceller& canceller = nullptr);

shell::Task<util::Result<AudioRecoveryStatus>> render_truth_audio_async(shell::Runtime& runtime,
                                                                        std::filesystem::path folder);

}  // namespace corvane::audio::recording
