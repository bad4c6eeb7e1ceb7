/*
 * Sends the set-up scripts of a step once and lets others wait for the end of that send. send_once
 * marks the pattern and spawns run, which sends the scripts in order and files the outcome;
 * wait_until_sent sleeps on a timer that run cancels at its end. The marks, timers and failures
 * are shared without a lock, so all of this has to stay on one loop.
 */
#include "sequencer/step_setup.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "util/logger.hpp"
#include "util/task_group.hpp"

namespace kesta::sequencer {

namespace asio = boost::asio;

void StepSetup::send_once(instruments::ScriptStep step, std::vector<SetupScript> scripts,
                          instruments::ScriptExecutor& executor, asio::any_io_executor loop,
                          std::function<void()> after_sent,
                          std::function<void(const std::string&)> failed) {
    const std::string pattern = step.code_pattern;
    // insert reports false for a pattern already marked; such a call sends nothing and runs
    // neither of its callbacks.
    if (!scpi_setup_sent.insert(pattern).second) return;
    failures_.erase(pattern);
    // Set to a time that never comes, the timer works as a signal: only its cancelling wakes the
    // waiters.
    auto done = std::make_shared<asio::steady_timer>(loop, asio::steady_timer::time_point::max());
    in_flight_[pattern] = done;
    std::string name = "设置命令 " + pattern;
    util::spawn(loop, std::move(name),
                run(std::move(step), std::move(scripts), executor, done, generation_,
                    std::move(after_sent), std::move(failed)));
}

asio::awaitable<void> StepSetup::run(instruments::ScriptStep step, std::vector<SetupScript> scripts,
                                     instruments::ScriptExecutor& executor,
                                     std::shared_ptr<asio::steady_timer> done, unsigned generation,
                                     std::function<void()> after_sent,
                                     std::function<void(const std::string&)> failed) {
    const std::string pattern = step.code_pattern;
    std::optional<std::string> failure;
    for (auto& script : scripts) {
        try {
            instruments::ScriptRequest request;
            request.commands = std::move(script.commands);
            request.pattern_name = pattern;
            request.step = step;
            request.is_awg = script.is_awg;
            const instruments::ScriptRunResult result =
                co_await executor._send_scpi_commands(std::move(request));
            if (!result.success) {
                util::warning("码型", pattern, "的设置命令发送失败");
                failure = result.failure.empty() ? "processing_failed_" + pattern : result.failure;
            }
        } catch (const std::exception& e) {
            util::error("码型", pattern, "的设置命令发送异常:", e.what());
            failure = std::string(e.what());
        }
        if (failure) break;
    }
    // A run started at generation 0 finds 1 here after a reset and leaves the maps alone, since
    // the entry for its pattern may by now belong to a newer send.
    if (generation == generation_) {
        in_flight_.erase(pattern);
        if (failure) {
            failures_[pattern] = *failure;
            scpi_setup_sent.erase(pattern);
            if (failed) failed(*failure);
        } else if (after_sent) {
            after_sent();
        }
    }
    // Done for an outdated run too: reset drops the timer from the map, but a waiter still holds
    // it and must be woken.
    done->cancel();
}

std::optional<std::string> StepSetup::failure(const std::string& pattern) const {
    const auto it = failures_.find(pattern);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

asio::awaitable<void> StepSetup::wait_until_sent(std::string pattern) {
    auto it = in_flight_.find(pattern);
    if (it == in_flight_.end()) co_return;
    std::shared_ptr<asio::steady_timer> done = it->second;
    boost::system::error_code ec;
    // Cancelling completes the wait with an error, which goes into ec instead of being thrown.
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void StepSetup::reset() {
    scpi_setup_sent.clear();
    in_flight_.clear();
    failures_.clear();
    sessions_.clear();
    ++generation_;
}

}  // namespace kesta::sequencer
