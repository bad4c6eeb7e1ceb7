#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace kesta::reports {

struct ConverterOptions {
    // Where the converters are looked for; the process's PATH by default.
    std::string search_path;
    std::chrono::milliseconds timeout{std::chrono::seconds(90)};
    ConverterOptions();
};

// A fresh private folder for one conversion's scratch files, removed with
// everything in it; `path` is empty when none could be made.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path path;
};

// Inlines every img whose file exists and has a known image type as a
// Base64 data URI; `base_path` is the HTML file's folder (empty: the
// working directory's project layout).
std::string replace_images_with_base64(const std::string& html,
                                       const std::filesystem::path& base_path);

// True when a converter (wkhtmltopdf, then headless chromium) wrote a whole
// PDF (pdf_complete), which then replaces the target atomically; a converter
// whose output is cut short counts as failed. Blocking: run it off the loop.
bool universal_html_to_pdf(const std::filesystem::path& html_path,
                           const std::filesystem::path& pdf_path, const ConverterOptions& options);

// A target ending in .html (any case) gets a copy of the report, any other a PDF.
bool execute_save_report_command(const std::filesystem::path& html_path,
                                 const std::filesystem::path& target,
                                 const ConverterOptions& options);

}  // namespace kesta::reports
