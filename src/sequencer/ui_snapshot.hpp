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

// Builds the page state (`UiSnapshot`) of each status from the sequencer's
// parts. Pure: preparing the queue and sending the set-up are the caller's.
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
    // The current step must exist.
    util::Json testing() const;

  private:
    struct Pictures {
        util::Json connection, waveform;
    };
    util::Json text(std::vector<std::string> path, const util::Json& params = {}) const;
    bool is_spectrum_analyzer_pattern(const std::string& pattern) const;
    std::string picture_src(const util::Json& base_name, std::string_view fallback) const;
    util::Json pair_params(const std::string& pattern) const;
    std::string progress_text(const char* state) const;
    util::Json base_ui(util::Json steps) const;
    // What automation and the simulated device read: the patterns and pairs
    // the step captures, its fixture area, the step and the trial (each from
    // 1) of how many, whether it is saving.
    util::Json current_step(const TestStep& step) const;
    // What the station is busy with on the step: its save (SaveProgress),
    // or its set-up being sent; null when it waits for the operator.
    util::Json busy(const std::string& pattern) const;

    TestSession& session_;
    config::RunSettings settings_;
    const TestQueue& queue_;
    const StepSetup& setup_;
    const TextLookup& text_;
    std::filesystem::path base_dir_;
    bool ui_locked_;
};

}  // namespace kesta::sequencer
