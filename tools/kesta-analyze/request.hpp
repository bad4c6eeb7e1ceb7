#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "analysis/algorithm_processor.hpp"

namespace kesta::analyze {

// One capture to analyse, as the command line or a manifest entry names it.
// `file` holds the three droop paths joined by ";" for the droop patterns.
struct Request {
    std::string pattern, file;
    std::string protocol = "IEEE", data_rate = "10Gbps";
    std::string linearity_method = "oscilloscope";
    std::string algorithm;  // empty: every algorithm of the pattern
};

// A request that passed its checks, ready for the station's dispatch.
struct Job {
    analysis::PatternAlgorithmMap map;
    util::Json offline;
    analysis::AnalysisContext context;
};

// Why a request cannot be analysed, in one line.
struct Refusal {
    std::string reason;
};

// Checks the pattern, the algorithm, the linearity method, the protocol and
// data rate, and that the input files can be read; images go to `image_dir`
// unless `draw_images` is off.
std::variant<Job, Refusal> prepare(const Request& request, const std::filesystem::path& image_dir,
                                   bool draw_images);

// The algorithm map of the request's pattern. Never throws for a fault of
// the capture: the algorithms give their own error results.
analysis::AlgorithmMap run(const Job& job);

// The parts of a path collection, each trimmed of blanks and tabs.
std::vector<std::string> split_path_collection(const std::string& paths);

}  // namespace kesta::analyze
