/*
 * Feeds one block of raw samples to an ffmpeg child and decides whether the resulting MP4 can be
 * trusted to hold them. The encoder builds the argument list, hands it to run_bounded together
 * with the samples, then judges the outcome in a fixed order: how the run ended, whether the input
 * was written whole, the exit status, and last the file on disk. ffmpeg's error text is searched
 * for a cause whenever the status or the file is bad. The functions here keep no state between
 * calls; the result is a status whose text callers may show.
 */
#include "audio/ffmpeg/encode.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <system_error>

#include "audio/ffmpeg/ffmpeg_locator.h"
#include "audio/recording/checkpoint_tools.h"
#include "util/debug_format.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::audio::ffmpeg {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::audio::encode";

// sample_bytes passes float memory on unchanged while the arguments announce f32le, so a
// big-endian host would encode byte-swapped noise without any error.
static_assert(std::endian::native == std::endian::little, "f32le samples are passed as their native bytes");

}  // namespace

// Works from the end: each pass cuts trailing blanks, then takes what follows the last line break.
// A lone carriage return counts as a break too, since ffmpeg rewrites its progress line with it.
// "reason\r\n  done \n" gives "done". The result is a copy, so it may outlive the text passed in.
std::string last_error_line(std::string_view stderr_text) {
  std::string_view rest = stderr_text;
  while (!rest.empty()) {
    const auto end = rest.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) break;
    rest = rest.substr(0, end + 1);
    const auto start = rest.find_last_of("\r\n");
    std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
    const auto lead = line.find_first_not_of(" \t");
    if (lead != std::string_view::npos) return std::string(line.substr(lead));
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start);
  }
  return {};
}

// Scans forward and lets each later match replace the earlier one, so the result is the last
// matching line. With "Error closing file: No space left on device" followed by a line of
// statistics, the first line is returned, where last_error_line would give the statistics.
std::string failure_line(std::string_view stderr_text) {
  // The words of ffmpeg's own failures and of the system's errors it quotes (strerror texts).
  static constexpr std::string_view kWords[] = {"error", "failed", "invalid", "no space", "denied", "quota",
                                                "cannot", "could not", "not found", "no such", "read-only"};
  std::string found;
  std::size_t start = 0;
  while (start < stderr_text.size()) {
    std::size_t end = stderr_text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = stderr_text.size();
    // On a single line last_error_line only trims; a blank line becomes "" and matches none of the
    // words.
    const std::string line = last_error_line(stderr_text.substr(start, end - start));
    // ffmpeg's closing line after any failure, which says nothing of its cause.
    if (line == "Conversion failed!") {
      start = end + 1;
      continue;
    }
    // The search runs on a lowered copy so that the returned line keeps its own case. The lambda
    // takes unsigned char because tolower is undefined for negative values, which bytes above 0x7F
    // would be as plain char.
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::string_view word : kWords) {
      if (lower.find(word) != std::string::npos) {
        found = line;
        // Leaves the word loop only; the remaining lines are still scanned.
        break;
      }
    }
    start = end + 1;
  }
  return found;
}

// Order matters to ffmpeg: options before "-i" describe the input, those after it the output. The
// samples carry no header, so format, rate and channel count must be given. "-y" is needed because
// standard input carries audio and cannot answer an overwrite question, and the explicit "mp4"
// makes the format independent of the output's file extension.
std::vector<std::string> encode_arguments(std::uint32_t sample_rate, std::uint16_t channels, const fs::path& output) {
  return {"-y",   "-f",  "f32le",      std::string("-ar"), std::to_string(sample_rate), "-ac",
          std::to_string(channels),   "-i",  "pipe:0",     "-c:a", "aac", "-b:a", "192k", "-profile:a",
          "aac_low", "-movflags", "+faststart", "-f", "mp4", output.string()};
}

// Runs the checks from cheapest to dearest and stops at the first that fails, so the length is
// only read from a file that exists and has a plausible size.
util::Status verify_encoded_output(const fs::path& output, double given_secs) {
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  if (ec) {
    return util::fail(fmt::format("FFmpeg reported success but the output {} is missing: {}",
                                  util::debug_str(output.string()), util::os_error_text(ec.value())));
  }
  if (size < MIN_ENCODED_BYTES) {
    return util::fail(fmt::format(
        "FFmpeg reported success but the output {} is only {} bytes (expected at least {}); the audio was not saved",
        util::debug_str(output.string()), size, MIN_ENCODED_BYTES));
  }
  // A full disk can cut the file while ffmpeg still exits 0: only a length that can be read and covers the
  // samples given counts as written.
  const auto secs = recording::mp4_duration_secs(output);
  if (!secs) {
    return util::fail(fmt::format(
        "FFmpeg reported success but the output {} ({} bytes) has no readable length; the audio was not saved",
        util::debug_str(output.string()), size));
  }
  // Only a shortfall counts; a longer file passes. For 10 s given, 9.88 s passes (9.88 + 0.128 =
  // 10.008) and 9.80 s fails (9.928).
  if (*secs + WRITTEN_SLACK_SECONDS < given_secs) {
    return util::fail(fmt::format(
        "FFmpeg reported success but the output {} holds {:.2f} s of the {:.2f} s given; the audio was not saved",
        util::debug_str(output.string()), *secs, given_secs));
  }
  return util::ok();
}

util::Status encode_single_audio(std::string_view samples, std::uint32_t sample_rate, std::uint16_t channels,
                                 const fs::path& output, const std::optional<fs::path>& ffmpeg,
                                 const RunLimits& limits) {
  CZ_DEBUG("Starting FFmpeg process for {} bytes of audio data", samples.size());
  if (samples.empty()) return util::fail("No audio data provided for encoding");
  if (!ffmpeg) return util::fail("FFmpeg not found. Please install FFmpeg to save recordings.");
  CZ_DEBUG("Using FFmpeg at: {}", util::debug_str(util::redact_path(*ffmpeg)));
  // run_bounded expects the program itself as the first element, with the encoder arguments after
  // it.
  std::vector<std::string> argv{ffmpeg->string()};
  for (auto& a : encode_arguments(sample_rate, channels, output)) argv.push_back(std::move(a));
  CZ_DEBUG("FFmpeg command: {}", util::redact_paths_in_text(fmt::format("{}", fmt::join(argv, " "))));

  // An error here means that the child never started. A timeout or a cancelled run comes back as a
  // value and is told apart by its end below.
  auto run = run_bounded(argv, samples, limits);
  if (!run) {
    return util::fail(fmt::format("Failed to spawn FFmpeg at {}: {}", util::debug_str(ffmpeg->string()), run.error()));
  }
  const std::string stderr_text = util::utf8_lossy(run->stderr_data);
  // Must come before any use of the status, which has a meaning only for a child that exited by
  // itself.
  switch (run->end) {
    case RunOutcome::End::Cancelled:
      return util::fail("the save was abandoned");
    case RunOutcome::End::TimedOut:
      CZ_ERROR("FFmpeg did not finish within {} ms; stderr: {}", limits.limit.count(),
               util::redact_paths_in_text(stderr_text));
      return util::fail(fmt::format("FFmpeg did not finish within {} ms and was stopped", limits.limit.count()));
    case RunOutcome::End::Exited:
      break;
  }
  const std::string status = run->status.text();
  CZ_DEBUG("FFmpeg process exited with status: {}", status);
  CZ_DEBUG("FFmpeg stdout: {}", util::redact_paths_in_text(util::utf8_lossy(run->stdout_data)));
  CZ_DEBUG("FFmpeg stderr: {}", util::redact_paths_in_text(stderr_text));
  // Checked before the exit status: after a failed write run_bounded closes the pipe, which ffmpeg
  // can take for a normal end of input and exit 0 with only part of the samples encoded.
  if (!run->write_error.empty()) {
    CZ_ERROR("Writing audio to FFmpeg failed: {} (FFmpeg status: {})", run->write_error, status);
    CZ_ERROR("FFmpeg stderr: {}", util::redact_paths_in_text(stderr_text));
    return util::fail("Writing audio to FFmpeg failed: " + run->write_error);
  }
  if (!run->status.exited() || run->status.code() != 0) {
    // ffmpeg writes its banner and configuration first and the reason near the end ("No space left on device");
    // the caller reports the error, once per episode of failures.
    std::string reason = failure_line(stderr_text);
    // No line names a cause, so the last line with text has to do; if that is empty as well, the
    // message ends after the status.
    if (reason.empty()) reason = last_error_line(stderr_text);
    CZ_DEBUG("FFmpeg process failed with status: {}", status);
    return util::fail("FFmpeg process failed with status: " + status +
                      (reason.empty() ? std::string() : ": " + util::redact_paths_in_text(reason)));
  }
  // samples.size() counts bytes: 384000 bytes / 4 / 2 channels = 48000 frames, which at 48000 Hz
  // is 1.0 s. The integer divisions drop an incomplete last frame. The test for zero prevents a
  // division by zero, and the 0.0 it yields asks for no minimum length.
  const double given_secs =
      channels == 0 || sample_rate == 0
          ? 0.0
          : static_cast<double>(samples.size() / sizeof(float) / channels) / static_cast<double>(sample_rate);
  if (auto verified = verify_encoded_output(output, given_secs); !verified) {
    CZ_ERROR("FFmpeg stderr: {}", util::redact_paths_in_text(stderr_text));
    // ffmpeg may still say why ("No space left on device"): the stop's held save goes by that. Its last line
    // is then the encoder's statistics, which say nothing of it.
    const std::string reason = failure_line(stderr_text);
    // Without a cause from ffmpeg the finding of the file check is returned unchanged.
    if (reason.empty()) return verified;
    return util::fail(verified.error() + " (FFmpeg: " + util::redact_paths_in_text(reason) + ")");
  }
  return util::ok();
}

// Runs with default limits: DEFAULT_RUN_LIMIT, no canceller and no registered owner.
util::Status encode_single_audio(std::string_view samples, std::uint32_t sample_rate, std::uint16_t channels,
                                 const fs::path& output) {
  return encode_single_audio(samples, sample_rate, channels, output, ffmpeg_path());
}

// The view owns nothing: the samples must stay alive and unmoved until the encode returns. An
// empty span gives an empty view, which encode_single_audio refuses.
std::string_view sample_bytes(std::span<const float> samples) {
  return {reinterpret_cast<const char*>(samples.data()), samples.size_bytes()};
}

}  // namespace corvane::audio::ffmpeg
