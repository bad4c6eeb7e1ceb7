#pragma once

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

    util::Json to_json() const;
};

// `item`: the test item node (Id, TestItem, CodePattern, Algorithms);
// `dict_index`: the limit dictionary by id text.
StandardizedResult build_standardized_result(const util::Json& item,
                                             const analysis::AlgorithmResult& result,
                                             const std::map<std::string, util::Json>& dict_index,
                                             const std::string& pattern_name);

}  // namespace kesta::results
