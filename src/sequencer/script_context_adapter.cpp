/*
 * Lets instrument scripts read the sequencer's settings, texts and picture timestamp through an
 * interface of their own. Each override forwards to the manager or its session when it is called,
 * so a script sees the values of that moment and not a copy taken at construction. script_step_of
 * copies a queue step into the form the executor takes, and use_instrument_scripts builds an
 * executor around such a context and hands it to the manager.
 */
#include "sequencer/script_context_adapter.hpp"

#include <memory>

#include "sequencer/test_manager.hpp"
#include "sequencer/text_values.hpp"

namespace kesta::sequencer {

instruments::ScriptStep script_step_of(const TestStep& step) {
    instruments::ScriptStep view;
    view.code_pattern = step.code_pattern;
    view.is_grouped = step.is_grouped;
    view.pairs = step.pairs;
    view.channel_mapping = step.channel_mapping;
    view.code_patterns = step.code_patterns;
    return view;
}

instruments::ChannelNumbers SequencerScriptContext::channel_numbers() const {
    return manager_.session().settings().channel_numbers();
}

bool SequencerScriptContext::save_csv_files() const {
    return manager_.session().settings().save_csv_files;
}

bool SequencerScriptContext::save_differential_csv() const {
    return manager_.session().settings().save_differential_csv;
}

const util::Json& SequencerScriptContext::texts() const {
    return manager_.texts();
}

util::Json SequencerScriptContext::default_script(std::string_view key) const {
    return manager_.session().default_script(key);
}

std::optional<std::string> SequencerScriptContext::pattern_timestamp() const {
    return manager_.session().pattern_timestamp();
}

void SequencerScriptContext::set_pattern_timestamp(std::string timestamp) {
    manager_.session().set_pattern_timestamp(std::move(timestamp));
}

std::string SequencerScriptContext::run_test_text(std::string_view key) const {
    const util::Json text = manager_._get_text({"run_test", std::string(key)});
    // A key without a text answers itself, so a missing translation shows as its key and not as a
    // blank.
    return is_found_text(text) ? text.get<std::string>() : std::string(key);
}

std::string SequencerScriptContext::message_text(std::string_view key,
                                                 const util::Json& params) const {
    const util::Json text = manager_._get_text({"messages", std::string(key)}, params);
    // The qualified name calls the base class's fallback; an unqualified call would come back to
    // this override without end.
    return is_found_text(text) ? text.get<std::string>()
                               : instruments::ScriptContext::message_text(key, params);
}

void SequencerScriptContext::report_progress(int percentage, std::string message) {
    manager_._report_save_progress(percentage, std::move(message));
}

bool SequencerScriptContext::stop_requested() const {
    return manager_.stop_requested();
}

instruments::InstrumentScriptExecutor& use_instrument_scripts(TestManager& manager) {
    auto executor = std::make_unique<instruments::InstrumentScriptExecutor>(
        manager.store(), manager.instruments(), std::make_unique<SequencerScriptContext>(manager));
    // Taken before the move: the manager keeps only the base type, and moving the pointer leaves
    // the object where it is.
    instruments::InstrumentScriptExecutor& installed = *executor;
    manager.set_script_executor(std::move(executor));
    return installed;
}

}  // namespace kesta::sequencer
