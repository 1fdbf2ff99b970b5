/*
 * Each read is one straight chain: open the archive, unpack the named member into a string, parse
 * the .npy preamble, check type, dimension count and size, then decode the elements to float.
 * read_array joins these steps, and the two public readers differ only in the dimension count they
 * ask for and the form they return. Every step reports failure through DiarizeResult and the next
 * step starts only on success, so the decoding loops rely on sizes that were checked before them.
 * No state outlives a call.
 */
#include "diarize_core/npz.h"

#include <fmt/format.h>
#include <zip.h>

#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace corvane::diarize_core {
namespace {

// The largest member read: far above any model file of the engine, far below what would exhaust memory.
constexpr std::uint64_t MAX_MEMBER_BYTES = std::uint64_t{1} << 31;

// zip_discard frees the handle without writing anything back and cannot fail, which suits a
// destructor; zip_close may fail and leave the archive open.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The text returned by zip_error_strerror belongs to the error object, so it is copied into a
// string before zip_error_fini releases it.
std::string zip_open_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// On failure zip_open returns null and leaves the reason in `code`; the null pointer never reaches
// the deleter.
DiarizeResult<ZipArchive> open_archive(const std::filesystem::path& path) {
  int code = 0;
  ZipArchive archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!archive) return diarize_fail(zip_open_error_text(code));
  return archive;
}

// Returns the unpacked content of one member, preamble included. An empty member gives an empty
// string here and is turned down later by parse_npy_header.
DiarizeResult<std::string> read_member_bytes(const std::filesystem::path& path, std::string_view member) {
  auto opened = open_archive(path);
  if (!opened) return std::unexpected(opened.error());
  ZipArchive archive = std::move(*opened);
  const std::string plain(member);
  // Flags 0 ask for an exact, case-sensitive match of the whole name.
  zip_int64_t index = zip_name_locate(archive.get(), plain.c_str(), 0);
  if (index < 0) index = zip_name_locate(archive.get(), (plain + ".npy").c_str(), 0);
  if (index < 0) return diarize_fail(fmt::format("no member \"{}\" or \"{}.npy\" in the archive", plain, plain));
  // Declared after the archive and therefore destroyed before it, so the member is closed while
  // its archive is still open.
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) return diarize_fail(fmt::format("cannot open member \"{}\": {}", plain, zip_strerror(archive.get())));
  std::string bytes;
  char chunk[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
    if (n < 0) return diarize_fail(fmt::format("cannot read member \"{}\": {}", plain, zip_file_strerror(file.get())));
    if (n == 0) break;
    // The limit is applied to the bytes as they are unpacked, not to a size stated in the archive,
    // so the string never grows past it. A member of exactly MAX_MEMBER_BYTES still passes.
    if (bytes.size() + static_cast<std::uint64_t>(n) > MAX_MEMBER_BYTES) {
      return diarize_fail(fmt::format("member \"{}\" is larger than {} bytes", plain, MAX_MEMBER_BYTES));
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

struct NpyHeader {
  std::string descr;
  bool fortran_order = false;
  std::vector<std::size_t> shape;
  // Counted from the start of the member, not of the dict text; HeaderParser leaves it at 0 and
  // parse_npy_header fills it in.
  std::size_t data_offset = 0;
};

// The header is a Python dict literal such as {'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }.
class HeaderParser {
 public:
  // Only a view is kept, so the member's bytes must outlive the parser.
  explicit HeaderParser(std::string_view text) : text_(text) {}

  // Keys may come in any order, and a repeated key replaces the earlier value. Parsing stops at
  // the closing brace; what follows it is not looked at, which lets the usual padding of spaces
  // and a newline through.
  DiarizeResult<NpyHeader> parse() {
    NpyHeader header;
    bool seen_descr = false, seen_order = false, seen_shape = false;
    if (!consume('{')) return bad("expected '{'");
    while (!consume('}')) {
      auto key = string_literal();
      if (!key) return bad("expected a quoted key");
      if (!consume(':')) return bad("expected ':'");
      if (*key == "descr") {
        auto value = string_literal();
        if (!value) return bad("descr is not a plain type string (structured arrays are not supported)");
        header.descr = *value;
        seen_descr = true;
      } else if (*key == "fortran_order") {
        if (consume_word("True")) {
          header.fortran_order = true;
        } else if (consume_word("False")) {
          header.fortran_order = false;
        } else {
          return bad("fortran_order is neither True nor False");
        }
        seen_order = true;
      } else if (*key == "shape") {
        auto shape = tuple_of_counts();
        if (!shape) return bad("shape is not a tuple of counts");
        header.shape = std::move(*shape);
        seen_shape = true;
      } else {
        return bad(fmt::format("unknown key '{}'", *key));
      }
      // After a comma the loop condition accepts the closing brace, so a trailing comma is fine;
      // without a comma the brace has to come next.
      if (!consume(',')) {
        if (!consume('}')) return bad("expected ',' or '}'");
        break;
      }
    }
    if (!seen_descr || !seen_order || !seen_shape) return bad("descr, fortran_order or shape missing");
    return header;
  }

 private:
  std::unexpected<DiarizeError> bad(std::string_view why) const {
    return diarize_fail(fmt::format("malformed .npy header ({})", why));
  }

  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // On a mismatch only white space has been passed, so the caller can try another character at the
  // same place, as parse does with ',' and then '}'.
  bool consume(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Matches a prefix, not a whole word: for "Truex" it succeeds and the left-over 'x' fails at the
  // next consume. pos_ never exceeds the text's length, so substr does not throw.
  bool consume_word(std::string_view word) {
    skip_space();
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Either quote character opens a literal and the next one of the same kind ends it. Backslashes
  // have no special meaning.
  std::optional<std::string> string_literal() {
    skip_space();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) return std::nullopt;
    const char quote = text_[pos_++];
    const std::size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return value;
  }
  // "(3, 4)" gives {3, 4}, "(5,)" gives {5} and "()" gives an empty list, the shape of a
  // zero-dimensional array, which read_array then refuses by its dimension count.
  std::optional<std::vector<std::size_t>> tuple_of_counts() {
    if (!consume('(')) return std::nullopt;
    std::vector<std::size_t> counts;
    for (;;) {
      if (consume(')')) return counts;
      skip_space();
      std::size_t value = 0;
      const std::size_t start = pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
        const std::size_t digit = static_cast<std::size_t>(text_[pos_] - '0');
        // Tested before the multiplication, because unsigned arithmetic would wrap silently: value
        // * 10 + digit fits exactly when value is at most (SIZE_MAX - digit) / 10.
        if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        ++pos_;
      }
      // No digit was read, as with "-1" or a second comma.
      if (pos_ == start) return std::nullopt;
      counts.push_back(value);
      if (!consume(',')) {
        if (!consume(')')) return std::nullopt;
        return counts;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Lowest byte first, whatever the host's order: the bytes 0x76 0x00 give 118. `width` may be at
// most 4, and the caller must have checked that offset + width lies inside `bytes`.
std::uint32_t read_le(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// Layout: six magic bytes, major version at 6, minor version at 7 (not examined), header length
// from 8, then the dict text. The length field has two bytes in version 1 and four in versions 2
// and 3, so the text starts at 10 or 12.
DiarizeResult<NpyHeader> parse_npy_header(std::string_view bytes) {
  static constexpr std::string_view MAGIC = "\x93NUMPY";
  if (bytes.size() < 10 || bytes.substr(0, MAGIC.size()) != MAGIC) return diarize_fail("not a .npy member");
  const int major = static_cast<unsigned char>(bytes[6]);
  if (major < 1 || major > 3) return diarize_fail(fmt::format("unsupported .npy format version {}", major));
  const std::size_t width = major == 1 ? 2 : 4;
  if (bytes.size() < 8 + width) return diarize_fail("truncated .npy header");
  const std::size_t length = read_le(bytes, 8, width);
  const std::size_t start = 8 + width;
  // Written as a subtraction so that a huge length cannot wrap a sum; the check above guarantees
  // that start is within the member.
  if (length > bytes.size() - start) return diarize_fail("truncated .npy header");
  auto header = HeaderParser(bytes.substr(start, length)).parse();
  if (!header) return header;
  header->data_offset = start + length;
  return header;
}

// Python's notation, in which a single dimension keeps its comma: "(5,)" but "(3, 4)".
std::string shape_text(const std::vector<std::size_t>& shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

// memcpy is used because the data may start at any offset in the string, where reading through an
// Element pointer could be misaligned. The caller must have made sure that count * sizeof(Element)
// bytes are present.
template <class Element>
std::vector<float> decode_elements(std::string_view data, std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    Element e;
    std::memcpy(&e, data.data() + i * sizeof(Element), sizeof(Element));
    values[i] = static_cast<float>(e);
  }
  return values;
}

struct DecodedArray {
  std::vector<std::size_t> shape;
  std::vector<float> values;  // logical row-major order
};

DiarizeResult<DecodedArray> read_array(const std::filesystem::path& path, std::string_view member,
                                       std::size_t dimensions) {
  static_assert(std::endian::native == std::endian::little, "the .npy decoding assumes a little-endian host");
  auto bytes = read_member_bytes(path, member);
  if (!bytes) return std::unexpected(bytes.error());
  auto header = parse_npy_header(*bytes);
  if (!header) return std::unexpected(header.error());
  std::size_t item = 0;
  if (header->descr == "<f4") {
    item = 4;
  } else if (header->descr == "<f8") {
    item = 8;
  } else {
    return diarize_fail(fmt::format("unsupported element type '{}' (expected '<f4' or '<f8')", header->descr));
  }
  if (header->shape.size() != dimensions) {
    return diarize_fail(fmt::format("expected a {}-dimensional array, found shape {}", dimensions,
                                    shape_text(header->shape)));
  }
  std::size_t count = 1;
  for (std::size_t n : header->shape) {
    // Keeps count * item within size_t after every factor, so the size comparison below works on
    // true numbers. A dimension of 0 is left out of the test, which would divide by it, and makes
    // the count 0: an empty array is valid.
    if (n != 0 && count > SIZE_MAX / item / n) return diarize_fail("array shape overflows");
    count *= n;
  }
  const std::size_t available = bytes->size() - header->data_offset;
  // Only too little data is an error; bytes beyond the array are ignored.
  if (count * item > available) {
    return diarize_fail(fmt::format("array data truncated: shape {} needs {} bytes, the member holds {}",
                                    shape_text(header->shape), count * item, available));
  }
  const std::string_view data = std::string_view(*bytes).substr(header->data_offset);
  DecodedArray out{header->shape, item == 4 ? decode_elements<float>(data, count) : decode_elements<double>(data, count)};
  // Both orders are the same for one dimension. For two, the stored index is c * rows + r: in a 2
  // × 3 array, element (0, 1) moves from index 2 to index 1.
  if (header->fortran_order && dimensions == 2) {
    const std::size_t rows = header->shape[0], cols = header->shape[1];
    std::vector<float> row_major(count);
    for (std::size_t c = 0; c < cols; ++c) {
      for (std::size_t r = 0; r < rows; ++r) row_major[r * cols + c] = out.values[c * rows + r];
    }
    out.values = std::move(row_major);
  }
  return out;
}

}  // namespace

// Opens and at once closes the archive; no member is looked up or read.
DiarizeResult<void> check_npz_archive(const std::filesystem::path& archive) {
  auto opened = open_archive(archive);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

DiarizeResult<std::vector<float>> read_npz_array1(const std::filesystem::path& archive, std::string_view member) {
  auto array = read_array(archive, member, 1);
  if (!array) return std::unexpected(array.error());
  // The explicit move is needed because a member of a local is not moved implicitly on return;
  // without it the vector would be copied.
  return std::move(array->values);
}

DiarizeResult<FloatArray2> read_npz_array2(const std::filesystem::path& archive, std::string_view member) {
  auto array = read_array(archive, member, 2);
  if (!array) return std::unexpected(array.error());
  return FloatArray2{array->shape[0], array->shape[1], std::move(array->values)};
}

}  // namespace corvane::diarize_core
