#include "commands/table.h"

#include <algorithm>

#include "support/text.h"

namespace corvane::cli::commands {

std::string format_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) line += "  ";
    line += cells[i];
    const std::size_t width = i < widths.size() ? widths[i] : 0;
    const std::size_t chars = support::char_count(cells[i]);
    if (chars < width) line.append(width - chars, ' ');
  }
  const auto end = line.find_last_not_of(" \t");
  line.erase(end == std::string::npos ? 0 : end + 1);
  return line;
}

std::string simple_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& header : headers) widths.push_back(header.size());
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out = format_row(headers, widths);
  for (const auto& row : rows) {
    out += '\n';
    out += format_row(row, widths);
  }
  return out;
}

}  // namespace corvane::cli::commands
