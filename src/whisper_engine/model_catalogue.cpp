/*
 * Keeps the built-in models as one constant table and turns catalogue records into JSON. File
 * names and size limits are computed from a table entry on request, so there is no state to lock
 * or refresh. The JSON of a record nests the JSON of its status, which a visitor builds with one
 * overload per kind of status. The header check is the one function here that touches the disk.
 */
#include "whisper_engine/model_catalogue.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "util/debug_format.h"
#include "util/durable_write.h"
#include "util/utf8.h"

namespace corvane::whisper_engine {

namespace {

constexpr std::array<BuiltInModel, 12> BUILT_IN = {{
    {"tiny", 74, "Decent", "Very Fast", "Fastest processing, good for real-time use"},
    {"base", 142, "Good", "Fast", "Good balance of speed and accuracy"},
    {"small", 466, "Good", "Medium", "Better accuracy, moderate speed"},
    {"medium", 1463, "High", "Slow", "High accuracy for professional use"},
    {"large-v3-turbo", 1549, "High", "Medium", "Best accuracy with improved speed"},
    {"large-v3", 2951, "High", "Slow", "Most Accurate, latest large model"},
    {"tiny-q5_1", 31, "Decent", "Very Fast", "Quantized tiny model, ~50% faster processing"},
    {"base-q5_1", 57, "Good", "Fast", "Quantized base model, good speed/accuracy balance"},
    {"small-q5_1", 181, "Good", "Fast", "Quantized small model, faster than f16 version"},
    {"medium-q5_0", 514, "High", "Medium", "Quantized medium model, professional quality"},
    {"large-v3-turbo-q5_0", 547, "High", "Medium", "Quantized large model, best balance"},
    {"large-v3-q5_0", 1031, "High", "Slow", "Quantized large model, high accuracy"},
}};

// Visitor for ModelStatus with one overload per alternative, so a new alternative does not compile
// until its JSON form is added here. Kinds without data become a bare string, the others an object
// with a single key.
struct StatusJson {
  util::OrderedJson operator()(const model_status::Available&) const { return "Available"; }
  util::OrderedJson operator()(const model_status::Missing&) const { return "Missing"; }
  util::OrderedJson operator()(const model_status::Downloading& d) const {
    util::OrderedJson inner = util::OrderedJson::object();
    inner["progress"] = d.progress;
    util::OrderedJson out = util::OrderedJson::object();
    out["Downloading"] = std::move(inner);
    return out;
  }
  util::OrderedJson operator()(const model_status::Error& e) const {
    util::OrderedJson out = util::OrderedJson::object();
    out["Error"] = e.message;
    return out;
  }
  util::OrderedJson operator()(const model_status::Corrupted& c) const {
    util::OrderedJson inner = util::OrderedJson::object();
    inner["file_size"] = c.file_size;
    inner["expected_min_size"] = c.expected_min_size;
    util::OrderedJson out = util::OrderedJson::object();
    out["Corrupted"] = std::move(inner);
    return out;
  }
};

}  // namespace

util::OrderedJson to_json(const ModelStatus& status) { return std::visit(StatusJson{}, status); }

util::OrderedJson to_json(const ModelInfo& info) {
  util::OrderedJson out = util::OrderedJson::object();
  out["name"] = info.name;
  // A path need not be valid UTF-8 while JSON text must be, so bad bytes are replaced here. The
  // result is for display and may not open the same file.
  out["path"] = util::utf8_lossy(info.path.string());
  out["size_mb"] = info.size_mb;
  out["accuracy"] = info.accuracy;
  out["speed"] = info.speed;
  out["status"] = to_json(info.status);
  out["description"] = info.description;
  out["is_custom"] = info.is_custom;
  out["source_url"] = info.source_url ? util::OrderedJson(*info.source_url) : util::OrderedJson(nullptr);
  return out;
}

// The span views static storage, so pointers to its entries stay valid for the whole run and may
// cross threads.
std::span<const BuiltInModel> built_in_models() { return BUILT_IN; }

std::string model_file_name(std::string_view name) { return fmt::format("ggml-{}.bin", name); }

std::uint64_t minimum_file_size(const BuiltInModel& model) {
  // The cast drops the fraction before the multiplication, so the limit is a whole number of MiB:
  // 74 gives 66.6, then 66, then 69206016 bytes.
  return static_cast<std::uint64_t>(static_cast<double>(model.size_mb) * 0.9) * MIB;
}

util::Status validate_model_file_header(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail(fmt::format("Failed to open model file: {}", util::os_error_text(errno)));
  std::array<char, 4> magic{};
  in.read(magic.data(), magic.size());
  // A file shorter than four bytes sets no error on the device, so it gets the fixed text; errno
  // is used only when the stream reports a real read failure.
  if (in.gcount() != static_cast<std::streamsize>(magic.size())) {
    const int error = in.bad() ? errno : 0;
    return util::fail(fmt::format("Failed to read model file header: {}",
                                  error != 0 ? util::os_error_text(error) : std::string("failed to fill whole buffer")));
  }
  const std::string_view found(magic.data(), magic.size());
  for (const std::string_view accepted : {"lmgg", "ggml", "fmgg", "ggmf"}) {
    if (found == accepted) return util::ok();
  }
  return util::fail(fmt::format(
      "Invalid model file: missing GGML magic number. Found: {}. Note: GGUF format is not supported by whisper.cpp.",
      util::debug_str(util::utf8_lossy(found))));
}

}  // namespace corvane::whisper_engine
