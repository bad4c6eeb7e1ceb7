#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "instruments/script_context.hpp"
#include "instruments/script_executor.hpp"
#include "sequencer/test_queue.hpp"

namespace kesta::sequencer {

class TestManager;

// What the instrument scripts read of the sequencer besides their request:
// channel numbers, CSV switches, texts, default scripts, picture timestamp
// and progress reporter.
class SequencerScriptContext final : public instruments::ScriptContext {
  public:
    explicit SequencerScriptContext(TestManager& manager) : manager_(manager) {}

    instruments::ChannelNumbers channel_numbers() const override;
    bool save_csv_files() const override;
    bool save_differential_csv() const override;
    const util::Json& texts() const override;
    util::Json default_script(std::string_view key) const override;
    std::optional<std::string> pattern_timestamp() const override;
    void set_pattern_timestamp(std::string timestamp) override;
    std::string run_test_text(std::string_view key) const override;
    std::string message_text(std::string_view key, const util::Json& params) const override;
    void report_progress(int percentage, std::string message) override;
    bool stop_requested() const override;

  private:
    TestManager& manager_;
};

// The step as its scripts see it.
instruments::ScriptStep script_step_of(const TestStep& step);

// Gives `manager` the station's executor on its own instrument sessions;
// answers the executor (owned by the manager).
instruments::InstrumentScriptExecutor& use_instrument_scripts(TestManager& manager);

}  // namespace kesta::sequencer
