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

// Why an algorithm had no usable input, or what about its input the operator
// should check: `kind` names the text (messages "input_<kind>"), `path` is
// the file as configured, `detail` the reading that shows it ("sample 12: nan").
// With `no_verdict` the reading is impossible: the item is neither passed
// nor failed. Without it the measurement's own verdict stands.
struct InputProblem {
    std::string kind;
    std::string path;
    std::string detail;
    bool no_verdict = false;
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
    // Why a chart of this result could not be written (kind
    // "image_not_written", the folder as path); the values and the verdict
    // do not depend on it.
    std::optional<InputProblem> image_problem;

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
        if (input_problem) {
            out["input_problem"] = {{"kind", input_problem->kind}, {"path", input_problem->path}};
            if (!input_problem->detail.empty())
                out["input_problem"]["detail"] = input_problem->detail;
            if (input_problem->no_verdict) out["input_problem"]["no_verdict"] = true;
        }
        if (image_problem)
            out["image_problem"] = {{"kind", image_problem->kind},
                                    {"path", image_problem->path},
                                    {"detail", image_problem->detail}};
        if (!source_files.empty()) {
            out["source_files"] = util::Json::array();
            for (const auto& f : source_files)
                out["source_files"].push_back({{"path", f.path}, {"modified", f.modified}});
        }
        return out;
    }
};

// `not_measured` (an algorithm's "N/A" result) for a reading that cannot be
// judged: its own verdict goes, the problem withholds any other.
inline AlgorithmResult unmeasured(AlgorithmResult not_measured, InputProblem problem) {
    problem.no_verdict = true;
    not_measured.status.reset();
    not_measured.result_images.clear();
    not_measured.input_problem = std::move(problem);
    return not_measured;
}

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
