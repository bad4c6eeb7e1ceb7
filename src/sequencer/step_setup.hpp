#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "instruments/script_executor.hpp"
#include "sequencer/test_queue.hpp"

namespace kesta::sequencer {

struct SetupScript {
    util::Json commands = util::Json::array();
    bool is_awg = false;
};

// The set-up of a step as it is entered: command keys in sending order, each
// with whether it goes to the disturber.
struct SetupPlan {
    std::string pattern;
    std::vector<std::pair<std::string, bool>> scripts;
};
SetupPlan setup_plan(const TestStep& step, const std::string& linearity_method,
                     const std::string& awg_type);

// Sends each step's set-up scripts once per entry of the step. The pattern
// is marked before the first wait, so a save that finds the set-up failed and
// the advance cannot both send it.
class StepSetup {
  public:
    // Code patterns whose set-up was sent (or is being sent) in the current
    // entry of their step.
    std::set<std::string> scpi_setup_sent;

    bool is_sent(const std::string& pattern) const { return scpi_setup_sent.count(pattern) != 0; }

    // Marks the step's pattern and runs `scripts` in order on `loop`; `after_sent`
    // runs on the loop once they are done, unless a reset came in between.
    // A script that fails ends the set-up: the pattern is unmarked, `failed`
    // gets the reason, and failure() keeps it until retry() asks for another
    // send, so a refused set-up goes out again only when a save asks.
    void send_once(instruments::ScriptStep step, std::vector<SetupScript> scripts,
                   instruments::ScriptExecutor& executor, boost::asio::any_io_executor loop,
                   std::function<void()> after_sent,
                   std::function<void(const std::string&)> failed = {});

    // The instrument sessions a set-up went to, as a count of the sessions
    // opened for the pattern's instruments: once it differs, the instrument
    // (opened again) has not had the set-up.
    void sent_on(const std::string& pattern, std::uint64_t sessions) {
        sessions_[pattern] = sessions;
    }
    std::optional<std::uint64_t> sessions_of(const std::string& pattern) const {
        const auto it = sessions_.find(pattern);
        if (it == sessions_.end()) return std::nullopt;
        return it->second;
    }

    // Why the last set-up of `pattern` failed, for the operator.
    std::optional<std::string> failure(const std::string& pattern) const;
    // The next entry of `pattern`'s step sends its set-up again.
    void retry(const std::string& pattern) { failures_.erase(pattern); }

    // Returns once the set-up of `pattern` that is under way has finished;
    // at once when none is.
    boost::asio::awaitable<void> wait_until_sent(std::string pattern);

    bool in_flight(const std::string& pattern) const { return in_flight_.count(pattern) != 0; }

    // Forgets every mark; a send under way finishes but changes nothing.
    void reset();

  private:
    boost::asio::awaitable<void> run(instruments::ScriptStep step, std::vector<SetupScript> scripts,
                                     instruments::ScriptExecutor& executor,
                                     std::shared_ptr<boost::asio::steady_timer> done,
                                     unsigned generation, std::function<void()> after_sent,
                                     std::function<void(const std::string&)> failed);

    std::map<std::string, std::shared_ptr<boost::asio::steady_timer>> in_flight_;
    std::map<std::string, std::string> failures_;
    std::map<std::string, std::uint64_t> sessions_;
    unsigned generation_ = 0;
};

}  // namespace kesta::sequencer
