#pragma once

#include <functional>
#include <map>
#include <string>

#include "analysis/algorithm_result.hpp"
#include "util/json_file.hpp"

namespace kesta::results {

// One judged item, as the cache stores it and the pipeline returns it.
struct StandardizedResult {
    std::string name;
    std::string status = "UNKNOWN";
    std::string timestamp;
    std::string anchor;
    util::Json indicators = util::Json::array();
    util::Json result_images = util::Json::object();
    std::string actual_value;
    std::string margin;
    std::string actual_values_formatted;
    int num_indicators = 0;
    std::string indicator_name;
    std::string pass_limits;
    std::string code_pattern;
    std::string test_mode;
    std::string data_pair;
    // Why the input did not serve, or what about it to check, in the
    // operator's language; empty when there is nothing to say.
    std::string reason;
    // A chart the station could not write (the folder named); the values and
    // the verdict stand without it.
    std::string image_error;
    // [{path, modified}] of the captures the result was computed from.
    util::Json source_files = util::Json::array();

    // `reason`, `image_error` and `source_files` only when they say something.
    util::Json to_json() const;
};

// The operator's text for an input problem.
using ProblemText = std::function<std::string(const analysis::InputProblem&)>;

// English, for callers without the texts file.
std::string default_problem_text(const analysis::InputProblem& problem);

// `item`: the test item node (Id, TestItem, CodePattern, Algorithms);
// `dict_index`: the limit dictionary by id text.
StandardizedResult build_standardized_result(const util::Json& item,
                                             const analysis::AlgorithmResult& result,
                                             const std::map<std::string, util::Json>& dict_index,
                                             const std::string& pattern_name,
                                             const ProblemText& describe = nullptr);

}  // namespace kesta::results
