#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "instruments/capture/captured_file.hpp"
#include "util/json_file.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::instruments {

class InstrumentSessions;

// Item `Id` -> `TestItem` name of every leaf of the tree that has both.
std::map<std::string, std::string> _build_test_item_mapping(const util::Json& tree);

// Test item identities by code pattern (the queue's pattern_to_item_ids).
using PatternItemIds = std::map<std::string, std::vector<std::string>>;

// Which files the measurements of a captured pattern read, taken from what
// the capture wrote in its run: the offline data record of that capture.
// Uses the store and the sessions' pattern classes; on the loop only.
// Faults are logged, never thrown.
class OfflinePaths {
  public:
    OfflinePaths(config::ConfigStore& store, const InstrumentSessions& sessions)
        : store_(store), sessions_(sessions) {}

    // The value recorded for `pattern` from `files`: the droop path
    // collection (its two value files and its screen picture), the
    // Touchstone file, the trace CSV or the differential bin file. Absent
    // when the run wrote no file the pattern's measurements read; `missing`
    // then gets that file's name.
    std::optional<std::string> recorded_value(const std::string& pattern,
                                              std::span<const capture::CapturedFile> files,
                                              std::string* missing = nullptr) const;

    // The patterns a step's capture recorded: one, or each pair of a grouped capture.
    static std::vector<std::string> step_patterns(const std::string& code_pattern,
                                                  bool is_multi_pair,
                                                  const std::vector<std::string>& pairs,
                                                  const util::Json& channel_mapping,
                                                  const std::vector<std::string>& code_patterns);

    struct StepRecord {
        // The offline data file with the capture's paths set, for a caller
        // that writes it (off the loop).
        util::Json data;
        // Pair letter -> offline key -> path of this capture only: what its
        // analysis reads.
        util::Json analysed = util::Json::object();
        // Files the capture should have written and did not.
        std::vector<std::string> missing;
        // False when a pattern could not be recorded (no items, names or pair).
        bool all = true;
    };
    StepRecord record_step(const std::vector<std::string>& patterns,
                           std::span<const capture::CapturedFile> files,
                           const PatternItemIds& item_ids) const;

    // Sets `value` for every item of `code_pattern` (`ids`) in its pair of
    // `data`, an offline data record; false (logged) when the pattern has no
    // items, names or pair letter.
    bool record_into(util::Json& data, const std::string& code_pattern, const std::string& value,
                     const std::vector<std::string>& ids) const;

  private:
    config::ConfigStore& store_;
    const InstrumentSessions& sessions_;
};

}  // namespace kesta::instruments
