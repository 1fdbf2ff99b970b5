// Removes the video stream from an imported copy, so the interface's web view can play the meeting's audio.
//
// Only copies of mp4, mkv and webm files are stripped (`should_strip_video_stream_for_import`, any ASCII case).
// ffmpeg copies the audio stream, without re-encoding it, into a temporary file beside the copy ("audio.mp4"
// gives "audio.tmp.mp4"); a run that succeeds with a non-empty output has that file synced and renamed over the
// copy, then the folder synced. Every other end keeps the copy as it was, with its video, and removes the
// temporary file: ffmpeg absent, not startable, killed when the import is cancelled (IMPORT_CANCELLED) or at the
// time limit of a decode of the same input, exiting non-zero (an audio-only file already), or writing nothing
// ("ffmpeg produced empty output — source file may have no audio stream"). The child runs under the owner
// "import" in the live-resource registry.
//
// Never fails its caller; each end is logged. Blocking (waits for ffmpeg): run on a blocking worker. Works only
// on the copy inside a new meeting folder that nothing else uses yet; the user's source file is never touched.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::import {

bool should_strip_video_stream_for_import(std::string_view extension);

// The strip's temporary file: the copy's extension replaced by "tmp." and `extension`.
std::filesystem::path strip_temp_path(const std::filesystem::path& copy, std::string_view extension);

// With the process's ffmpeg and the import's cancel flag.
void strip_video_stream_for_import(const std::filesystem::path& copy, std::string_view extension);

// The same with a given ffmpeg (none: not available) and cancel flag (none: never cancelled).
void strip_video_stream_with(const std::optional<std::filesystem::path>& ffmpeg, const std::filesystem::path& copy,
                             std::string_view extension, const std::atomic<bool>* cancel);

}  // namespace corvane::import
