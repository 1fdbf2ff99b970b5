// The sample timeline of MP4-family files (mp4, m4a, aac, mov). For these the decoder does not concatenate its
// packets: each packet is placed at the frame its timestamp names (gaps stay silent, a later packet wins an
// overlap), the encoder's priming frames are dropped at the start (the codec delay, else the first media time of
// the audio track's edit list, read from the file's boxes), and the result is pinned to the declared length when
// the drift is at most a quarter of a second. A gap longer than both a minute and the audio decoded before it
// is not filled (gap_is_fillable): such a packet is appended.
//
// Nothing here fails: an unplaceable packet is appended, an unreadable box structure gives a start skip of 0, a
// larger drift is left as decoded. Pure functions apart from the edit-list file read; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::audio::decoder {

struct TimeBase {
  std::uint32_t numerator = 1;
  std::uint32_t denominator = 1;
};

// Seconds of `ts` time-base units.
double time_base_seconds(TimeBase tb, std::uint64_t ts);
// x rounded to the nearest integer, halves away from zero; none when x is not finite or negative or too large.
std::optional<std::uint64_t> round_frames(double x);

bool is_canonical_timeline_candidate(const std::filesystem::path& path);

// (start, end) frames counted from `origin_ts`; none when the packet lies before the origin, the rate is 0, the
// end overflows or a time is not finite.
std::optional<std::pair<std::uint64_t, std::uint64_t>> packet_frame_span(TimeBase tb, std::uint64_t origin_ts,
                                                                         std::uint64_t ts, std::uint64_t duration,
                                                                         std::uint32_t sample_rate);

// The longest silence a timestamp gap may add however little was decoded before it.
inline constexpr std::uint64_t MIN_FILLABLE_GAP_SECONDS = 60;
// Whether a packet starting at `start_frame` is placed at its timestamp when the timeline ends at
// `timeline_frames` and the codec gave `decoded_frames` so far: the silence it adds may be at most as long as
// the audio decoded so far, or MIN_FILLABLE_GAP_SECONDS when that is longer. A farther jump (a damaged or
// crafted timestamp) is not filled, so memory follows the audio rather than the timestamps. The decoder asks the
// same of a packet's padding (a duration far longer than what it decoded): start_frame is then the padded end
// and timeline_frames the end of its decoded samples.
bool gap_is_fillable(std::uint64_t start_frame, std::uint64_t timeline_frames, std::uint64_t decoded_frames,
                     std::uint32_t sample_rate);

// Grows `out` with silence to (start + frames) frames, silences that range, then copies the packet into it.
void copy_packet_into_timeline(std::vector<float>& out, std::span<const float> packet, std::uint16_t channels,
                               std::uint64_t start_frame, std::uint64_t frames);

// Frames of one packet to place: the nominal span P against the decoded frames D, with about one millisecond of
// excess kept (a short packet is completed with silence up to P).
std::uint64_t frames_to_place(std::uint64_t nominal, std::uint64_t decoded, std::uint32_t sample_rate);

struct TrimOutcome {
  enum class Kind { Unchanged, Trimmed, Extended, ResizeSkipped, ExtendSkipped } kind = Kind::Unchanged;
  std::uint64_t frames = 0;
  bool operator==(const TrimOutcome&) const = default;
};
TrimOutcome trim_or_extend_interleaved(std::vector<float>& samples, std::uint64_t target_frames,
                                       std::uint16_t channels, std::uint32_t sample_rate);
// The same decision for `actual_frames` without samples: Trimmed and Extended end at the target, the others keep
// the length.
TrimOutcome plan_trim_or_extend(std::uint64_t actual_frames, std::uint64_t target_frames, std::uint32_t sample_rate);

// First positive media time of an audio track's edit list in an in-memory `moov` payload; none when absent.
std::optional<std::int64_t> edit_list_media_time_in_moov(std::span<const std::uint8_t> moov_payload);
// The same search over a file's top-level boxes.
std::optional<std::int64_t> find_edit_list_media_time(const std::filesystem::path& path);

// Frames to drop at the start: 0 for a non-candidate, the codec delay when present and not 0, else the edit
// list's media time converted through the track's time base.
std::uint64_t start_skip_frames_from_codec_or_edit_list(const std::filesystem::path& path,
                                                        std::optional<std::uint32_t> codec_delay,
                                                        std::optional<TimeBase> time_base,
                                                        std::uint32_t sample_rate);

}  // namespace corvane::audio::decoder
