#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "config/config_store.hpp"
#include "reports/pdf_conversion.hpp"
#include "results/test_result_cache.hpp"
#include "util/json_file.hpp"

namespace kesta::sequencer {

// Removes items from the result cache and rewrites the report when any was
// removed. Answers status, message, deleted_count and report_result.
boost::asio::awaitable<util::Json> delete_test_items(config::ConfigStore& store,
                                                     results::TestResultCache& cache,
                                                     util::Json ids,
                                                     reports::ConverterOptions converters = {});

// Removes trials (0-based) of one item, then rewrites the report.
boost::asio::awaitable<util::Json> delete_test_trials(config::ConfigStore& store,
                                                      results::TestResultCache& cache,
                                                      util::Json id, std::vector<long long> indices,
                                                      reports::ConverterOptions converters = {});

}  // namespace kesta::sequencer
