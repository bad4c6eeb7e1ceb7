/*
 * Turns CSV text into rows of cells in a single pass, one character at a time. The quote state
 * decides whether commas and line ends separate or belong to the cell, and row_has_cells tells a
 * blank line from a row whose last cell is empty.
 */
#include "formats/csv_rows.hpp"

#include <charconv>

namespace kesta::formats {

std::vector<std::vector<std::string>> split_csv_rows(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string cell;
    bool in_quotes = false;
    bool row_has_cells = false;
    auto end_cell = [&] {
        row.push_back(std::move(cell));
        cell.clear();
        row_has_cells = true;
    };
    auto end_row = [&] {
        // After "a," the cell is empty but row_has_cells is set, so the row becomes "a" and "".
        if (row_has_cells || !cell.empty()) end_cell();
        rows.push_back(std::move(row));
        row.clear();
        row_has_cells = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_quotes) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cell += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                cell += c;
            }
        } else if (c == '"') {
            in_quotes = true;
        } else if (c == ',') {
            end_cell();
        } else if (c == '\n') {
            end_row();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // the LF ends the row
        } else {
            cell += c;
        }
    }
    // Emits a last row that has no line end; text ending in LF adds no extra row.
    if (row_has_cells || !cell.empty()) end_row();
    return rows;
}

}  // namespace kesta::formats
