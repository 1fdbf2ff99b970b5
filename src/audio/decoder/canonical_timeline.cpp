/*
 * Turns packet timestamps into frame positions and lays decoded samples out on an interleaved
 * float timeline. Times go from time-base units to seconds to rounded frames; the gap and length
 * helpers make the decisions, and the copy and trim functions carry them out on the caller's
 * buffer. A separate path finds the start skip: it walks the file's box headers down to an audio
 * track's edit list and converts the media time found there. No state is kept between calls, so
 * the caller holds the buffer and the running frame counts.
 */
#include "audio/decoder/canonical_timeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/log.h"
#include "util/log_redact.h"
#include "util/saturating.h"

namespace corvane::audio::decoder {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::decoder";

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }


// The first child of `type` among the boxes of `parent`; the walk stops at the first malformed child.
std::optional<std::span<const std::uint8_t>> find_child(std::span<const std::uint8_t> parent, std::string_view type) {
  std::size_t pos = 0;
  // pos cannot pass the end of parent, because a box longer than the remaining bytes is rejected
  // below; the subtraction therefore does not wrap.
  while (parent.size() - pos >= 8) {
    const std::uint8_t* h = parent.data() + pos;
    std::uint64_t size = be32(h);
    std::size_t header = 8;
    // A 32-bit size of 1 means the real size follows the type as 64 bits, which makes the header
    // 16 bytes. A size of 0 means the box runs to the end of its parent.
    if (size == 1) {
      if (parent.size() - pos < 16) return std::nullopt;
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = parent.size() - pos;
    }
    // A size below the header length would make the payload length wrap, and a tiny one could keep
    // the walk from moving on. With this check pos grows by at least 8 per round.
    if (size < header || size > parent.size() - pos) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(h + 4), 4) == type)
      return parent.subspan(pos + header, static_cast<std::size_t>(size) - header);
    pos += static_cast<std::size_t>(size);
  }
  return std::nullopt;
}

// Every `trak` of the moov payload, in order, under the same header rules.
std::vector<std::span<const std::uint8_t>> children_of_type(std::span<const std::uint8_t> parent,
                                                            std::string_view type) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t pos = 0;
  while (parent.size() - pos >= 8) {
    auto rest = parent.subspan(pos);
    auto found = find_child(rest, type);
    if (!found) break;
    out.push_back(*found);
    // The payload ends where its box ends, so this is the offset of the next sibling's header. The
    // next search starts there and skips boxes of other types by itself.
    pos = static_cast<std::size_t>(found->data() + found->size() - parent.data());
  }
  return out;
}

// Loops because pread may return fewer bytes than asked for. Reaching the end of the file before n
// bytes counts as failure, so on true the buffer is completely filled.
bool read_exact(int fd, std::uint64_t offset, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

// A zero denominator gives NaN, which round_frames later turns into "none", so callers need no
// check of their own. Example: 154350 units of 1/44100 give 3 whole seconds and a remainder of
// 22050, so 3.5.
double time_base_seconds(TimeBase tb, std::uint64_t ts) {
  if (tb.denominator == 0) return std::numeric_limits<double>::quiet_NaN();
  // Whole seconds plus the fraction, so large timestamps keep their precision.
  const std::uint64_t num = tb.numerator;
  const std::uint64_t den = tb.denominator;
  // A 64-bit timestamp times a 32-bit numerator needs up to 96 bits and would overflow 64.
  const unsigned __int128 units = static_cast<unsigned __int128>(ts) * num;
  const auto whole = static_cast<double>(units / den);
  const auto frac = static_cast<double>(static_cast<std::uint64_t>(units % den)) / static_cast<double>(den);
  return whole + frac;
}

std::optional<std::uint64_t> round_frames(double x) {
  if (!std::isfinite(x) || x < 0) return std::nullopt;
  const double r = std::round(x);
  // The limit is 2^64, the first value that no longer fits. Converting it or anything larger to
  // uint64 is undefined behaviour, so the test must come before the cast.
  if (r >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(r);
}

bool is_canonical_timeline_candidate(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // extension() includes the dot, so a size below 2 covers both no extension and a lone trailing
  // dot.
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  // Only ASCII bytes are lowered. The unsigned char parameter matters, since tolower must not be
  // given a negative value.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return c < 0x80 ? std::tolower(c) : c; });
  return ext == "mp4" || ext == "m4a" || ext == "aac" || ext == "mov";
}

// Both ends are computed from absolute times instead of adding a rounded duration to the start. A
// packet that begins at this one's ts + duration thus gets exactly this end as its start, and
// rounding errors do not pile up. Example with a 1/1000 time base, origin 100, ts 1100, duration
// 21 and 48000 Hz: start is 1.0 s or frame 48000, end is 1.021 s or frame 49008.
std::optional<std::pair<std::uint64_t, std::uint64_t>> packet_frame_span(TimeBase tb, std::uint64_t origin_ts,
                                                                         std::uint64_t ts, std::uint64_t duration,
                                                                         std::uint32_t sample_rate) {
  if (ts < origin_ts || sample_rate == 0) return std::nullopt;
  // Tested by subtraction, because ts + duration itself could wrap to a small value.
  if (ts > std::numeric_limits<std::uint64_t>::max() - duration) return std::nullopt;
  const double origin = time_base_seconds(tb, origin_ts);
  const auto start = round_frames((time_base_seconds(tb, ts) - origin) * sample_rate);
  const auto end = round_frames((time_base_seconds(tb, ts + duration) - origin) * sample_rate);
  if (!start || !end) return std::nullopt;
  return std::pair{*start, std::max(*start, *end)};
}

bool gap_is_fillable(std::uint64_t start_frame, std::uint64_t timeline_frames, std::uint64_t decoded_frames,
                     std::uint32_t sample_rate) {
  // An overlap or a seamless join adds no silence. This must come first, as the unsigned
  // difference below would wrap for a start before the timeline's end.
  if (start_frame <= timeline_frames) return true;
  // At 48000 Hz the floor is 2880000 frames. After 100 s of decoded audio the limit is 4800000
  // frames, so a gap of 90 s is filled then but not near the start.
  const std::uint64_t allowed = std::max(decoded_frames, MIN_FILLABLE_GAP_SECONDS * sample_rate);
  return start_frame - timeline_frames <= allowed;
}

void copy_packet_into_timeline(std::vector<float>& out, std::span<const float> packet, std::uint16_t channels,
                               std::uint64_t start_frame, std::uint64_t frames) {
  if (channels == 0 || frames == 0) return;
  // Positions are counted in frames and the vector in single samples: for stereo, frame 100 with
  // 50 frames covers samples 200 to 300.
  const std::size_t begin = static_cast<std::size_t>(start_frame) * channels;
  const std::size_t end = static_cast<std::size_t>(start_frame + frames) * channels;
  if (out.size() < end) out.resize(end, 0.0f);
  // The whole range is cleared first, so where packets overlap the older samples are replaced even
  // if the new packet is shorter than its range. Samples beyond the range are not copied.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(begin), out.begin() + static_cast<std::ptrdiff_t>(end), 0.0f);
  const std::size_t n = std::min(end - begin, packet.size());
  std::copy_n(packet.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(begin));
}

// At 48000 Hz the tolerance is 48 frames. With a nominal 1024, decoding 900 places 1024, decoding
// 1060 places 1060, and decoding 1100 falls back to 1024. A nominal span of 0 carries no length,
// so the decoded count is used.
std::uint64_t frames_to_place(std::uint64_t nominal, std::uint64_t decoded, std::uint32_t sample_rate) {
  const std::uint64_t tolerance = std::max<std::uint64_t>(sample_rate / 1000, 1);
  if (nominal == 0) return decoded;
  if (decoded <= nominal) return nominal;
  if (decoded - nominal > tolerance) return nominal;
  return decoded;
}

// Decides without touching samples, so a caller that keeps them elsewhere can apply the same rule.
// At 48000 Hz the tolerance is 12000 frames, inclusive: 500 too many gives Trimmed with 500, while
// 20000 too many gives ResizeSkipped with 20000. The skipped kinds still report the difference.
TrimOutcome plan_trim_or_extend(std::uint64_t actual, std::uint64_t target, std::uint32_t sample_rate) {
  using K = TrimOutcome::Kind;
  const std::uint64_t tolerance = sample_rate / 4;
  if (actual == target) return {};
  if (actual > target) {
    if (actual - target > tolerance) return {K::ResizeSkipped, actual - target};
    return {K::Trimmed, actual - target};
  }
  if (target - actual > tolerance) return {K::ExtendSkipped, target - actual};
  return {K::Extended, target - actual};
}

TrimOutcome trim_or_extend_interleaved(std::vector<float>& samples, std::uint64_t target, std::uint16_t channels,
                                       std::uint32_t sample_rate) {
  using K = TrimOutcome::Kind;
  // Zero channels would divide by zero in the next line.
  if (channels == 0) return {};
  const auto outcome = plan_trim_or_extend(samples.size() / channels, target, sample_rate);
  if (outcome.kind == K::Trimmed) samples.resize(static_cast<std::size_t>(target) * channels);
  if (outcome.kind == K::Extended)
    samples.resize(samples.size() + static_cast<std::size_t>(outcome.frames) * channels, 0.0f);
  return outcome;
}

std::optional<std::int64_t> edit_list_media_time_in_moov(std::span<const std::uint8_t> moov) {
  // A track that lacks a box, is not audio or has a short table is passed over, and the search
  // goes on with the next one.
  for (auto trak : children_of_type(moov, "trak")) {
    auto mdia = find_child(trak, "mdia");
    if (!mdia) continue;
    auto hdlr = find_child(*mdia, "hdlr");
    // The handler type sits after 8 bytes of version, flags and a reserved field, hence at least
    // 12 bytes.
    if (!hdlr || hdlr->size() < 12 || std::string_view(reinterpret_cast<const char*>(hdlr->data() + 8), 4) != "soun")
      continue;
    auto edts = find_child(trak, "edts");
    if (!edts) continue;
    auto elst = find_child(*edts, "elst");
    // The payload starts with one version byte, three flag bytes and a 32-bit entry count. Only
    // the first entry is read, and it begins at offset 8.
    if (!elst || elst->size() < 8 || be32(elst->data() + 4) == 0) continue;
    const std::uint8_t version = (*elst)[0];
    std::int64_t media_time = 0;
    if (version == 1) {
      if (elst->size() < 24) continue;
      // Version 1 stores a 64-bit duration before the 64-bit media time, so the time lies at 8 + 8
      // = 16 and ends at 24.
      media_time = static_cast<std::int64_t>(be64(elst->data() + 16));
    } else if (version == 0) {
      if (elst->size() < 16) continue;
      // Version 0 uses 32-bit fields, so the time lies at 8 + 4 = 12. The cast through int32 keeps
      // the sign: 0xFFFFFFFF becomes -1, an empty edit, and is refused by the test for a positive
      // value.
      media_time = static_cast<std::int32_t>(be32(elst->data() + 12));
    } else {
      continue;
    }
    if (media_time > 0) return media_time;
  }
  return std::nullopt;
}

// Reads just the 8 or 16 header bytes of each top-level box and jumps over the rest, so media data
// is not loaded. The first moov decides the result, even when it holds no usable edit list.
std::optional<std::int64_t> find_edit_list_media_time(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Moving the file position does no harm, since the reads below pass explicit offsets.
  const off_t len = ::lseek(fd, 0, SEEK_END);
  if (len < 0) return std::nullopt;
  const auto file_len = static_cast<std::uint64_t>(len);
  std::uint64_t pos = 0;
  while (file_len - pos >= 8) {
    std::uint8_t h[16];
    if (!read_exact(fd, pos, h, 8)) return std::nullopt;
    std::uint64_t size = be32(h);
    std::uint64_t header = 8;
    if (size == 1) {
      if (file_len - pos < 16 || !read_exact(fd, pos + 8, h + 8, 8)) return std::nullopt;
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = file_len - pos;
    }
    // This also bounds the moov buffer allocated below by the real file length.
    if (size < header || size > file_len - pos) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(h + 4), 4) == "moov") {
      std::vector<std::uint8_t> moov(static_cast<std::size_t>(size - header));
      if (!read_exact(fd, pos + header, moov.data(), moov.size())) return std::nullopt;
      return edit_list_media_time_in_moov(moov);
    }
    if (be32(h) == 0) return std::nullopt;
    pos += size;
  }
  return std::nullopt;
}

std::uint64_t start_skip_frames_from_codec_or_edit_list(const std::filesystem::path& path,
                                                        std::optional<std::uint32_t> codec_delay,
                                                        std::optional<TimeBase> time_base,
                                                        std::uint32_t sample_rate) {
  const auto shown = util::redact_path(path);
  if (!is_canonical_timeline_candidate(path)) {
    CZ_DEBUG("Start skip disabled for non-canonical timeline candidate: {}", shown);
    return 0;
  }
  // A codec delay of 0 counts as absent, and the file is opened only in that case.
  if (codec_delay && *codec_delay != 0) {
    CZ_DEBUG("Using codec delay start skip for {}: {} frames", shown, *codec_delay);
    return *codec_delay;
  }
  const auto media_time = find_edit_list_media_time(path);
  if (!media_time) {
    CZ_DEBUG("No usable MP4 edit-list media_time start skip found for {}", shown);
    return 0;
  }
  if (!time_base) {
    CZ_DEBUG("Cannot convert MP4 edit-list media_time for {} without track time base", shown);
    return 0;
  }
  // The search returns positive values only, so the cast keeps the number. Example: media time
  // 1024 in 1/44100 units at 48000 Hz is 1114.56 frames, rounded to 1115.
  const double seconds = time_base_seconds(*time_base, static_cast<std::uint64_t>(*media_time));
  if (sample_rate != 0) {
    if (auto frames = round_frames(seconds * sample_rate)) {
      CZ_DEBUG("Using MP4 edit-list start skip for {}: media_time={} -> {} frames", shown, *media_time, *frames);
      return *frames;
    }
  }
  CZ_DEBUG("Could not convert MP4 edit-list media_time for {}: media_time={}", shown, *media_time);
  return 0;
}

}  // namespace corvane::audio::decoder
