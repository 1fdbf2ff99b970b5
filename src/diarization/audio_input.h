// The audio of a saved meeting as the diarization service needs it: which file of the meeting folder is the
// whole-meeting audio (resolve_meeting_audio_path), its 16 kHz mono samples for the engine
// (decode_meeting_waveform) and the SHA-256 of its bytes that ties a diarization artifact to it
// (hash_meeting_audio).
//
// resolve_meeting_audio_path: the first regular file of audio.mp4, audio.m4a, audio.wav, audio.mp3, audio.flac,
//   audio.ogg, recording.mp4, audio.mkv, audio.webm, audio.wma; else the folder's first whole-meeting file with an
//   extension (any case) of mp4, m4a, wav, mp3, ogg, mkv, flac, webm or wma. Errors: "no meeting audio file found
//   in <folder>" (also for a folder that cannot be read), or "this folder has only per-track audio; the
//   whole-meeting file is missing: <folder>". Only inspects the file system.
// decode_meeting_waveform: the file decoded and converted (channels averaged, over-range audio scaled to a peak
//   of 1, non-finite samples silenced, resampled to 16 kHz). Errors: "failed to decode <path>: <cause>", "decoded
//   waveform for <path> is empty". Slow: run it on a blocking worker thread; it cannot be aborted.
// hash_meeting_audio: 64 lower-case hex digits, read through one 64 KiB buffer (constant memory for any size).
//   Errors: "failed to open meeting audio for hashing: <path>: <cause>", "failed to read meeting audio for
//   hashing: <path>: <cause>". Blocking; reads the whole file.
//
// Nothing here logs; callers decide what a failure means. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace corvane::diarization {

inline constexpr std::uint32_t DIARIZATION_SAMPLE_RATE = 16'000;

struct DecodedDiarizationAudio {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = DIARIZATION_SAMPLE_RATE;
};

util::Result<std::filesystem::path> resolve_meeting_audio_path(const std::filesystem::path& meeting_folder);

util::Result<DecodedDiarizationAudio> decode_meeting_waveform(const std::filesystem::path& audio_path);

util::Result<std::string> hash_meeting_audio(const std::filesystem::path& audio_path);

}  // namespace corvane::diarization
