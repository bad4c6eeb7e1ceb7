#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/run_settings.hpp"
#include "util/json_file.hpp"

namespace kesta::instruments {

// The test step a script runs for, as the executor reads it.
struct ScriptStep {
    std::string code_pattern;
    bool is_grouped = false;
    std::vector<std::string> pairs;                     // letters, in pair order
    util::Json channel_mapping = util::Json::object();  // "pair_<letter>" -> {d_plus, d_minus}
    std::vector<std::string> code_patterns;             // in pair order
};

using config::ChannelNumbers;

// The step of one pattern captured alone.
inline ScriptStep single_pattern_step(std::string pattern) {
    ScriptStep step;
    step.code_pattern = std::move(pattern);
    return step;
}

// What a script run reads of the sequencer besides its request, and the
// little it writes back (the picture timestamp, progress). The sequencer provides it, so nothing
// here includes the sequencer. Used on the loop only.
class ScriptContext {
  public:
    virtual ~ScriptContext() = default;

    virtual ChannelNumbers channel_numbers() const = 0;
    virtual bool save_csv_files() const = 0;
    virtual bool save_differential_csv() const = 0;
    // The loaded test definition file.
    virtual const util::Json& texts() const = 0;
    // A fallback script as loaded at test start, by its resource key
    // ("default_scpi_setup", "default_scpi_save" and their multi-pair forms).
    virtual util::Json default_script(std::string_view key) const = 0;

    virtual std::optional<std::string> pattern_timestamp() const = 0;
    virtual void set_pattern_timestamp(std::string timestamp) = 0;

    // A `run_test` text in the sequencer's language; the key itself when missing.
    virtual std::string run_test_text(std::string_view key) const = 0;
    // A `messages` text in the sequencer's language with its placeholders
    // filled; the key and the values when missing.
    virtual std::string message_text(std::string_view key, const util::Json& params) const {
        // Appended piece by piece: g++ 12 warns (-Wrestrict) of " " + text here.
        std::string text(key);
        if (!params.empty()) {
            text += ' ';
            text += params.dump();
        }
        return text;
    }
    virtual void report_progress(int percentage, std::string message) = 0;

    // True once the run's owner wants it to end: the script stops before its
    // next command or during its current wait, as a failed run. (A stop that
    // cancels the instrument sessions' operations does the same.)
    virtual bool stop_requested() const { return false; }
};

}  // namespace kesta::instruments
