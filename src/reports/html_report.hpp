#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/constants.hpp"
#include "util/json_file.hpp"

namespace kesta::reports {

// Message text by key under "messages" in the configured language.
using MessageText = std::function<std::string(const std::string& key)>;

// The device-under-test fields of the report settings, with their labels in
// the report; empty fields are left out of it.
struct ReportField {
    const char* key;
    const char* label;
};
inline constexpr std::array<ReportField, 6> REPORT_DEVICE_FIELDS{{
    {"dut_name", "Device Under Test"},
    {"dut_serial", "Serial Number"},
    {"dut_revision", "Board / Firmware Revision"},
    {"operator", "Operator"},
    {"lab", "Lab / Fixture"},
    {"dut_notes", "Notes"},
}};

struct ReportPaths {
    std::filesystem::path template_file = "Resources/HtmlTemplate/10GBaseTEthernetTemplate.html";
    std::filesystem::path logo_file = "Resources/HtmlTemplate/logo.png";
    std::filesystem::path report_dir{config::PROJECT_REPORT_DIR};
    std::filesystem::path report_dict;  // empty: the IEEE 10Gbps dictionary
};

struct HtmlReportInput {
    util::Json items = util::Json::array();      // cache entries with TestItemId
    util::Json config = util::Json::object();    // protocol, data_rate
    util::Json settings = util::Json::object();  // comment and REPORT_DEVICE_FIELDS
    util::Json devices = util::Json::object();   // scope_model, vna_serial, ...
    ReportPaths paths;
    MessageText text;
};

struct HtmlReportResult {
    util::Json answer;  // status, message, report_path
    // (TestItemId text, anchor) for the last trial of each reported item:
    // the caller writes them into the live cache on the loop.
    std::vector<std::pair<std::string, std::string>> anchors;
};

// Pure of loop state: reads the template and the dictionary, writes Report.html.
HtmlReportResult generate_html_report(const HtmlReportInput& input);

// The file an image path of a trial names, as the report resolves it.
std::filesystem::path resolve_report_image(const std::string& stored,
                                           const std::filesystem::path& report_dir);

std::string replace_all(std::string text, std::string_view marker, std::string_view by);

// The standard and rate a report names, from the configured protocol and
// data rate: "10GBase-T", "5GBase-T" (IEEE), "NBASE-T 2.5G", "MGBASE-T 5G".
std::string report_standard_name(const util::Json& config);

}  // namespace kesta::reports
