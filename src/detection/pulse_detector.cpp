/*
 * Asks the PulseAudio server for its sources and then its recording streams, and reduces them to
 * the processes that use a microphone. A probe fixes one deadline at its start, obtains a live
 * connection, and lets the server's callbacks fill a Listing while it holds the loop lock. It then
 * filters and resolves that Listing with the lock released. Probes share the connection pointer,
 * guarded by connection_mutex_, and the resolver; the Listing belongs to one probe alone.
 */
#include "detection/pulse_detector.h"

#include <charconv>
#include <cstring>
#include <set>

#include "audio/devices/pulse_connection.h"
#include "util/log.h"

namespace corvane::detection {
namespace {

constexpr std::string_view kLogTarget = "corvane::detection::platform::linux";
constexpr const char* kClientName = "Corvane Zyle meeting detection";

using audio::devices::pulse::Connection;

// Copies the value, because libpulse owns the property list and keeps it only for the duration of
// the callback.
std::optional<std::string> property(pa_proplist* properties, const char* key) {
  const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
  if (!value) return std::nullopt;
  return std::string(value);
}

// Accepts a complete positive decimal number: "1234" gives 1234, while "12a", "0", "-5", an empty
// text and an overflowing one all give none.
std::optional<std::int32_t> parse_pid(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int32_t pid = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (ec != std::errc() || end != text->data() + text->size() || pid <= 0) return std::nullopt;
  return pid;
}

// One recording stream as listed, before any filtering. The process id stays apart from `names`
// because it may be missing; the probe copies it into the MicStream once the stream has passed the
// filter.
struct RecordingStream {
  std::uint32_t source = PA_INVALID_INDEX;
  bool corked = false;
  bool peaks = false;
  std::optional<std::int32_t> pid;
  MicStream names;
};

// One reading of the sources (to know the monitors) and of the recording streams.
struct Listing {
  // Not owned: the probe's shared pointer keeps the connection alive while the callbacks use it to
  // wake the waiter.
  const Connection* connection;
  std::set<std::uint32_t> monitors;
  std::vector<RecordingStream> streams;
  // A failed listing signals the waiter just as a complete one does, so read_listing has to look
  // here as well as at how the wait ended.
  std::optional<std::string> error;

  // libpulse calls this once per source with `eol` 0, then a last time without a source: positive
  // at the end of the list, negative on failure. Both last calls must signal, or the probe would
  // sit waiting until its deadline.
  static void on_source(pa_context* context, const pa_source_info* info, int eol, void* self) {
    auto* listing = static_cast<Listing*>(self);
    if (eol < 0) listing->error = pa_strerror(pa_context_errno(context));
    if (eol != 0) return listing->connection->signal();
    if (info && info->monitor_of_sink != PA_INVALID_INDEX) listing->monitors.insert(info->index);
  }

  static void on_output(pa_context* context, const pa_source_output_info* info, int eol, void* self) {
    auto* listing = static_cast<Listing*>(self);
    if (eol < 0) listing->error = pa_strerror(pa_context_errno(context));
    if (eol != 0) return listing->connection->signal();
    if (!info) return;
    RecordingStream stream;
    stream.source = info->source;
    stream.corked = info->corked != 0;
    // The method name may be null, which strcmp must not be given; such a stream counts as an
    // ordinary one.
    stream.peaks = info->resample_method && std::strcmp(info->resample_method, "peaks") == 0;
    stream.pid = parse_pid(property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
    stream.names.app_id = property(info->proplist, PA_PROP_APPLICATION_ID);
    stream.names.binary = property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    stream.names.app_name = property(info->proplist, PA_PROP_APPLICATION_NAME);
    listing->streams.push_back(std::move(stream));
  }
};

// Loop locked. The listing's callbacks are cancelled when the wait gives up, so `listing` may live on the stack.
util::Status read_listing(const Connection& connection, Listing& listing,
                          std::chrono::steady_clock::time_point deadline) {
  // A timeout outranks the other causes; after that comes the error a callback stored, and the
  // connection's own error text when none was stored.
  auto why = [&](Connection::WaitEnd end) -> std::string {
    if (end == Connection::WaitEnd::TimedOut) return "the server did not answer in time";
    return listing.error.value_or("connection lost: " + connection.error_text());
  };
  pa_context* context = connection.context();
  auto end = connection.wait_until(pa_context_get_source_info_list(context, &Listing::on_source, &listing), deadline);
  if (end != Connection::WaitEnd::Done || listing.error) return util::fail(why(end));
  // Gets only the time the first listing left over: with a bound of 5 s and 4 s spent on the
  // sources, 1 s remains for the streams.
  end = connection.wait_until(pa_context_get_source_output_info_list(context, &Listing::on_output, &listing), deadline);
  if (end != Connection::WaitEnd::Done || listing.error) return util::fail(why(end));
  return util::ok();
}

}  // namespace

util::Result<std::shared_ptr<PulseDetector>> PulseDetector::create(PulseDetectorOptions options) {
  auto connection = Connection::connect(kClientName, options.server_bound);
  if (!connection) return util::fail("Failed to create PulseAudio detector: " + connection.error());
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<PulseDetector>(new PulseDetector(std::move(options), std::move(*connection)));
}

PulseDetector::PulseDetector(PulseDetectorOptions options, std::shared_ptr<Connection> connection)
    : server_bound_(options.server_bound),
      connection_(std::move(connection)),
      resolver_(options.process_table ? std::move(options.process_table) : std::make_shared<LinuxProcessTable>(),
                std::move(options.now)) {}

PulseDetector::~PulseDetector() = default;

// Holds the mutex through the connect, so probes that find the connection lost at the same moment
// share one new connection instead of opening one each. The returned shared pointer keeps the
// connection alive for its probe even if another probe resets the member.
util::Result<std::shared_ptr<Connection>> PulseDetector::connection(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(connection_mutex_);
  if (connection_) {
    {
      // The inner block releases the loop lock before reset() below can destroy the connection
      // that the lock refers to.
      Connection::Lock loop(*connection_);
      if (connection_->alive()) return connection_;
    }
    CZ_INFO("PulseAudio connection lost, reconnecting");
    connection_.reset();
  }
  // The connect may use only what remains of the probe's time. If it fails, `connection_` stays
  // empty and the next probe tries again.
  auto fresh = Connection::connect(kClientName, deadline - std::chrono::steady_clock::now());
  if (!fresh) return util::fail(fresh.error());
  connection_ = *fresh;
  return connection_;
}

util::Result<std::vector<DetectedApp>> PulseDetector::detect_mic_usage_blocking(
    const std::vector<std::string>& patterns) {
  const auto deadline = std::chrono::steady_clock::now() + server_bound_;
  auto connection = this->connection(deadline);
  if (!connection) {
    CZ_ERROR("Failed to reach PulseAudio: {}", connection.error());
    return util::fail(connection.error());
  }
  Listing listing{connection->get(), {}, {}, {}};
  {
    // The lock covers just the listing. The callbacks have copied all they need, so filtering and
    // resolving run without holding it.
    Connection::Lock loop(**connection);
    if (auto read = read_listing(**connection, listing, deadline); !read) {
      CZ_ERROR("Failed to list PulseAudio recording streams: {}", read.error());
      return util::fail(std::string("Failed to query PulseAudio recording streams"));
    }
  }
  CZ_TRACE("PulseAudio lists {} recording streams", listing.streams.size());

  std::vector<MicStream> using_mic;
  for (const auto& stream : listing.streams) {
    // The monitor test needs both listings: with source 3 in `monitors`, a stream whose source is
    // 3 is dropped here, even if it is running and names a process.
    if (stream.corked || stream.peaks || listing.monitors.contains(stream.source)) continue;
    if (!stream.pid) {
      CZ_TRACE("Recording stream without a process id (a server module's own), skipping");
      continue;
    }
    MicStream mic = stream.names;
    mic.pid = *stream.pid;
    CZ_TRACE("Process using microphone: PID {}", mic.pid);
    // A process with two running streams is added twice; duplicates are not merged at this point.
    using_mic.push_back(std::move(mic));
  }
  auto apps = resolver_.resolve(using_mic, patterns);
  CZ_TRACE("Detection summary: checked {} recording streams, {} using mic, {} after filtering", listing.streams.size(),
           using_mic.size(), apps.size());
  return apps;
}

// Drops only the resolver's cache. The connection stays, since connection() itself replaces a dead
// one at the next probe.
void PulseDetector::reinitialize() {
  resolver_.clear();
  CZ_INFO("PulseDetector reinitialized (metadata cache cleared)");
}

}  // namespace corvane::detection
