#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/constants.hpp"
#include "reports/html_report.hpp"
#include "reports/pdf_conversion.hpp"
#include "util/json_file.hpp"

namespace kesta::reports {

// Settings as the page sent them; {"format": "html", "path": ""} when the
// file is missing or not JSON.
util::Json load_report_settings(
    const std::filesystem::path& file = std::filesystem::path(config::REPORT_SETTINGS_FILE));
// Throws on a failed write: the request that asked for it fails.
void save_report_settings(
    const util::Json& settings,
    const std::filesystem::path& file = std::filesystem::path(config::REPORT_SETTINGS_FILE));

// Cache entries of the tree's leaves in tree order; each live entry gets its
// TestItemId. Returns copies, ready to hand to a worker.
util::Json collect_report_items(util::Json& live_entries, const util::Json& tree);

// Copies of the selected entries, trials narrowed to the selected indices
// (indices past the end are ignored); empty array when nothing is selected.
util::Json collect_selection_items(const util::Json& live_entries, const util::Json& tree,
                                   const util::Json& selection);

// Writes each reported item's last-trial anchor back into the live entries.
void apply_report_anchors(util::Json& live_entries,
                          const std::vector<std::pair<std::string, std::string>>& anchors);

// Everything a report generation reads besides the items; a snapshot, so the
// work can run off the loop.
struct ReportContext {
    util::Json config = util::Json::object();
    util::Json settings = util::Json::object();
    util::Json devices = util::Json::object();
    ReportPaths paths;
    MessageText text;
    ConverterOptions converters;

    std::string message(const std::string& key) const;
    std::filesystem::path html_path() const { return paths.report_dir / "Report.html"; }
    std::filesystem::path pdf_path() const { return paths.report_dir / "Report.pdf"; }
};

// The converters, else the simplified PDF; answers status and message.
util::Json save_to_pdf(const std::filesystem::path& html_path,
                       const std::filesystem::path& pdf_path, const ReportContext& context);

struct GeneratedReport {
    util::Json answer;  // status success/partial_success/error, message, html_path, pdf_path
    std::vector<std::pair<std::string, std::string>> anchors;
};

// HTML then PDF of the given items (all results). Blocking.
GeneratedReport generate_report(const util::Json& items, const ReportContext& context);

// The file an export of `format` to `path` writes: the path with ".html" or
// ".pdf" added unless it ends so already.
std::string report_target_path(const std::string& format, const std::string& path);

// Export of a selection to `path` as "html" or "pdf". Blocking.
GeneratedReport save_report_logic(const std::string& format, const std::string& path,
                                  const util::Json& selected_items, bool selection_empty,
                                  const ReportContext& context);

}  // namespace kesta::reports
