#pragma once

#include <filesystem>

#include "util/json_file.hpp"

namespace kesta::reports {

// The report's own PDF, drawn with Cairo and Pango from the HTML report
// when no converter could print it: configuration, statistics, summary and
// one block per item with its tables and charts. Answers status and message.
util::Json write_simplified_pdf(const std::filesystem::path& html_path,
                                const std::filesystem::path& pdf_path,
                                const std::filesystem::path& logo_path);

}  // namespace kesta::reports
