#pragma once

#include "util/json_file.hpp"

namespace kesta::sequencer {

// The five counters of the test in progress, as the page shows them.
struct TestStats {
    int selected_items_total = 0;
    int completed_items_count = 0;
    int pass_count = 0;
    int fail_count = 0;
    int total_count = 0;

    util::Json to_json() const;
    bool operator==(const TestStats&) const = default;
};

}  // namespace kesta::sequencer
