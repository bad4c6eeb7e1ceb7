#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/run_settings.hpp"
#include "sequencer/step_setup.hpp"
#include "sequencer/test_queue.hpp"
#include "sequencer/test_session.hpp"
#include "sequencer/text_values.hpp"
#include "util/json_file.hpp"

namespace kesta::sequencer {

// The set-up due on the first showing of a step: command keys in sending
// order, each with whether it goes to the disturber.
struct SetupPlan {
    std::string pattern;
    std::vector<std::pair<std::string, bool>> scripts;
};

// Builds the page state (`UiSnapshot`) of each status from the sequencer's
// parts. Pure apart from the calibration flags it clears on a step's first
// showing; preparing the queue and sending the set-up are the caller's.
class UiSnapshotBuilder {
  public:
    // `settings`: those in force (TestManager::run_settings).
    UiSnapshotBuilder(TestSession& session, config::RunSettings settings, const TestQueue& queue,
                      const StepSetup& setup, const TextLookup& text,
                      std::filesystem::path base_dir, bool ui_locked)
        : session_(session),
          settings_(std::move(settings)),
          queue_(queue),
          setup_(setup),
          text_(text),
          base_dir_(std::move(base_dir)),
          ui_locked_(ui_locked) {}

    util::Json idle() const;
    util::Json finished() const;
    // The current step must exist. `plan` receives the set-up when the step
    // is shown for the first time in this entry.
    util::Json testing(std::optional<SetupPlan>& plan) const;

  private:
    struct Pictures {
        util::Json connection, waveform;
    };
    util::Json text(std::vector<std::string> path, const util::Json& params = {}) const;
    bool is_spectrum_analyzer_pattern(const std::string& pattern) const;
    // "/Resources/images/<name>.png" (the page language's version when there
    // is one) when the file exists, else `fallback` the same way.
    std::string picture_src(const util::Json& base_name, std::string_view fallback) const;
    std::string localized(std::string_view url) const;
    // The pair parameter, and for a grouped step the channel map of its text.
    util::Json pair_params(const TestStep& step) const;
    // Where each pair of an oscilloscope step goes: {pair, d_plus, d_minus}
    // (a differential probe: {pair, differential}); empty for the analyzers.
    util::Json channels(const TestStep& step) const;
    // The connection picture of the step: a grouped step's shows its pairs
    // on both channel sets.
    std::string connection_src(const TestStep& step, const std::string& field, bool spectrum,
                               const util::Json& params) const;
    // The operator's instructions of a step (grouped steps have their own).
    util::Json step_text(const TestStep& step, bool spectrum, const util::Json& params) const;
    std::string progress_text(const char* state) const;
    // What the station is busy with while the operator waits; null when idle.
    util::Json busy() const;
    // The buttons of a state; the calibrations only where a step needs them.
    util::Json buttons(const char* state, const TestStep* step) const;
    void add_common(util::Json& ui) const;
    // What automation and the simulated device read: the patterns and pairs
    // the step captures, its fixture area, the step and the trial (each from
    // 1) of how many, whether it is saving.
    util::Json current_step(const TestStep& step) const;

    TestSession& session_;
    config::RunSettings settings_;
    const TestQueue& queue_;
    const StepSetup& setup_;
    const TextLookup& text_;
    std::filesystem::path base_dir_;
    bool ui_locked_;
};

}  // namespace kesta::sequencer
