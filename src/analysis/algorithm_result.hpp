#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/constants.hpp"
#include "util/json_file.hpp"

namespace kesta::analysis {

// One measured value as reports list it: value is a number text, or
// "PASS", "FAIL", "N/A", "ERROR".
struct Indicator {
    std::string name;
    std::string value;
    std::string unit;
};

// Why an algorithm had no usable input, for the operator: `kind` is one of
// "no_file", "file_not_found", "file_unreadable", "file_empty",
// "not_waveform", "not_touchstone", "not_trace"; `path` as configured.
struct InputProblem {
    std::string kind;
    std::string path;
};

// A capture a result was computed from: the path as configured and the
// file's modification time (local, "YYYY-MM-DD HH:MM:SS").
struct SourceFile {
    std::string path;
    std::string modified;
};

// What one algorithm returns for one pattern. `status`, when present,
// is the algorithm's own verdict and overrides the limit dictionary.
struct AlgorithmResult {
    std::vector<Indicator> indicators;
    std::optional<std::string> status;
    // image key ("jitter_image", "psd_image", ...) -> path, in drawing order
    std::vector<std::pair<std::string, std::string>> result_images;
    std::optional<InputProblem> input_problem;
    std::vector<SourceFile> source_files;

    util::Json to_json() const {
        util::Json out = util::Json::object();
        out["indicators"] = util::Json::array();
        for (const auto& ind : indicators)
            out["indicators"].push_back(
                {{"name", ind.name}, {"value", ind.value}, {"unit", ind.unit}});
        if (status) out["status"] = *status;
        if (!result_images.empty()) {
            out["result_images"] = util::Json::object();
            for (const auto& [key, path] : result_images)
                out["result_images"][key] = path;
        }
        if (input_problem)
            out["input_problem"] = {{"kind", input_problem->kind}, {"path", input_problem->path}};
        if (!source_files.empty()) {
            out["source_files"] = util::Json::array();
            for (const auto& f : source_files)
                out["source_files"].push_back({{"path", f.path}, {"modified", f.modified}});
        }
        return out;
    }
};

// Everything an algorithm needs besides its input files. The dispatch derives
// it from the configuration; kesta-analyze fills it from its arguments.
struct AnalysisContext {
    int eth_type = 1;                               // 1..5, see eth_type_from()
    double rate_scale = 1.0;                        // data rate / 10 Gb/s
    std::string linearity_method = "oscilloscope";  // or "spectrum_analyzer"
    std::string language = "zh";
    std::filesystem::path image_dir{config::PROJECT_REPORT_DATA_DIR};
    // Whether a facility prepared in the background ("signal", "plotting")
    // is ready; only a log line depends on it. Unset where nothing prepares.
    std::function<bool(std::string_view)> import_complete;
    // Off for re-analysing archives: no chart is drawn, no image is referenced
    // and the image directory is left alone; the measured values are the same.
    bool draw_images = true;
};

}  // namespace kesta::analysis
