/*
 * Decodes the first usable audio track of a file to interleaved float samples with FFmpeg's
 * libraries, and keeps them in memory, writes them to a scratch file or only counts them. All
 * three share one template loop that reaches its sink through overloaded helpers. Some containers
 * are first converted to a temporary WAV by the ffmpeg program. Each frame is placed where its
 * timestamp says or appended; afterwards the start skip is dropped and the length trimmed or
 * extended, in that order, because the target length excludes the skip. A separate probe reads the
 * declared length without this loop.
 */
#include "audio/decoder/audio_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "audio/decoder/canonical_timeline.h"
#include "audio/ffmpeg/ffmpeg_locator.h"
#include "audio/ffmpeg/ffmpeg_run.h"
#include "config/app_paths.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::audio::decoder {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::decoder";
constexpr int READ_BUFFER_BYTES = 65'536;
// In percentage points. The packet loop therefore makes at most ten progress calls, however long
// the file is.
constexpr std::uint32_t PROGRESS_STEP = 10;
// Containers we open; anything else is refused at the probe.
constexpr const char* FORMAT_WHITELIST = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,ogg,wav,mp3,flac,aac";

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Gives the extension without its dot: "Talk.MP3" gives "mp3", while no extension, a lone dot or
// invalid UTF-8 gives none. Only ASCII bytes are lowered, because changing single bytes of a
// multi-byte character would break it.
std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2) return std::nullopt;
  ext.erase(0, 1);
  if (!util::is_valid_utf8(ext)) return std::nullopt;
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return c < 0x80 ? std::tolower(c) : c; });
  return ext;
}

// Judged by name alone, not by content. Matroska and WebM are still on the whitelist above because
// the length probe opens such files directly, without converting them.
bool needs_pre_conversion(const std::filesystem::path& path) {
  auto ext = lower_extension(path);
  return ext && (*ext == "webm" || *ext == "mkv" || *ext == "wma");
}

// The open file behind the libraries' I/O context.
struct FileSource {
  // Negative until the open succeeds, so a container abandoned after a failed open closes nothing.
  int fd = -1;
  ~FileSource() {
    if (fd >= 0) ::close(fd);
  }
};

// Read callback of the I/O context. The end of the file must be reported as AVERROR_EOF, because
// the libraries do not take a return of 0 as the end. A read interrupted by a signal is repeated;
// other failures are passed on as negative codes.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
  auto* src = static_cast<FileSource*>(opaque);
  for (;;) {
    ssize_t got = ::read(src->fd, buf, static_cast<std::size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
  auto* src = static_cast<FileSource*>(opaque);
  // The libraries use this flag to ask for the file's size; the read position must not move.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(src->fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  // AVSEEK_FORCE is a flag of the libraries that lseek does not know, so it is masked out and only
  // the plain origin remains.
  const off_t pos = ::lseek(src->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return pos < 0 ? AVERROR(errno) : pos;
}

struct IoContextFree {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    // Freed through the context and not through the pointer first allocated, because the libraries
    // may have replaced the buffer while probing. avio_context_free releases only the context
    // itself.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatFree {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// Removes the pre-conversion's temporary WAV on every way out of the decode.
struct TempFile {
  std::filesystem::path path;
  TempFile() = default;
  explicit TempFile(std::filesystem::path p) : path(std::move(p)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    // An empty path means there is nothing to remove; clearing it is how a finished file is handed
    // to a new owner. The error code form of remove keeps the destructor from throwing.
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
};

DecodeError failed(std::string message) { return DecodeFailed{std::move(message)}; }

// Four bytes for each float sample, held at the 64-bit maximum when the product would overflow, so
// a huge count compares as over the limit instead of wrapping to a small one.
std::uint64_t bytes_of(std::uint64_t samples) {
  return samples > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : samples * 4;
}

// What a packet loop does with the decoded samples: keeps them (the decode), or only counts them where they would
// lie (the length of a file that declares none), so the count needs no memory for the audio.
struct SampleCounter {
  std::uint64_t samples = 0;
  std::uint64_t size() const { return samples; }
  bool empty() const { return samples == 0; }
};

void append(std::vector<float>& out, std::span<const float> samples) {
  out.insert(out.end(), samples.begin(), samples.end());
}
void append(SampleCounter& out, std::span<const float> samples) { out.samples += samples.size(); }

void place(std::vector<float>& out, std::span<const float> samples, std::uint16_t channels, std::uint64_t start,
           std::uint64_t frames) {
  copy_packet_into_timeline(out, samples, channels, start, frames);
}
void place(SampleCounter& out, std::span<const float>, std::uint16_t channels, std::uint64_t start,
           std::uint64_t frames) {
  if (channels == 0 || frames == 0) return;
  // The count becomes the furthest end reached and does not shrink. With 3,000 samples counted,
  // 1,024 stereo frames at frame 1,024 raise it to 4,096, while the same packet at frame 0 ends at
  // 2,048 and leaves it at 3,000.
  out.samples = std::max(out.samples, (start + frames) * channels);
}

void drop_front_frames(std::vector<float>& out, std::uint64_t frames, std::uint16_t channels) {
  // Dropping as many frames as are held, or more, clears the buffer, which keeps the iterator
  // below within range. The division needs a non-zero channel count; the loop starts at 1 and
  // refuses frames that report none.
  if (frames >= out.size() / channels) out.clear();
  else out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(frames * channels));
}
void drop_front_frames(SampleCounter& out, std::uint64_t frames, std::uint16_t channels) {
  out.samples = frames >= out.samples / channels ? 0 : out.samples - frames * channels;
}

TrimOutcome trim_or_extend(std::vector<float>& out, std::uint64_t target, std::uint16_t channels,
                           std::uint32_t sample_rate) {
  return trim_or_extend_interleaved(out, target, channels, sample_rate);
}
TrimOutcome trim_or_extend(SampleCounter& out, std::uint64_t target, std::uint16_t channels,
                           std::uint32_t sample_rate) {
  using K = TrimOutcome::Kind;
  if (channels == 0) return {};
  // The counter and the file sink both take their decision from this plan and carry it out
  // themselves. For an outcome other than Trimmed or Extended the length stays as it is.
  const auto outcome = plan_trim_or_extend(out.samples / channels, target, sample_rate);
  if (outcome.kind == K::Trimmed) out.samples = target * channels;
  if (outcome.kind == K::Extended) out.samples += outcome.frames * channels;
  return outcome;
}

// The decode to disk: the samples go to a scratch file; the first write that fails is kept and ends the loop.
struct FileOut {
  SampleFile file;
  std::optional<std::string> failure;
  std::uint64_t size() const { return file.size(); }
  bool empty() const { return file.empty(); }
  void keep(util::Status status) {
    if (!status && !failure) failure = std::move(status.error());
  }
};

void append(FileOut& out, std::span<const float> samples) {
  if (!out.failure) out.keep(out.file.append(samples));
}
// As copy_packet_into_timeline: the span [start, start + frames) is the packet's samples, then zeros.
void place(FileOut& out, std::span<const float> samples, std::uint16_t channels, std::uint64_t start,
           std::uint64_t frames) {
  if (out.failure || channels == 0 || frames == 0) return;
  const std::uint64_t begin = start * channels;
  const std::uint64_t end = (start + frames) * channels;
  // A packet longer than its span is cut, a shorter one is padded. For a span of 1,024 stereo
  // frames, 2,000 decoded samples are written as they are and followed by 48 zeros.
  const std::uint64_t n = std::min<std::uint64_t>(end - begin, samples.size());
  out.keep(out.file.write_at(begin, samples.first(static_cast<std::size_t>(n))));
  // One shared block of silence, so padding of any length is written in chunks of at most 65,536
  // samples without allocating for each packet.
  static const std::vector<float> zeros(65'536, 0.0f);
  for (std::uint64_t at = begin + n; at < end && !out.failure;) {
    const std::uint64_t len = std::min<std::uint64_t>(end - at, zeros.size());
    out.keep(out.file.write_at(at, std::span<const float>(zeros).first(static_cast<std::size_t>(len))));
    at += len;
  }
}
void drop_front_frames(FileOut& out, std::uint64_t frames, std::uint16_t channels) {
  // The file drops samples, not frames, so the count is multiplied by the channels, or is the
  // whole size when the skip covers everything.
  out.file.drop_front(frames >= out.size() / channels ? out.size() : frames * channels);
}
TrimOutcome trim_or_extend(FileOut& out, std::uint64_t target, std::uint16_t channels, std::uint32_t sample_rate) {
  using K = TrimOutcome::Kind;
  if (channels == 0) return {};
  const auto outcome = plan_trim_or_extend(out.size() / channels, target, sample_rate);
  if (outcome.kind == K::Trimmed) out.keep(out.file.resize(target * channels));
  if (outcome.kind == K::Extended) out.keep(out.file.resize(out.size() + outcome.frames * channels));
  return outcome;
}

// The template loop asks every sink whether a write failed. Memory and counter have no such state
// and answer null; the file sink answers a pointer into itself, valid as long as the sink is
// neither moved nor destroyed.
const std::string* sink_failure(const std::vector<float>&) { return nullptr; }
const std::string* sink_failure(const SampleCounter&) { return nullptr; }
const std::string* sink_failure(const FileOut& out) { return out.failure ? &*out.failure : nullptr; }

// The state of one packet loop.
template <class Out>
struct Loop {
  Out out;
  std::vector<float> conv;  // reused for every frame
  // First timestamp seen, in units of the track's time base. Placement is relative to it, so a
  // track whose timestamps begin at 5,000 still starts at the front of the output.
  std::optional<std::uint64_t> origin_ts;
  // Start and length of the latest frame, in the same units. Their sum replaces a missing
  // timestamp and, after the last packet, marks the end of the timeline.
  std::uint64_t last_ts = 0;
  std::uint64_t last_duration = 0;
  bool decoded_any = false;
  std::uint16_t channels = 1;
  // The declared length, in frames here and multiplied by the channels below. The second must be
  // recomputed whenever the channel count is corrected, or progress would be measured against the
  // wrong total.
  std::optional<std::uint64_t> expected_frames;
  std::optional<std::uint64_t> expected_samples;
  std::uint32_t last_progress = 0;
  std::uint64_t decoded_frames = 0;  // frames the codec actually gave so far
  bool gap_refused = false;          // warned once
  // Created at the first frame, because the decoded sample format is taken from the frame and not
  // from the metadata.
  std::unique_ptr<SwrContext, SwrFree> swr;
};

}  // namespace

util::Result<std::filesystem::path> decode_tmp_dir() {
  auto base = config::app_data_dir();
  if (!base) return std::unexpected(base.error());
  auto dir = *base / DECODE_TMP_DIR_NAME;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create {}: {}", util::redact_path(dir), ec.message()));
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  return dir;
}

std::expected<std::filesystem::path, DecodeError> convert_to_wav_with_ffmpeg(const std::filesystem::path& input,
                                                                             const std::filesystem::path& ffmpeg,
                                                                             const std::filesystem::path& tmp_dir,
                                                                             const ProgressCallback& progress,
                                                                             const AbortFlags* abort) {
  const std::string ext = lower_extension(input).value_or("unknown");
  CZ_INFO("Format requires ffmpeg pre-conversion: .{}", ext);
  // mkstemps replaces the six X characters, and the 4 passed to it is the length of ".wav". It
  // creates the file as well as naming it, so ffmpeg finds it already there and needs "-y" to
  // overwrite it.
  std::string templ = (tmp_dir / ".corvane_decode_XXXXXX.wav").string();
  const int fd = ::mkstemps(templ.data(), 4);
  if (fd < 0) return std::unexpected(failed(fmt::format("Failed to create temporary WAV file: {}", std::strerror(errno))));
  ::close(fd);
  // Owns the file from here on, so each early return below deletes it.
  TempFile temp{std::filesystem::path(templ)};
  CZ_INFO("Converting .{} to temporary WAV via ffmpeg: {} -> {}", ext, util::redact_path(input),
          util::redact_path(temp.path));
  if (progress) progress(0, "Converting audio format with FFmpeg...");
  if (!util::is_valid_utf8(input.string())) return std::unexpected(failed("Invalid input path (non-UTF8)"));
  if (!util::is_valid_utf8(temp.path.string())) return std::unexpected(failed("Invalid temp path (non-UTF8)"));

  // "file:" keeps a name that looks like a protocol or an option from being read as one.
  const std::vector<std::string> argv{ffmpeg.string(), "-i", "file:" + std::filesystem::absolute(input).string(),
                                      "-vn", "-acodec", "pcm_s16le", "-y", "file:" + temp.path.string()};
  CZ_DEBUG("FFmpeg conversion command: {}", util::redact_paths_in_text(fmt::format("{}", fmt::join(argv, " "))));

  std::error_code ec;
  const auto input_size = std::filesystem::file_size(input, ec);
  ffmpeg::RunLimits limits;
  // If the size cannot be read, the time limit is computed for 0 bytes instead of giving up.
  limits.limit = ffmpeg::limit_for_input_bytes(ec ? 0 : input_size);
  limits.cancel_flag = abort ? abort->cancel : nullptr;
  limits.registry_owner = "decoder";
  auto run = ffmpeg::run_bounded(argv, std::nullopt, limits);
  if (!run) return std::unexpected(failed(fmt::format("Failed to spawn ffmpeg process: {}", run.error())));
  // Cancellation and timeout are told apart before the exit status is looked at; otherwise a
  // process that was stopped on purpose would be reported as a corrupted file. Cancellation keeps
  // its own error kind, so a caller can tell it from a failure.
  if (run->end == ffmpeg::RunOutcome::End::Cancelled) {
    CZ_INFO("FFmpeg conversion cancelled");
    return std::unexpected(DecodeError{ResampleAbort::Cancelled});
  }
  if (run->end == ffmpeg::RunOutcome::End::TimedOut)
    return std::unexpected(failed(fmt::format("Failed to wait for ffmpeg process: timed out after {} s",
                                              limits.limit.count() / 1000)));
  CZ_DEBUG("FFmpeg stderr: {}", util::redact_paths_in_text(run->stderr_data));
  if (!run->status.exited() || run->status.code() != 0) {
    CZ_ERROR("FFmpeg conversion failed (exit code: {}): {}", run->status.text(),
             util::redact_paths_in_text(run->stderr_data));
    return std::unexpected(failed(fmt::format(
        "FFmpeg conversion failed with exit code: {}. The file may be corrupted or in an unsupported format.",
        run->status.text())));
  }
  // An exit code of zero is not enough: a missing or empty output is still turned into an error
  // here, before the decoder tries to open it.
  const auto size = std::filesystem::file_size(temp.path, ec);
  if (ec) return std::unexpected(failed(fmt::format("FFmpeg output file not found: {}", ec.message())));
  if (size == 0) return std::unexpected(failed("FFmpeg produced an empty output file. The input may contain no audio."));
  if (progress) progress(100, "FFmpeg conversion complete");
  CZ_INFO("FFmpeg conversion complete: {} bytes output", size);
  // Clearing the path disarms the TempFile, and with that the caller must delete the file. The
  // decode does so by storing the returned path in a TempFile of its own.
  auto kept = temp.path;
  temp.path.clear();
  return kept;
}

namespace {

// One opened container and its first audio track. Members are released in reverse order: the format context,
// then the I/O context, then the file it reads.
struct Container {
  // Held on the heap because the I/O context stores its address, which must stay the same when the
  // container is moved out of the function that opened it.
  std::unique_ptr<FileSource> file = std::make_unique<FileSource>();
  std::unique_ptr<AVIOContext, IoContextFree> io;
  std::unique_ptr<AVFormatContext, FormatFree> fmt;
  // Belongs to `fmt` and is valid only as long as that is open.
  AVStream* stream = nullptr;
  std::uint32_t sample_rate = 0;
};

struct ContainerError {
  bool open_failed = false;  // the file itself could not be opened: `text` is the system's error text
  std::string text;          // else the whole message
};

// Opens `source` through our own I/O context (the name `hint` only steers the probe), reads its stream info and
// picks the first audio track whose codec is known.
std::expected<Container, ContainerError> open_container(const std::filesystem::path& source,
                                                        const std::string& hint) {
  Container c;
  c.file->fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (c.file->fd < 0) return std::unexpected(ContainerError{true, std::strerror(errno)});
  // Must come from av_malloc, because the libraries may free or replace it. Until the I/O context
  // exists nothing else owns it, hence the av_free by hand if creating the context fails.
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(READ_BUFFER_BYTES));
  if (!buffer) return std::unexpected(ContainerError{false, "Failed to probe audio format: out of memory"});
  c.io.reset(avio_alloc_context(buffer, READ_BUFFER_BYTES, 0, c.file.get(), read_packet, nullptr, seek_source));
  if (!c.io) {
    av_free(buffer);
    return std::unexpected(ContainerError{false, "Failed to probe audio format: out of memory"});
  }
  AVFormatContext* raw_fmt = avformat_alloc_context();
  if (!raw_fmt) return std::unexpected(ContainerError{false, "Failed to probe audio format: out of memory"});
  raw_fmt->pb = c.io.get();
  // Marks the I/O context as the caller's, so closing the format context leaves it for
  // IoContextFree to release.
  raw_fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Copied because the format context frees this string itself.
  raw_fmt->format_whitelist = av_strdup(FORMAT_WHITELIST);
  AVDictionary* opts = nullptr;
  // The decoder places MP4 samples itself; the demuxer's edit-list handling would move them first.
  av_dict_set(&opts, "ignore_editlist", "1", 0);
  // On failure this call frees the context it was given, so `raw_fmt` moves into its owner only
  // after success; doing it earlier would free it twice.
  int err = avformat_open_input(&raw_fmt, hint.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (err < 0) return std::unexpected(ContainerError{false, fmt::format("Failed to probe audio format: {}", av_error_text(err))});
  c.fmt.reset(raw_fmt);
  if ((err = avformat_find_stream_info(c.fmt.get(), nullptr)) < 0)
    return std::unexpected(ContainerError{false, fmt::format("Failed to probe audio format: {}", av_error_text(err))});
  // Cover pictures and video tracks are passed over. The first audio track with a known codec is
  // taken, and later ones are ignored.
  for (unsigned i = 0; i < c.fmt->nb_streams; ++i) {
    auto* s = c.fmt->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->codec_id != AV_CODEC_ID_NONE) {
      c.stream = s;
      break;
    }
  }
  if (!c.stream) return std::unexpected(ContainerError{false, "No audio track found in file"});
  if (c.stream->codecpar->sample_rate <= 0) return std::unexpected(ContainerError{false, "Unknown sample rate"});
  c.sample_rate = static_cast<std::uint32_t>(c.stream->codecpar->sample_rate);
  return c;
}

bool has_time_base(const AVStream* stream) { return stream->time_base.num > 0 && stream->time_base.den > 0; }

// Raises zero or negative parts to 1, so later arithmetic does not divide by zero. The result only
// means something where has_time_base holds, which is why the decode keeps that answer separately.
TimeBase time_base_of(const AVStream* stream) {
  return {static_cast<std::uint32_t>(std::max(stream->time_base.num, 1)),
          static_cast<std::uint32_t>(std::max(stream->time_base.den, 1))};
}

// The frames the track declares: its duration in its time base at its rate. A duration the libraries guessed from
// the bitrate is no declared length.
std::optional<std::uint64_t> declared_frames(const Container& c) {
  const AVStream* stream = c.stream;
  if (!has_time_base(stream) || stream->duration == AV_NOPTS_VALUE || stream->duration < 0 ||
      c.fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
    return std::nullopt;
  // A duration of 900,000 in a time base of 1/90,000 is 10 seconds, or 441,000 frames at 44,100
  // Hz.
  return round_frames(time_base_seconds(time_base_of(stream), static_cast<std::uint64_t>(stream->duration)) *
                      c.sample_rate);
}

template <class Out>
struct Decoded {
  Out out;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
};

// The decode: the file's packets through its codec into `Out`, placed as the file's kind asks.
template <class Out>
std::expected<Decoded<Out>, DecodeError> decode_into(const std::filesystem::path& path, ProgressCallback progress,
                                                     const AbortFlags* abort,
                                                     std::optional<std::uint64_t> max_decoded_bytes, Out sink = {}) {
  CZ_INFO("Decoding audio file: {}", util::redact_path(path));
  // Declared before the container so that it is destroyed after it: the converted WAV is closed
  // first and removed second.
  TempFile temp;
  std::filesystem::path source = path;
  if (needs_pre_conversion(path)) {
    const auto& exe = ffmpeg::ffmpeg_path();
    if (!exe)
      return std::unexpected(failed(fmt::format(
          "FFmpeg is not currently available. FFmpeg is required to decode .{} files. Please install FFmpeg and "
          "try again.",
          lower_extension(path).value_or("this format"))));
    auto dir = decode_tmp_dir();
    if (!dir) return std::unexpected(failed(fmt::format("Failed to create temporary WAV file: {}", dir.error())));
    auto wav = convert_to_wav_with_ffmpeg(path, *exe, *dir, progress, abort);
    if (!wav) return std::unexpected(wav.error());
    temp.path = *wav;
    // From here on the converted WAV stands in for the input: the hint, the timeline decision and
    // the start skip all look at `source`, not at `path`.
    source = *wav;
  }

  // The extension hint: only the name is passed, never opened (the I/O context is ours).
  const std::string hint = lower_extension(source) ? "input." + *lower_extension(source) : std::string("input");
  auto opened = open_container(source, hint);
  if (!opened) {
    if (opened.error().open_failed)
      return std::unexpected(failed(fmt::format("Failed to open audio file '{}': {}", util::redact_path(source),
                                                opened.error().text)));
    return std::unexpected(failed(opened.error().text));
  }
  Container& container = *opened;
  AVFormatContext* fmt_ctx = container.fmt.get();
  AVStream* stream = container.stream;
  const AVCodecParameters* par = stream->codecpar;
  const std::uint32_t sample_rate = container.sample_rate;
  Loop<Out> loop{std::move(sink)};
  // The count from the metadata is provisional in both cases; the first decoded frame confirms or
  // replaces it.
  if (par->ch_layout.nb_channels <= 0) {
    CZ_WARN("Audio track metadata reported 0 channels; falling back to mono until decoded audio confirms the "
            "channel layout");
  } else {
    loop.channels = static_cast<std::uint16_t>(par->ch_layout.nb_channels);
  }
  CZ_DEBUG("Audio track: {}Hz, {} channels (from metadata)", sample_rate, loop.channels);

  int err = 0;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return std::unexpected(failed("Failed to create decoder: no decoder for this codec"));
  std::unique_ptr<AVCodecContext, CodecFree> dec(avcodec_alloc_context3(codec));
  if (!dec) return std::unexpected(failed("Failed to create decoder: out of memory"));
  if ((err = avcodec_parameters_to_context(dec.get(), par)) < 0)
    return std::unexpected(failed(fmt::format("Failed to create decoder: {}", av_error_text(err))));
  // The codec gets packets without their stream, so it has to be told the unit of their
  // timestamps.
  dec->pkt_timebase = stream->time_base;
  dec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;  // priming and padding are ours to drop
  // Threaded decoding by frames holds frames back; with one thread they come out as soon as the
  // codec has them.
  dec->thread_count = 1;
  if ((err = avcodec_open2(dec.get(), codec, nullptr)) < 0)
    return std::unexpected(failed(fmt::format("Failed to create decoder: {}", av_error_text(err))));

  const bool time_base_known = has_time_base(stream);
  const TimeBase tb = time_base_of(stream);
  const bool candidate = is_canonical_timeline_candidate(source);
  if (auto frames = declared_frames(container)) {
    loop.expected_frames = *frames;
    loop.expected_samples = *frames * loop.channels;
  }
  // Placement may run a quarter of a second past the declared length. With 441,000 declared frames
  // at 44,100 Hz the ceiling is 452,025. Lowering the declared length first keeps the addition
  // from overflowing, and without a declared length there is no ceiling.
  const std::optional<std::uint64_t> placement_ceiling =
      loop.expected_frames ? std::optional(std::min(*loop.expected_frames,
                                                    std::numeric_limits<std::uint64_t>::max() - sample_rate / 4) +
                                           sample_rate / 4)
                           : std::nullopt;

  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!pkt || !frame) return std::unexpected(failed("Failed to create decoder: out of memory"));

  // One decoded frame: converted, placed or appended, then checked against the ceiling.
  auto take_frame = [&]() -> std::expected<void, DecodeError> {
    const int ch = frame->ch_layout.nb_channels;
    if (ch <= 0) return std::unexpected(failed("Decoded audio reported 0 channels"));
    // The first frame may correct the channel count while nothing is stored yet. Later a change is
    // an error, because the samples already held are interleaved with the old count and frame
    // positions are computed from it.
    if (!loop.decoded_any) {
      if (ch != loop.channels) {
        CZ_INFO("Channel count corrected: metadata={} actual={} (using actual)", loop.channels, ch);
        loop.channels = static_cast<std::uint16_t>(ch);
        if (loop.expected_frames) loop.expected_samples = *loop.expected_frames * loop.channels;
      }
    } else if (ch != loop.channels) {
      return std::unexpected(
          failed(fmt::format("Decoded audio channel count changed mid-stream: {} -> {}", loop.channels, ch)));
    }
    const std::int64_t pts = frame->best_effort_timestamp;
    // A missing or negative timestamp is replaced by the end of the previous frame: a start of
    // 2,048 and a duration of 1,024 give 3,072. This keeps the clock moving, but such a frame does
    // not qualify for placement and is appended.
    const bool has_pts = pts != AV_NOPTS_VALUE && pts >= 0;
    const auto ts = has_pts ? static_cast<std::uint64_t>(pts) : loop.last_ts + loop.last_duration;
    const auto duration = frame->pkt_duration > 0 ? static_cast<std::uint64_t>(frame->pkt_duration) : 0;
    if (!loop.origin_ts && has_pts) loop.origin_ts = ts;
    loop.last_ts = ts;
    loop.last_duration = duration;

    if (!loop.swr) {
      SwrContext* raw = nullptr;
      // Only the sample format changes, to interleaved float. Rate and layout are the same on both
      // sides, so the converter holds nothing back for resampling and room for `nb_samples` frames
      // is enough.
      if (swr_alloc_set_opts2(&raw, &frame->ch_layout, AV_SAMPLE_FMT_FLT, frame->sample_rate, &frame->ch_layout,
                              static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
          swr_init(raw) < 0) {
        swr_free(&raw);
        return std::unexpected(failed("Failed to create decoder: sample conversion unavailable"));
      }
      loop.swr.reset(raw);
    }
    const std::size_t need = static_cast<std::size_t>(frame->nb_samples) * loop.channels;
    // The buffer grows and does not shrink, so it may hold leftovers of a longer frame; the span
    // below is cut to the frames really converted.
    if (loop.conv.size() < need) loop.conv.resize(need);
    auto* out_ptr = reinterpret_cast<std::uint8_t*>(loop.conv.data());
    const int got = swr_convert(loop.swr.get(), &out_ptr, frame->nb_samples,
                                const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    // A frame that cannot be converted is skipped with a warning and the decode goes on.
    if (got < 0) {
      CZ_WARN("Error decoding packet: {}", av_error_text(got));
      return {};
    }
    loop.decoded_any = true;
    loop.decoded_frames += static_cast<std::uint64_t>(got);
    std::span<const float> samples(loop.conv.data(), static_cast<std::size_t>(got) * loop.channels);

    bool placed = false;
    // Placement needs a file kind that asks for it, a real time base and a timestamp on this very
    // frame. If one is lacking, the frame falls through to the append further down.
    if (candidate && time_base_known && loop.origin_ts && has_pts) {
      if (auto span = packet_frame_span(tb, *loop.origin_ts, ts, duration, sample_rate)) {
        auto [start, end] = *span;
        std::uint64_t n = frames_to_place(end - start, samples.size() / loop.channels, sample_rate);
        bool append_instead = n == 0;
        // A timestamp that jumps far past what the file holds, or a packet whose duration claims far more than
        // it decoded, would have us fill hours of silence from a few seconds of sound: such a gap stays unfilled
        // (the packet is appended, or placed without its padding).
        const std::uint64_t got_frames = samples.size() / loop.channels;
        // The start is measured against the frames already held. Only if it passes is the padding
        // judged, as the distance between what the packet decoded and what it claims. Both tests
        // also take the number of frames really decoded, so silence filled in earlier does not
        // count as sound.
        const bool far_start =
            !append_instead && !gap_is_fillable(start, loop.out.size() / loop.channels, loop.decoded_frames, sample_rate);
        const bool far_padding = !append_instead && !far_start && n > got_frames &&
                                 !gap_is_fillable(start + n, start + got_frames, loop.decoded_frames, sample_rate);
        if ((far_start || far_padding) && !loop.gap_refused) {
          CZ_WARN("Timestamp gap not filled: a packet at frame {} spans {} frames, far past the {} frames decoded "
                  "so far",
                  start, end - start, loop.decoded_frames);
          loop.gap_refused = true;
        }
        if (far_start) append_instead = true;
        if (far_padding) n = got_frames;
        // A packet starting at or past the ceiling is appended, and one that crosses it is
        // shortened. With a ceiling of 452,025, a packet of 1,024 frames at 451,500 keeps 525.
        if (!append_instead && placement_ceiling) {
          if (start >= *placement_ceiling) append_instead = true;
          else n = std::min(n, *placement_ceiling - start);
        }
        if (!append_instead) {
          // Tested before placing, because a single far position could make the sink grow by a
          // large amount at once. Both the sum and the product stop at the 64-bit maximum instead
          // of wrapping. A stereo packet ending at frame 1,000,000 plans 8,000,000 bytes.
          if (max_decoded_bytes) {
            const std::uint64_t frames_end =
                start > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                      : start + n;
            const std::uint64_t planned =
                frames_end > std::numeric_limits<std::uint64_t>::max() / loop.channels
                    ? std::numeric_limits<std::uint64_t>::max()
                    : bytes_of(frames_end * loop.channels);
            if (planned > *max_decoded_bytes) {
              CZ_INFO("Decode aborted: canonical placement {} bytes exceeds ceiling {} bytes", planned,
                      *max_decoded_bytes);
              return std::unexpected(DecodeTooLarge{planned, *max_decoded_bytes});
            }
          }
          place(loop.out, samples, loop.channels, start, n);
          placed = true;
        }
      }
    }
    // Without a usable position the samples go behind everything held so far, so no decoded sound
    // is lost.
    if (!placed) append(loop.out, samples);
    if (const std::string* failure = sink_failure(loop.out))
      return std::unexpected(failed(fmt::format("Failed to store decoded audio: {}", *failure)));

    // Catches appended frames, which skip the planned size above. It runs after the append, so the
    // sink can pass the limit by one frame's samples before the decode stops.
    if (max_decoded_bytes && bytes_of(loop.out.size()) > *max_decoded_bytes) {
      CZ_INFO("Decode aborted: decoded buffer {} bytes exceeds ceiling {} bytes", bytes_of(loop.out.size()),
              *max_decoded_bytes);
      return std::unexpected(DecodeTooLarge{bytes_of(loop.out.size()), *max_decoded_bytes});
    }
    if (progress && loop.expected_samples && *loop.expected_samples != 0) {
      // The cap at 1e9 keeps the conversion to an integer defined when a file holds far more than
      // it declares. Values over 100 are not reported. Steps count from the last reported value:
      // after 13 the next call comes at 23 or later.
      const auto p = static_cast<std::uint32_t>(
          std::min<double>(static_cast<double>(loop.out.size()) / *loop.expected_samples * 100.0, 1e9));
      if (p >= loop.last_progress + PROGRESS_STEP && p <= 100) {
        loop.last_progress = p;
        progress(p, fmt::format("Decoding audio: {}%", p));
      }
    }
    return {};
  };

  // Takes every frame the codec has ready. Needing more input and having reached the end are both
  // normal ends, and a codec error only costs the rest of this packet. Errors from take_frame are
  // different: they end the whole decode.
  auto drain = [&]() -> std::expected<void, DecodeError> {
    for (;;) {
      const int r = avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) {
        CZ_WARN("Error decoding packet: {}", av_error_text(r));
        return {};
      }
      auto taken = take_frame();
      // Released before the result is looked at, so the reused frame is clean on the error path
      // too.
      av_frame_unref(frame.get());
      if (!taken) return taken;
    }
  };

  for (;;) {
    // Stop requests are looked at once per packet, so the packet in hand is finished first.
    if (auto reason = pipeline::stop_requested(abort)) {
      CZ_INFO("Decode aborted at packet boundary ({} samples accumulated): {}", loop.out.size(), debug_name(*reason));
      return std::unexpected(DecodeError{*reason});
    }
    err = av_read_frame(fmt_ctx, pkt.get());
    if (err == AVERROR_EOF) break;
    // A read error ends the loop but not the decode: what was decoded so far is kept, so a
    // truncated file still gives its beginning.
    if (err < 0) {
      CZ_WARN("Error reading packet: {}", av_error_text(err));
      break;
    }
    // The container also delivers packets of its other tracks; they must be released here, as the
    // same packet is filled again by the next read.
    if (pkt->stream_index != stream->index) {
      av_packet_unref(pkt.get());
      continue;
    }
    err = avcodec_send_packet(dec.get(), pkt.get());
    av_packet_unref(pkt.get());
    if (err < 0 && err != AVERROR(EAGAIN)) {
      CZ_WARN("Error decoding packet: {}", av_error_text(err));
      continue;
    }
    if (auto d = drain(); !d) return std::unexpected(d.error());
  }
  // A null packet tells the codec that no more input follows, and it then gives out the frames it
  // still holds. Without this step the end of the recording could be missing.
  if (avcodec_send_packet(dec.get(), nullptr) >= 0)
    if (auto d = drain(); !d) return std::unexpected(d.error());

  if (progress) progress(100, "Decoding complete");
  // Must come before the length adjustment, which could otherwise fill an empty result with
  // silence and present it as a decoded file.
  if (loop.out.empty()) return std::unexpected(failed("No audio samples decoded from file"));

  std::optional<std::uint64_t> timeline_frames;
  // Measures the length from the timestamps, for files that declare none. From 0 to a last frame
  // at 440,320 lasting 1,024, in a time base of 1/44,100 at 44,100 Hz, it is 441,344 frames. A
  // negative or undefined length becomes 0, and an infinite one gives no length at all.
  if (time_base_known && loop.origin_ts) {
    const double t0 = time_base_seconds(tb, *loop.origin_ts);
    const std::uint64_t end_ts = loop.last_ts > std::numeric_limits<std::uint64_t>::max() - loop.last_duration
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : loop.last_ts + loop.last_duration;
    double length = time_base_seconds(tb, end_ts) - t0;
    if (std::isnan(length) || length < 0) length = 0;
    if (std::isfinite(length)) timeline_frames = round_frames(length * sample_rate);
  }

  std::optional<std::uint32_t> codec_delay;
  // Zero padding is passed on as no codec delay, which leaves the function to find the skip from
  // the file itself. The time base is handed over only when it is real, not when it was raised to
  // 1.
  if (par->initial_padding > 0) codec_delay = static_cast<std::uint32_t>(par->initial_padding);
  const std::uint64_t skip = start_skip_frames_from_codec_or_edit_list(
      source, codec_delay, time_base_known ? std::optional(tb) : std::nullopt, sample_rate);

  // The last look at the cancel flag before the samples are rearranged: dropping the front of a
  // vector moves everything behind it, which takes time for a long recording.
  if (abort && abort->cancel && abort->cancel->load(std::memory_order_acquire)) {
    CZ_INFO("Decode cancelled before canonical trim");
    return std::unexpected(DecodeError{ResampleAbort::Cancelled});
  }
  if (skip > 0) drop_front_frames(loop.out, skip, loop.channels);

  if (candidate) {
    // The declared length wins over the measured one. Both include the frames just skipped, so
    // these are subtracted: 441,344 less a skip of 2,112 leaves 439,232. A skip longer than the
    // track gives 0 instead of wrapping around.
    const auto target_base = loop.expected_frames ? loop.expected_frames : timeline_frames;
    if (target_base) {
      const std::uint64_t target = *target_base > skip ? *target_base - skip : 0;
      const auto outcome = trim_or_extend(loop.out, target, loop.channels, sample_rate);
      const double ms = static_cast<double>(outcome.frames) * 1000.0 / sample_rate;
      if (outcome.kind == TrimOutcome::Kind::ResizeSkipped)
        CZ_WARN("Canonical resize skipped for {}: decoded audio exceeds target by {} frames ({:.0f}ms); drift "
                "retained",
                util::redact_path(source), outcome.frames, ms);
      else if (outcome.kind == TrimOutcome::Kind::ExtendSkipped)
        CZ_WARN("Canonical extend skipped for {}: decoded audio is shorter than target by {} frames ({:.0f}ms); "
                "padding capped to avoid oversized allocation; drift retained",
                util::redact_path(source), outcome.frames, ms);
    }
  }
  // Asked again because trimming and extending write to the file after the loop's last check.
  if (const std::string* failure = sink_failure(loop.out))
    return std::unexpected(failed(fmt::format("Failed to store decoded audio: {}", *failure)));
  return Decoded<Out>{std::move(loop.out), sample_rate, loop.channels};
}

// Every decode error worded as one message.
std::string decode_error_text(const DecodeError& error) {
  // Serves the calls that take no abort flags, which is why an abort reason is worded as
  // unexpected here.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, DecodeFailed>) return e.message;
        else if constexpr (std::is_same_v<E, DecodeTooLarge>)
          return fmt::format("decoded audio ({} bytes) exceeds the {}-byte in-memory limit", e.bytes, e.limit);
        else
          return fmt::format("decoder returned unexpected abort reason without signal: {}", debug_name(e));
      },
      error);
}

}  // namespace

// Keeps the error kinds apart, so a caller can react differently to an abort, an exceeded limit
// and a real failure. The limit applies to the sample bytes, not to the size of the input file.
std::expected<DecodedAudio, DecodeError> decode_audio_file_with_abort(const std::filesystem::path& path,
                                                                      ProgressCallback progress,
                                                                      const AbortFlags* abort,
                                                                      std::optional<std::uint64_t> max_decoded_bytes) {
  auto decoded = decode_into<std::vector<float>>(path, std::move(progress), abort, max_decoded_bytes);
  if (!decoded) return std::unexpected(decoded.error());
  DecodedAudio result;
  result.samples = std::move(decoded->out);
  result.info = {.sample_rate = decoded->sample_rate, .channels = decoded->channels};
  CZ_INFO("Decoded {} samples ({:.2f}s) at {}Hz, {} channels", result.samples.size(), result.duration_seconds(),
          result.info.sample_rate, result.info.channels);
  return result;
}

std::expected<DecodedFile, DecodeError> decode_audio_file_to_disk(const std::filesystem::path& path,
                                                                  const std::filesystem::path& scratch_dir,
                                                                  ProgressCallback progress, const AbortFlags* abort,
                                                                  std::optional<std::uint64_t> max_decoded_bytes) {
  // Created before any decoding, so an unusable scratch directory fails at once. The file then
  // moves into the sink and out again into the result, leaving one owner at a time.
  auto file = SampleFile::create(scratch_dir);
  if (!file) return std::unexpected(failed(file.error()));
  auto decoded =
      decode_into<FileOut>(path, std::move(progress), abort, max_decoded_bytes, FileOut{std::move(*file), {}});
  if (!decoded) return std::unexpected(decoded.error());
  DecodedFile result{std::move(decoded->out.file), {.sample_rate = decoded->sample_rate, .channels = decoded->channels}};
  CZ_INFO("Decoded {} samples ({:.2f}s) at {}Hz, {} channels to disk", result.samples.size(),
          result.duration_seconds(), result.info.sample_rate, result.info.channels);
  return result;
}

util::Result<DecodedAudio> decode_audio_file_with_progress(const std::filesystem::path& path,
                                                           ProgressCallback progress) {
  auto decoded = decode_audio_file_with_abort(path, std::move(progress));
  if (decoded) return std::move(*decoded);
  return std::unexpected(decode_error_text(decoded.error()));
}

util::Result<DecodedLength> count_decoded_frames(const std::filesystem::path& path) {
  // Runs the full decode, including the conversion of the formats that need it, so it takes about
  // as long as decoding. Because the same placement, skip and trim rules apply, the count follows
  // the decoded length and not the declared one.
  auto counted = decode_into<SampleCounter>(path, {}, nullptr, std::nullopt);
  if (!counted) return std::unexpected(decode_error_text(counted.error()));
  // The counter holds samples over all channels; dividing gives frames.
  DecodedLength length{.frames = counted->out.samples / counted->channels,
                       .sample_rate = counted->sample_rate,
                       .channels = counted->channels};
  CZ_INFO("Counted {} frames ({:.2f}s) at {}Hz, {} channels", length.frames, length.duration_seconds(),
          length.sample_rate, length.channels);
  return length;
}

util::Result<DeclaredLength> probe_declared_length(const std::filesystem::path& path) {
  // The hint is the extension as written; a name that is not UTF-8 gives none.
  std::string ext = path.extension().string();
  const std::string hint = ext.size() > 1 && util::is_valid_utf8(ext) ? "input" + ext : std::string("input");
  auto opened = open_container(path, hint);
  if (!opened) {
    if (opened.error().open_failed) return util::fail("Failed to open audio file: " + opened.error().text);
    return util::fail(opened.error().text);
  }
  auto frames = declared_frames(*opened);
  // Matroska states its length for the whole segment only; the libraries keep it on the container.
  const AVFormatContext* f = opened->fmt.get();
  // The container's duration is in units of AV_TIME_BASE, a millionth of a second: 12,500,000 is
  // 12.5 seconds, or 600,000 frames at 48,000 Hz. An estimate from the bitrate is refused here
  // just as it is for the track.
  if (!frames && f->duration != AV_NOPTS_VALUE && f->duration > 0 &&
      f->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
    frames = round_frames(static_cast<double>(f->duration) / AV_TIME_BASE * opened->sample_rate);
  // A length of zero is refused like a missing one, so a successful answer has at least one frame.
  if (!frames || *frames == 0) return util::fail("Frame count not available in metadata");
  return DeclaredLength{.frames = *frames, .sample_rate = opened->sample_rate};
}

}  // namespace corvane::audio::decoder
