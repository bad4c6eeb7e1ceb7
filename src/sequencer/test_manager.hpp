#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.hpp"
#include "instruments/instrument_sessions.hpp"
#include "instruments/script_executor.hpp"
#include "sequencer/step_setup.hpp"
#include "sequencer/test_queue.hpp"
#include "sequencer/test_session.hpp"
#include "sequencer/text_values.hpp"
#include "sequencer/ui_snapshot.hpp"
#include "util/json_file.hpp"
#include "util/push.hpp"

namespace kesta::sequencer {

// The one sequencer of the server. A coordinator: the session, the queue,
// the set-up tracker and the instrument state each own their slice of the
// state; this class ties them to the store, the texts and the page. Used on
// the loop only.
class TestManager {
  public:
    explicit TestManager(config::ConfigStore& store);
    TestManager(const TestManager&) = delete;
    TestManager& operator=(const TestManager&) = delete;

    // Closes every instrument session and sets every field of the parts back.
    void reset();

    const std::string& language() const { return session_.language; }
    void set_language(std::string language) { session_.language = std::move(language); }
    void set_linearity_method(std::string method) {
        session_.linearity_test_method = std::move(method);
    }
    const std::string& status() const { return session_.status; }

    // Rebuilds the queue from the selected items and announces it; refused
    // (logged only) while a test runs or is starting.
    void prepare_test_items();
    void prepare_test_queue() { prepare_test_items(); }

    // The page state now. Building it may prepare the queue (idle), finish a
    // test whose position ran past the end, and start the set-up of a step
    // shown for the first time; the set-up runs on the loop given to
    // set_executor and does not delay the answer.
    util::Json get_ui_snapshot();
    // As get_ui_snapshot, but answers only after the shown step's set-up is sent.
    boost::asio::awaitable<util::Json> get_current_ui_data();

    bool is_ui_locked() const;
    void set_user_choice(std::string choice, std::vector<std::string> item_ids) {
        session_.set_user_choice(std::move(choice), std::move(item_ids));
    }
    bool set_awg_voltage(double volts);

    // Test definition texts in the sequencer's language.
    util::Json _get_text(const std::vector<std::string>& path,
                         const util::Json& params = util::Json::object()) const;
    void load_ui_texts();
    const util::Json& texts() const { return texts_; }

    void set_push_endpoint(util::PushEndpoint* endpoint) { session_.set_push_endpoint(endpoint); }
    util::PushEndpoint* push_endpoint() const { return session_.push_endpoint(); }
    // The loop on which set-up scripts run.
    void set_executor(boost::asio::any_io_executor loop) { loop_ = std::move(loop); }
    // Also the runner of the oscilloscope's start-up script.
    void set_script_executor(std::unique_ptr<instruments::ScriptExecutor> executor);
    instruments::ScriptExecutor* script_executor() { return script_executor_.get(); }
    // Offline analysis running ("analyzing") locks the test page too.
    void set_offline_analysis_running(bool running) { offline_analysis_running_ = running; }

    void _report_save_progress(int percentage, std::string message) {
        session_._report_save_progress(percentage, std::move(message));
    }

    TestSession& session() { return session_; }
    const TestSession& session() const { return session_; }
    TestQueue& queue() { return queue_; }
    const TestQueue& queue() const { return queue_; }
    StepSetup& step_setup() { return step_setup_; }
    instruments::InstrumentSessions& instruments() { return instruments_; }
    config::ConfigStore& store() { return store_; }

  private:
    void start_setup(const SetupPlan& plan);

    config::ConfigStore& store_;
    util::Json texts_ = util::Json::object();
    TextLookup text_lookup_;
    TestSession session_;
    TestQueue queue_;
    StepSetup step_setup_;
    instruments::InstrumentSessions instruments_;
    std::unique_ptr<instruments::ScriptExecutor> script_executor_;
    std::optional<boost::asio::any_io_executor> loop_;
    bool offline_analysis_running_ = false;
};

}  // namespace kesta::sequencer
