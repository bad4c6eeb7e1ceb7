#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/config_store.hpp"
#include "reports/report_manager.hpp"
#include "results/test_result_cache.hpp"
#include "util/json_file.hpp"

namespace kesta::sequencer {

// A snapshot of what a report generation reads from the project: the
// configuration, report settings, instrument identities, paths and the
// answer texts of the current language. Built on the loop.
reports::ReportContext make_report_context(config::ConfigStore& store,
                                           const reports::ConverterOptions& converters = {});

// The report of all cached results: items gathered on the loop, HTML and PDF
// written on a worker, the anchors written back on the loop. Answers the
// record of _generate_report.
boost::asio::awaitable<util::Json> generate_reports(config::ConfigStore& store,
                                                    results::TestResultCache& cache,
                                                    reports::ConverterOptions converters = {});

}  // namespace kesta::sequencer
