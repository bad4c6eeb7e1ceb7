#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesta::formats {

// Splits CSV text into rows of cells: comma separated, double-quoted cells
// with "" as an escaped quote, lines ended by LF or CR LF. A blank line is a
// row without cells.
std::vector<std::vector<std::string>> split_csv_rows(std::string_view text);

}  // namespace kesta::formats
