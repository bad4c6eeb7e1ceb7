/*
 * Turns the counters into a flat JSON object keyed by field name, which TestSession pushes and
 * UiSnapshotBuilder places in its page states.
 */
#include "sequencer/test_stats.hpp"

namespace kesta::sequencer {

util::Json TestStats::to_json() const {
    return util::Json{{"selected_items_total", selected_items_total},
                      {"completed_items_count", completed_items_count},
                      {"pass_count", pass_count},
                      {"fail_count", fail_count},
                      {"total_count", total_count}};
}

}  // namespace kesta::sequencer
