/*
 * Turns what a user enters for a hub model into a checked download URL or a repo id, and looks
 * after the folder of custom models on disk. parse_input sends web addresses to
 * HuggingFaceUrl::parse and takes the rest as "org/repo", for which parse_repo_tree_response turns
 * the hub's file listing into download entries. On disk a model file may have a sidecar beside it
 * holding its source URL: write_meta_sidecar creates it, scan_custom_models reads it back and
 * remove_custom_model deletes it with the model. The functions do no network work, and the folder
 * itself is the only record of which models exist.
 */
#include "whisper_engine/huggingface.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "util/durable_write.h"
#include "util/json_fields.h"
#include "util/log.h"
#include "util/url.h"
#include "util/utf8.h"

namespace corvane::whisper_engine::huggingface {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvane::whisper_engine::huggingface";
// Two spellings, each in both byte orders: "lmgg" is "ggml" backwards, as a 32-bit magic lies on
// disk when written little-endian.
constexpr std::array<std::string_view, 4> GGML_MAGICS = {"lmgg", "fmgg", "ggml", "ggmf"};
// Counted from the start of the file, magic included; reading the four bytes there needs a file of
// at least 48 bytes.
constexpr std::streamoff FTYPE_OFFSET = 44;

// The part after the last "." (the whole name when it has none).
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The comparison is case-sensitive, so "model.BIN" is not taken as a model.
bool is_model_extension(std::string_view name) {
  const auto ext = extension_of(name);
  return ext == "bin" || ext == "ggml";
}

// Letters and digits of any script pass, so "é" is accepted; a space or a slash is not.
bool is_repo_char(char32_t c) {
  if (c == U'-' || c == U'.' || c == U'_') return true;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// "." and ".." consist of allowed characters but would act as path steps in a URL, so they are
// refused by name.
bool is_repo_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (std::size_t pos = 0; pos < part.size();) {
    if (!is_repo_char(util::utf8_next(part, pos))) return false;
  }
  return true;
}

// Callers append the name to a folder, so separators and NUL are refused. ".." is refused anywhere
// in the name, which also rules out "a..b.bin".
bool is_safe_filename(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool has_magic(std::string_view head) {
  return head.size() >= 4 && std::find(GGML_MAGICS.begin(), GGML_MAGICS.end(), head.substr(0, 4)) != GGML_MAGICS.end();
}

// Reads up to n bytes from the start of a file; fewer when it is shorter or unreadable.
std::string read_head(const fs::path& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string buf(n, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(n));
  // Cut to the bytes really read, so a caller can tell a short file by the size instead of seeing
  // zero padding.
  buf.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return buf;
}

// A missing, unreadable, blank or non-UTF-8 sidecar gives none and no error: the model is still
// listed, with a null source URL. The UTF-8 check matters because the text ends up in a JSON
// string.
std::optional<std::string> read_source_url(const fs::path& sidecar) {
  std::ifstream in(sidecar, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::is_valid_utf8(content)) return std::nullopt;
  const auto trimmed = util::utf8_trim(content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint64_t> unsigned_size(const util::OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A JSON value built from a signed integer is accepted when it is not negative; -1, fractions
  // and strings give none.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The suffix goes after the full file name, so "a.bin" and "a.ggml" in one folder have separate
// sidecars.
std::string sidecar_text(const fs::path& model_file) { return model_file.string() + std::string(META_SUFFIX); }

}  // namespace

std::string HubOrigin::base_url() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

// Built on the first call, which the language makes thread-safe; the reference stays valid until
// the program exits.
const HubOrigin& default_hub() {
  static const HubOrigin hub;
  return hub;
}

std::string HfDownloadError::display() const {
  switch (kind) {
    case Kind::InvalidUrl:
      return "Invalid URL: " + message;
    case Kind::AuthRequired:
      return "Authentication required";
    case Kind::NotFound:
      return "Model not found";
    case Kind::Network:
      return "Network error: " + message;
    case Kind::InvalidModel:
      return "Downloaded file is not a valid GGML model";
    case Kind::UnsupportedFormat:
      return "Unsupported model format: " + message;
    case Kind::AlreadyExists:
      return fmt::format("Model '{}' already exists", message);
    case Kind::Cancelled:
      return "Download cancelled";
    case Kind::Io:
      return "I/O error: " + message;
  }
  // Reached only by a kind outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks its text.
  return "I/O error: " + message;
}

HfResult<HuggingFaceUrl> HuggingFaceUrl::parse(std::string_view text, const HubOrigin& hub) {
  auto fail = [](std::string message) { return std::unexpected(HfDownloadError::invalid_url(std::move(message))); };
  auto parsed = util::parse_url(text);
  if (!parsed) return fail("Invalid URL format: not an absolute URL");
  if (!parsed->host || parsed->host->empty()) return fail("Missing host");
  // The hub token goes with requests to this URL, so scheme, host and port must all be the hub's.
  const bool on_hub = parsed->scheme == hub.scheme && parsed->port == hub.port &&
                      (*parsed->host == hub.host || *parsed->host == "www." + hub.host);
  if (!on_hub) return fail(fmt::format("Only Hugging Face URLs are supported ({})", hub.host));

  // Indices are kept, not copies, because the download URL is made by changing one segment in
  // place. Skipping empty segments lets a doubled or trailing slash pass without shifting the
  // positions checked below.
  std::vector<std::size_t> segments;  // indices of the non-empty path segments
  if (!parsed->opaque_path) {
    for (std::size_t i = 0; i < parsed->path.size(); ++i) {
      if (!parsed->path[i].empty()) segments.push_back(i);
    }
  }
  // The five are org, repo, resolve or blob, revision and file name. In
  // "/org/repo/blob/main/sub/ggml-tiny.bin" the kind is segment 2 and the file is the last one, so
  // files in subfolders work too.
  if (segments.size() < 5) return fail("URL must include org/repo/resolve|blob/revision/filename");
  const auto& path = parsed->path;
  const std::string& kind = path[segments[2]];
  if (kind != "blob" && kind != "resolve") return fail("URL path must contain /resolve/ or /blob/");
  const std::string& filename = path[segments.back()];
  const auto ext = extension_of(filename);
  if (ext != "bin" && ext != "ggml") {
    return fail(fmt::format(
        "File must be a GGML Whisper model (.bin or .ggml). GGUF format is not supported by whisper.cpp. Got .{}",
        ext));
  }

  HuggingFaceUrl out;
  out.original_url = std::string(text);
  out.repo_id = path[segments[0]] + "/" + path[segments[1]];
  out.filename = filename;
  out.display_name = derive_display_name(filename);
  util::Url download = *parsed;
  // A "blob" address is the hub's web page for the file and "resolve" serves its content, so both
  // forms end as "resolve"; original_url keeps the text as it was given.
  download.path[segments[2]] = "resolve";
  out.download_url = download.serialize();
  return out;
}

HfResult<HfInput> parse_input(std::string_view text, const HubOrigin& hub) {
  const std::string_view trimmed = util::utf8_trim(text);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    auto url = HuggingFaceUrl::parse(trimmed, hub);
    if (!url) return std::unexpected(url.error());
    return DirectUrl{std::move(*url)};
  }
  const auto slash = trimmed.find('/');
  // Exactly one slash is allowed: "org/repo" passes, while "org", "org/repo/" and "org/repo/tree"
  // give the hint text as the error.
  if (slash != std::string_view::npos && trimmed.find('/', slash + 1) == std::string_view::npos &&
      is_repo_part(trimmed.substr(0, slash)) && is_repo_part(trimmed.substr(slash + 1))) {
    return Repo{std::string(trimmed)};
  }
  return std::unexpected(HfDownloadError::invalid_url(std::string(REPO_INPUT_HINT)));
}

util::OrderedJson to_json(const HuggingFaceUrl& url) {
  util::OrderedJson j = util::OrderedJson::object();
  j["originalUrl"] = url.original_url;
  j["downloadUrl"] = url.download_url;
  j["filename"] = url.filename;
  j["repoId"] = url.repo_id;
  j["displayName"] = url.display_name;
  return j;
}

util::OrderedJson to_json(const HfInput& input) {
  if (const auto* direct = std::get_if<DirectUrl>(&input)) {
    util::OrderedJson j = util::OrderedJson::object();
    j["type"] = "DirectUrl";
    const util::OrderedJson url = to_json(direct->url);
    // The URL's fields are placed beside "type" and not in a nested object; hf_input_from_json
    // reads the same flat form.
    for (auto it = url.begin(); it != url.end(); ++it) j[it.key()] = *it;
    return j;
  }
  util::OrderedJson j = util::OrderedJson::object();
  j["type"] = "Repo";
  j["repoId"] = std::get<Repo>(input).repo_id;
  return j;
}

util::Result<HfInput> hf_input_from_json(const util::OrderedJson& value) {
  if (auto st = util::require_object(value, "internally tagged enum HfInput"); !st) return std::unexpected(st.error());
  auto type = util::field_string(value, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "Repo") {
    auto repo = util::field_string(value, "repoId");
    if (!repo) return std::unexpected(repo.error());
    return Repo{std::move(*repo)};
  }
  if (*type != "DirectUrl") return util::fail("unknown variant `" + *type + "`, expected `DirectUrl` or `Repo`");
  HuggingFaceUrl url;
  // The pairs point at members of url, so the loop fills it in place; the first field that fails
  // returns its error and the partly filled value is dropped.
  for (auto [field, key] : {std::pair{&url.original_url, "originalUrl"}, {&url.download_url, "downloadUrl"},
                            {&url.filename, "filename"}, {&url.repo_id, "repoId"},
                            {&url.display_name, "displayName"}}) {
    auto text = util::field_string(value, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return DirectUrl{std::move(url)};
}

util::OrderedJson to_json(const CustomModelInfo& info) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = info.id;
  j["displayName"] = info.display_name;
  j["filename"] = info.filename;
  j["fileSizeBytes"] = info.file_size_bytes;
  // The key is written even without a source, as null, so the object has the same keys for each
  // model.
  j["sourceUrl"] = info.source_url ? util::OrderedJson(*info.source_url) : util::OrderedJson(nullptr);
  j["isValid"] = info.is_valid;
  return j;
}

util::OrderedJson to_json(const RepoModelFile& file) {
  util::OrderedJson j = util::OrderedJson::object();
  j["filename"] = file.filename;
  j["sizeBytes"] = file.size_bytes;
  j["displayName"] = file.display_name;
  j["downloadUrl"] = file.download_url;
  j["repoId"] = file.repo_id;
  return j;
}

// "ggml-base-q5_0.bin" becomes "Base Q5 0". At most one prefix is removed, so
// "ggml-whisper-small.bin" becomes "Whisper Small".
std::string derive_display_name(std::string_view filename) {
  // rfind gives npos for a name without a dot; the min turns that into the full length, so the
  // whole name is the stem.
  std::string_view stem = filename.substr(0, std::min(filename.rfind('.'), filename.size()));
  if (stem.starts_with("ggml-")) {
    stem.remove_prefix(5);
  } else if (stem.starts_with("whisper-")) {
    stem.remove_prefix(8);
  }
  std::string out;
  std::size_t pos = 0;
  while (pos <= stem.size()) {
    const auto next = std::min(stem.find_first_of("-_", pos), stem.size());
    const std::string_view word = stem.substr(pos, next - pos);
    // Neighbouring or trailing separators make empty words, which are skipped and add no extra
    // space.
    if (!word.empty()) {
      std::size_t first_end = 0;
      // Moves first_end past one whole character, so a multi-byte first letter is upper-cased
      // without being cut.
      util::utf8_next(word, first_end);
      if (!out.empty()) out += ' ';
      out += util::utf8_to_upper(word.substr(0, first_end));
      out += util::utf8_to_lower(word.substr(first_end));
    }
    pos = next + 1;
  }
  return out;
}

// Eight bytes must be present although the first four decide, so a file that ends right after its
// magic is not valid. The rest of the file is not looked at.
bool validate_ggml_header(const fs::path& file) {
  const std::string head = read_head(file, 8);
  return head.size() == 8 && has_magic(head);
}

// None when the file cannot be opened, lacks a known magic or ends before the field.
std::optional<std::uint32_t> read_ggml_ftype(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  char magic[4];
  if (!in.read(magic, 4) || !has_magic(std::string_view(magic, 4))) return std::nullopt;
  unsigned char bytes[4];
  if (!in.seekg(FTYPE_OFFSET) || !in.read(reinterpret_cast<char*>(bytes), 4)) return std::nullopt;
  // Put together byte by byte as little-endian, whatever the host's order: bytes 01 02 00 00 give
  // 1 + 2 * 256 = 513.
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

fs::path custom_models_dir(const fs::path& models_dir) { return models_dir / CUSTOM_DIR_NAME; }

HfResult<void> ensure_custom_dir(const fs::path& folder) {
  if (auto made = util::create_private_dirs(folder); !made) {
    return std::unexpected(HfDownloadError::io("Failed to create custom models directory: " + made.error()));
  }
  return {};
}

// The model file itself is not touched, so a failure here leaves it in place without a new source
// record.
HfResult<void> write_meta_sidecar(const fs::path& model_file, std::string_view source_url) {
  const fs::path sidecar = sidecar_text(model_file);
  auto written =
      util::durable_atomic_write(sidecar, util::unique_temp_name(sidecar.filename().string()), source_url);
  if (!written) return std::unexpected(HfDownloadError::io("Failed to write .meta sidecar: " + written.error()));
  return {};
}

bool custom_model_exists(const fs::path& folder, std::string_view filename) {
  if (!is_safe_filename(filename)) return false;
  std::error_code ec;
  // With the error code, a failed lookup reads as "does not exist" and does not throw. Links are
  // followed, so a broken one counts as missing.
  return fs::exists(folder / filename, ec);
}

std::vector<CustomModelInfo> scan_custom_models(const fs::path& folder) {
  std::vector<CustomModelInfo> out;
  std::error_code ec;
  // A folder that does not exist yet is the normal state before a first download and gives an
  // empty list without a warning.
  if (!fs::exists(folder, ec)) return out;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    CZ_WARN("Failed to read custom models directory: {}", util::os_error_text(ec.value()));
    return out;
  }
  // increment(ec) is used because ++ would throw; an error while stepping ends the scan and keeps
  // the models gathered so far.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    // Separate from ec, so one unreadable entry is skipped without ending the scan.
    std::error_code entry_ec;
    if (entry.is_directory(entry_ec)) continue;
    const std::string name = entry.path().filename().string();
    // Names go into ids and JSON strings, so those that are not valid UTF-8 are left out.
    if (!util::is_valid_utf8(name) || name.ends_with(META_SUFFIX) || !is_model_extension(name)) continue;
    const auto size = fs::file_size(entry.path(), entry_ec);  // follows links; a broken one is skipped
    if (entry_ec) continue;
    CustomModelInfo info;
    info.id = std::string(CUSTOM_ID_PREFIX) + name;
    info.display_name = derive_display_name(name);
    info.filename = name;
    info.file_size_bytes = size;
    info.source_url = read_source_url(sidecar_text(entry.path()));
    // A file with a wrong header is still listed, marked as not valid, so the caller can see it
    // and have it removed.
    info.is_valid = validate_ggml_header(entry.path());
    out.push_back(std::move(info));
  }
  // Directory order is unspecified; sorting by bytes makes the list repeatable, with "Zeta.bin"
  // before "alpha.bin".
  std::stable_sort(out.begin(), out.end(),
                   [](const CustomModelInfo& a, const CustomModelInfo& b) { return a.filename < b.filename; });
  return out;
}

HfResult<void> remove_custom_model(const fs::path& folder, std::string_view filename) {
  if (!is_safe_filename(filename)) return std::unexpected(HfDownloadError::invalid_url(std::string(UNSAFE_FILENAME)));
  const fs::path model = folder / filename;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone is still found and
  // removed. A model that is already missing is no error, and its leftover sidecar is still
  // deleted.
  if (fs::symlink_status(model, ec).type() != fs::file_type::not_found && !ec) {
    // remove returns false without an error when the file vanished in between, which counts as
    // removed. A real failure returns before the sidecar is touched, so the model that stays keeps
    // its source URL.
    if (!fs::remove(model, ec) && ec) {
      return std::unexpected(HfDownloadError::io("Failed to remove model: " + util::os_error_text(ec.value())));
    }
  }
  // The model is gone by now, so a sidecar that cannot be deleted does not turn the call into a
  // failure; the scan passes over sidecars.
  std::error_code ignored;
  fs::remove(sidecar_text(model), ignored);
  return {};
}

std::vector<RepoModelFile> parse_repo_tree_response(std::string_view repo_id,
                                                    std::span<const util::OrderedJson> entries,
                                                    const HubOrigin& hub) {
  std::vector<RepoModelFile> out;
  // Entries of another type, or without a string path, are skipped one by one, so a malformed
  // entry does not lose the rest of the listing.
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    auto path = entry.find("path");
    if (type == entry.end() || !type->is_string() || type->get_ref<const std::string&>() != "file") continue;
    if (path == entry.end() || !path->is_string()) continue;
    const std::string& full_path = path->get_ref<const std::string&>();
    if (!is_model_extension(full_path)) continue;
    std::optional<std::uint64_t> size;
    // The size in the "lfs" object wins over the entry's own. When neither is usable the size
    // becomes 0, which puts the file first in the sorted list.
    if (auto lfs = entry.find("lfs"); lfs != entry.end()) size = unsigned_size(*lfs, "size");
    if (!size) size = unsigned_size(entry, "size");
    const auto slash = full_path.rfind('/');
    RepoModelFile file;
    file.filename = slash == std::string::npos ? full_path : full_path.substr(slash + 1);
    file.size_bytes = size.value_or(0);
    file.display_name = derive_display_name(file.filename);
    // The URL keeps the path within the repo while filename drops the folders: "sub/ggml-base.bin"
    // is fetched from ".../resolve/main/sub/ggml-base.bin" and named "ggml-base.bin".
    file.download_url = hub.base_url() + "/" + std::string(repo_id) + "/resolve/main/" + full_path;
    file.repo_id = std::string(repo_id);
    out.push_back(std::move(file));
  }
  // Smallest first; files of equal size keep the order of the hub's answer because the sort is
  // stable.
  std::stable_sort(out.begin(), out.end(),
                   [](const RepoModelFile& a, const RepoModelFile& b) { return a.size_bytes < b.size_bytes; });
  return out;
}

}  // namespace corvane::whisper_engine::huggingface
