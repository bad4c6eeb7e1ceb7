#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::instruments {

class InstrumentSessions;
class ScriptContext;

// Item `Id` -> `TestItem` name of every leaf of the tree that has both.
std::map<std::string, std::string> _build_test_item_mapping(const util::Json& tree);

// Records in the offline data file which files the measurements of a
// captured pattern read. Uses the store, the sessions' pattern classes and
// the sequencer's items and picture timestamp; on the loop only. Faults are
// logged, never thrown.
class OfflinePaths {
  public:
    OfflinePaths(config::ConfigStore& store, const InstrumentSessions& sessions,
                 const ScriptContext& context)
        : store_(store), sessions_(sessions), context_(context) {}

    // The recorded value of a pattern: the droop path collection, the
    // Touchstone file, the trace CSV or the differential bin file.
    std::string recorded_value(const std::string& code_pattern) const;

    // After a capture: one pattern, or each pair of a grouped capture. True
    // when every pattern was recorded.
    bool _update_offline_data_with_waveform_path(
        const std::string& code_pattern, bool is_multi_pair = false,
        const std::vector<std::string>& pairs = {}, const util::Json& channel_mapping = {},
        const std::vector<std::string>& code_patterns = {});
    bool _update_offline_data_with_waveform_path_single_pair(const std::string& code_pattern);

    // Sets `value` for every item of `code_pattern` in its pair; false
    // (logged) when the pattern has no items, names or pair letter.
    bool record(const std::string& code_pattern, const std::string& value);
    // The same on `data`, an offline data record, written by the caller.
    bool record_into(util::Json& data, const std::string& code_pattern,
                     const std::string& value) const;

    // The patterns a step's capture recorded: one, or each pair of a grouped capture.
    static std::vector<std::string> step_patterns(const std::string& code_pattern,
                                                  bool is_multi_pair,
                                                  const std::vector<std::string>& pairs,
                                                  const util::Json& channel_mapping,
                                                  const std::vector<std::string>& code_patterns);
    // The offline data file's record with every pattern's capture set;
    // `all` false when one could not be recorded. For a caller that writes
    // it off the loop.
    struct Recorded {
        util::Json data;
        bool all = true;
    };
    Recorded recorded_step(const std::vector<std::string>& patterns) const;

  private:
    config::ConfigStore& store_;
    const InstrumentSessions& sessions_;
    const ScriptContext& context_;
};

}  // namespace kesta::instruments
