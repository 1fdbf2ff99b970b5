/*
 * Lists the model files of a hub repository and downloads one of them into the custom folder,
 * reporting failures as HfDownloadError values. A process-wide table maps each file name being
 * downloaded to a cancel flag. A download holds its entry from before the existence check until it
 * returns, and cancel_custom_downloads raises the flags from another thread. During the transfer
 * the first bytes are inspected, so an unsuitable file stops early. The file is then committed
 * under its final name, and its sidecar is written last.
 */
#include "whisper_engine/huggingface_remote.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "net/http_client.h"
#include "net/file_download.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/url.h"

namespace corvane::whisper_engine::huggingface {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "corvane::whisper_engine::huggingface";

// The file names being downloaded now, each with its download's cancel token.
struct Reservations {
  // Guards the map only. The flags are atomic, so a download polls its own without taking this
  // lock.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> active;
};
// The function-local static is built on first use, and C++ makes that initialisation thread-safe,
// so callers see one table.
Reservations& reservations() {
  static Reservations r;
  return r;
}

// Ownership of one file name in the table, held for as long as the object lives. Each live entry
// has one owner, which erases it on destruction, so early returns release the name too.
class Reservation {
 public:
  static std::optional<Reservation> take(const std::string& filename) {
    auto& r = reservations();
    std::lock_guard lock(r.mutex);
    auto token = std::make_shared<std::atomic<bool>>(false);
    // try_emplace leaves an existing entry untouched, so a second request for the same name gets
    // nullopt and the running download keeps its flag.
    if (!r.active.try_emplace(filename, token).second) return std::nullopt;
    return Reservation(filename, std::move(token));
  }
  // Moving the shared_ptr leaves the source's token_ null, which is how its destructor knows not
  // to erase the name. Without that, handing the object out of take would release the reservation
  // at once.
  Reservation(Reservation&& other) noexcept : filename_(std::move(other.filename_)), token_(std::move(other.token_)) {}
  Reservation(const Reservation&) = delete;
  ~Reservation() {
    if (!token_) return;
    auto& r = reservations();
    std::lock_guard lock(r.mutex);
    r.active.erase(filename_);
  }
  bool cancelled() const { return token_->load(); }

 private:
  Reservation(std::string filename, std::shared_ptr<std::atomic<bool>> token)
      : filename_(std::move(filename)), token_(std::move(token)) {}
  std::string filename_;
  std::shared_ptr<std::atomic<bool>> token_;
};

// The token is attached only if this very URL lies on the hub's origin; for other URLs the request
// goes out without it.
std::vector<net::HttpHeader> auth_headers(std::string_view url, const std::optional<std::string>& token,
                                          const HubOrigin& hub) {
  std::vector<net::HttpHeader> headers;
  if (token && on_hub_origin(url, hub)) headers.push_back({"Authorization", "Bearer " + *token, true});
  return headers;
}

// The error of a status outside 200–299; none for a success.
std::optional<HfDownloadError> status_error(long status, const std::string& status_line) {
  if (status >= 200 && status < 300) return std::nullopt;
  if (status == 401 || status == 403) return HfDownloadError{HfDownloadError::Kind::AuthRequired, ""};
  if (status == 404) return HfDownloadError{HfDownloadError::Kind::NotFound, ""};
  // Everything else outside 2xx ends here, a 304 as much as a 500.
  return HfDownloadError{HfDownloadError::Kind::Network, "HTTP " + status_line};
}

HfDownloadError network(std::string message) { return {HfDownloadError::Kind::Network, std::move(message)}; }

// Goes from the highest byte down, shifting the earlier ones up: bytes 01 02 00 00 give 0x0201,
// which is 513. The caller must make sure that offset + 4 bytes exist.
std::uint32_t read_u32_le(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

}  // namespace

bool on_hub_origin(std::string_view url, const HubOrigin& hub) {
  auto parsed = util::parse_url(url);
  if (!parsed || !parsed->host) return false;
  return parsed->scheme == hub.scheme && parsed->port == hub.port &&
         (*parsed->host == hub.host || *parsed->host == "www." + hub.host);
}

HfResult<std::vector<RepoModelFile>> list_repo_models(std::string_view repo_id,
                                                      const std::optional<std::string>& token,
                                                      const HubRequestOptions& options) {
  auto input = parse_input(repo_id, options.hub);
  const auto* repo = input ? std::get_if<Repo>(&*input) : nullptr;
  // parse_input trims and also accepts file links. Comparing the result with the argument refuses
  // padded text such as " org/repo ", and a link leaves repo null. What passes holds only letters,
  // digits, "-", "." and "_" around one slash, so it can go into the URL unescaped.
  if (!repo || repo->repo_id != repo_id) {
    return std::unexpected(HfDownloadError::invalid_url(std::string(REPO_INPUT_HINT)));
  }
  const std::string url = options.hub.base_url() + "/api/models/" + repo->repo_id + "/tree/main?recursive=true";
  net::HttpLimits limits;
  limits.no_data_timeout = options.no_data_timeout;
  auto client = net::HttpClient::create(limits);
  if (!client) return std::unexpected(network("Failed to fetch repo: " + client.error()));
  CZ_INFO("Listing model files of {}", repo->repo_id);
  auto response = (*client)->get(url, auth_headers(url, token, options.hub));
  if (!response) {
    const std::string text = util::redact_urls_in_text(response.error().message);
    // An oversized body means the hub did answer, so it is reported as a response problem, not as
    // a failed fetch.
    if (response.error().kind == net::HttpError::Kind::BodyTooLarge) {
      return std::unexpected(network("Failed to parse response: " + text));
    }
    return std::unexpected(network("Failed to fetch repo: " + text));
  }
  if (auto refused = status_error(response->status, response->status_line())) return std::unexpected(*refused);
  util::OrderedJson entries;
  try {
    entries = util::OrderedJson::parse(response->body);
  } catch (const std::exception& e) {
    return std::unexpected(network(std::string("Failed to parse response: ") + e.what()));
  }
  if (!entries.is_array()) return std::unexpected(network("Failed to parse response: expected a JSON array"));
  std::vector<util::OrderedJson> items(entries.begin(), entries.end());
  return parse_repo_tree_response(repo->repo_id, items, options.hub);
}

HfResult<CustomModelInfo> download_hf_model(const HuggingFaceUrl& url, const fs::path& folder,
                                            const std::optional<std::string>& token, const HfProgress& progress,
                                            const HubRequestOptions& options) {
  auto fail = [](HfDownloadError error) -> HfResult<CustomModelInfo> { return std::unexpected(std::move(error)); };
  // The name is reserved before the disk is checked. In the reverse order, another download of the
  // same name could finish between the two steps and go unnoticed here.
  auto reservation = Reservation::take(url.filename);
  if (!reservation || custom_model_exists(folder, url.filename)) {
    return fail({HfDownloadError::Kind::AlreadyExists, url.filename});
  }
  if (auto made = ensure_custom_dir(folder); !made) return fail(made.error());
  // filename() keeps the last component, so the destination lies directly in the folder: "x/y.bin"
  // gives "y.bin", and "x/" gives an empty name, which is refused.
  const fs::path name = fs::path(url.filename).filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(HfDownloadError::io("Invalid filename (path traversal rejected)"));
  }
  const fs::path destination = folder / name;

  // The callbacks below capture these locals and the reservation by reference, so they must be
  // declared before the download object and outlive it.
  std::optional<HfDownloadError> failure;
  std::string header;  // the first bytes until the header is accepted
  bool header_accepted = false;

  net::FileDownloadRules rules;
  rules.final_path = destination;
  rules.part = net::PartMode::Fresh;
  rules.headers = auth_headers(url.download_url, token, options.hub);
  rules.no_data_timeout = options.no_data_timeout;
  rules.buffer_bytes = 0;  // every piece goes straight to the file
  rules.cancelled = [&] { return reservation->cancelled(); };
  rules.report_interval = std::chrono::milliseconds(0);  // every piece reports
  rules.inspect = [&](std::string_view piece) {
    if (header_accepted) return true;
    // Pieces can be of any size, so the header is gathered across calls and never grows past
    // HEADER_CHECK_BYTES. Until it is complete, the transfer simply goes on.
    header.append(piece.substr(0, std::min(piece.size(), HEADER_CHECK_BYTES - header.size())));
    if (header.size() < HEADER_CHECK_BYTES) return true;
    static constexpr std::string_view MAGICS[] = {"lmgg", "fmgg", "ggml", "ggmf"};
    const std::string_view magic = std::string_view(header).substr(0, 4);
    if (std::find(std::begin(MAGICS), std::end(MAGICS), magic) == std::end(MAGICS)) {
      failure = HfDownloadError{HfDownloadError::Kind::InvalidModel, ""};
      return false;
    }
    // Byte 44 holds the weight type. Zero is refused as an unsupported format even though the
    // magic was accepted.
    if (read_u32_le(header, 44) == 0) {
      failure = HfDownloadError{HfDownloadError::Kind::UnsupportedFormat, std::string(F32_UNSUPPORTED)};
      return false;
    }
    header_accepted = true;
    return true;
  };
  rules.on_progress = [&](const net::FileProgress& p) {
    if (progress) progress(p.bytes, p.total);
  };
  net::FileDownload download(std::move(rules));

  CZ_INFO("Downloading custom model {} from {}", url.filename, util::redact_url(url.download_url));
  auto got = download.fetch(url.download_url);
  // A refusal by inspect has already set failure, and that more precise reason must not be
  // replaced by the transfer error it causes.
  if (!got && !failure) {
    using Kind = net::FileDownloadFailure::Kind;
    const auto& error = got.error();
    const std::string text = util::redact_urls_in_text(error.message);
    switch (error.kind) {
      case Kind::Cancelled:
        failure = HfDownloadError{HfDownloadError::Kind::Cancelled, ""};
        break;
      case Kind::Status:
        failure = status_error(error.head->status, error.head->status_line());
        break;
      case Kind::Open:
        failure = HfDownloadError::io("Failed to create file: " + error.message);
        break;
      case Kind::Write:
        failure = HfDownloadError::io("Write error: " + error.message);
        break;
      case Kind::Flush:
        failure = HfDownloadError::io("Flush error: " + error.message);
        break;
      case Kind::NoResponse:
        failure = network("Failed to connect: " + text);
        break;
      case Kind::Stalled:
        // A response head shows that the server had answered, so the stall happened in the body;
        // without one it counts as a failed connection.
        failure = network((error.head ? "Stream error: " : "Failed to connect: ") + text);
        break;
      case Kind::RangeMismatch:
        failure = network("Stream error: a partial answer to a request for the whole file");
        break;
      default:
        failure = network("Stream error: " + (text.empty() ? std::string("the body ended early") : text));
        break;
    }
  }
  if (failure) return fail(*failure);  // the part file went with the failed download
  // Reached when the body ended before a full header arrived, for instance with an empty file:
  // inspect never refused it, but never accepted it either.
  if (!header_accepted) return fail({HfDownloadError::Kind::InvalidModel, ""});
  const std::uint64_t downloaded = got->bytes;
  if (auto committed = download.commit(false); !committed) {
    // Error 17 is EEXIST: the destination appeared after the check at the start, so the caller
    // gets the same AlreadyExists as there. The match relies on the wording of the error text.
    if (committed.error().find("os error 17") != std::string::npos) {
      return fail({HfDownloadError::Kind::AlreadyExists, url.filename});
    }
    return fail(HfDownloadError::io("Failed to move the downloaded file into place: " + committed.error()));
  }
  // Written after the commit, so a failed transfer leaves no sidecar behind.
  if (auto meta = write_meta_sidecar(destination, url.original_url); !meta) return fail(meta.error());
  std::error_code ec;
  const auto size = fs::file_size(destination, ec);
  CZ_INFO("Custom model {} downloaded ({} bytes)", url.filename, ec ? downloaded : size);
  // The size on disk is preferred, with the received byte count as fallback. The model is marked
  // valid without reading it again, because its header was checked during the transfer.
  return CustomModelInfo{std::string(CUSTOM_ID_PREFIX) + url.filename, url.display_name, url.filename,
                         ec ? downloaded : static_cast<std::uint64_t>(size), url.original_url, true};
}

std::size_t cancel_custom_downloads() {
  auto& r = reservations();
  std::lock_guard lock(r.mutex);
  // This only raises the flags. Each entry stays until its own download notices and returns, so
  // the count covers the downloads told to stop, including those already told by an earlier call.
  for (auto& [name, token] : r.active) token->store(true);
  return r.active.size();
}

}  // namespace corvane::whisper_engine::huggingface
