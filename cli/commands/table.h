// The plain text table of the list subcommands: a header line and one line per row, columns as wide as their
// widest cell in bytes (filled by characters, so non-ASCII columns stay aligned), separated by two blanks, no
// trailing blanks, no separator line, no truncation. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::cli::commands {

// Every row has one cell per header. With no rows the table is the header line alone. No final line break.
std::string simple_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

std::string format_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths);

}  // namespace corvane::cli::commands
