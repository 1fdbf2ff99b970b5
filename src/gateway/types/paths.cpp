/*
 * Shortens file-system paths inside free text. redact_paths splits the text at spaces and hands
 * each piece to redact_piece, which puts "~" in place of a user folder or else falls back on
 * basename for other path-like pieces.
 */
#include "gateway/types/paths.h"

#include <array>

namespace corvane::gateway {
namespace {

constexpr std::string_view SEPARATORS = "/\\";
// Looked for in this order; only the first marker found counts.
constexpr std::array<std::string_view, 3> USER_FOLDER_MARKERS = {"/Users/", "/home/", "\\Users\\"};

std::string redact_piece(std::string_view piece) {
  for (std::string_view marker : USER_FOLDER_MARKERS) {
    const std::size_t at = piece.find(marker);
    if (at == std::string_view::npos) continue;
    const std::string_view after = piece.substr(at + marker.size());
    const std::size_t separator = after.find_first_of(SEPARATORS);
    // `rest` keeps its leading separator; with none after the name, "/home/u1" becomes just "~".
    const std::string_view rest = separator == std::string_view::npos ? std::string_view() : after.substr(separator);
    return std::string(piece.substr(0, at)) + "~" + std::string(rest);
  }
  if (piece.empty()) return {};
  const bool absolute = piece.front() == '/';
  const bool drive_like = piece.size() >= 2 && piece[1] == ':';
  // A piece such as "1:30" counts as drive_like yet stays unchanged, as basename finds no
  // separator in it.
  if (absolute || drive_like || piece.find('\\') != std::string_view::npos) return basename(piece);
  return std::string(piece);
}

}  // namespace

std::string redact_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    // Two spaces in a row yield an empty piece, so both are written back.
    const std::size_t space = text.find(' ');
    out += redact_piece(text.substr(0, space));
    if (space == std::string_view::npos) break;
    out.push_back(' ');
    text.remove_prefix(space + 1);
  }
  return out;
}

std::string basename(std::string_view path) {
  // Trailing separators go first; otherwise "a/b/" would give an empty name.
  const std::size_t last = path.find_last_not_of(SEPARATORS);
  if (last == std::string_view::npos) return {};
  const std::string_view stripped = path.substr(0, last + 1);
  const std::size_t separator = stripped.find_last_of(SEPARATORS);
  return std::string(separator == std::string_view::npos ? stripped : stripped.substr(separator + 1));
}

}  // namespace corvane::gateway
