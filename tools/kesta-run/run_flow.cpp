/*
 * Drives one test on a station through requests and the events it pushes back. run() prepares the
 * station, starts the test, saves trial after trial with a fresh snapshot between them, then
 * collects results, copies reports and puts the repeat count back. Waits for events begin at an
 * index taken before the request that causes them, so an event that comes early is still found.
 * activity_ holds what the run is doing, for the message of a timeout. If the run ends early,
 * leave_station() does the clean-up that run() did not reach.
 */
#include "kesta-run/run_flow.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <regex>

#include "config/code_patterns.hpp"
#include "config/config_values.hpp"
#include "kesta-run/json_fields.hpp"
#include "util/child_process.hpp"
#include "util/number_text.hpp"
#include "util/offload.hpp"
#include "util/time_stamp.hpp"

namespace kesta::run {

namespace fs = std::filesystem;
using asio::awaitable;
using util::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Null stands for "no step", which callers read as no test running; they check is_object() before
// they go on.
Json current_step_of(const Json& snapshot) {
    if (!snapshot.is_object() || !snapshot.contains("ui") || !snapshot["ui"].is_object())
        return nullptr;
    const Json& ui = snapshot["ui"];
    return ui.contains("current_step") && ui["current_step"].is_object() ? ui["current_step"]
                                                                         : Json();
}

// The step has to be an object, since value() throws on any other JSON type.
std::vector<std::string> patterns_of(const Json& step) {
    std::vector<std::string> out;
    for (const auto& p : step.value("code_patterns", Json::array()))
        if (p.is_string()) out.push_back(p.get<std::string>());
    return out;
}

std::string joined(const std::vector<std::string>& parts, const char* separator = ", ") {
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : separator) + p;
    return out;
}

std::string duration_text(double seconds) {
    // Rounding comes before the choice of unit, so 59.6 gives "1 min 0 s" and never "60 s". 3725
    // gives "1 h 2 min".
    const long s = std::lround(std::max(0.0, seconds));
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

// The measurements of a step, for its progress line.
std::string phase_of(const std::vector<std::string>& patterns) {
    // Patterns may share a measurement; each is named once, in the order first met.
    std::vector<std::string> names;
    for (const auto& p : patterns)
        for (auto a : config::algorithms_for_pattern(p))
            if (std::find(names.begin(), names.end(), a) == names.end()) names.emplace_back(a);
    return joined(names);
}

const std::string ISO_FORMAT = "%Y-%m-%dT%H:%M:%S";
// Posts without parameters still send a JSON object.
const Json NO_BODY = Json::object();

}  // namespace

RunFlow::RunFlow(RunOptions options, StationClient station, asio::any_io_executor executor,
                 SimulatedLab* lab)
    : options_(std::move(options)),
      station_(std::move(station)),
      lab_(lab),
      events_(std::move(executor)) {
    // Set here so that the summary names the station, the choice and the start even when the first
    // request fails.
    summary_.station = station_.address().url;
    summary_.choice = options_.choice;
    summary_.started = util::local_time_text(ISO_FORMAT.c_str());
}

void RunFlow::say(const std::string& line) const {
    std::cerr << "kesta-run: " << line << std::endl;
}

// An answer that arrives is not yet a success: its status field has to say so. Otherwise the
// failure carries the station's message, or the whole answer where there is none.
awaitable<Json> RunFlow::post_checked(std::string_view target, const Json& body,
                                      std::string_view what) {
    const Json answer = co_await station_.post_json(target, body);
    if (text_of(answer, "status") != "success")
        throw RunFailure(
            std::string(what) + ": " +
            (text_of(answer, "message").empty() ? answer.dump() : text_of(answer, "message")));
    co_return answer;
}

// The order matters. The check for a running test comes before the first change, and the items are
// read only after protocol and rate are settled, as changing those resets the project. On return,
// an empty items_ means there is nothing to test; run() then goes straight on to the results.
awaitable<void> RunFlow::prepare() {
    activity_ = "reaching the station at " + station_.address().url;
    const Json version = co_await station_.get_json("/api/get_version");
    summary_.software_version = text_of(version, "version");
    const Json shown = co_await station_.get_json("/load_run_data");
    // A shown step belongs to a test this run did not start, so it ends here with the station's
    // settings still untouched.
    if (const Json step = current_step_of(shown); step.is_object())
        throw RunFailure("the station at " + station_.address().url + " is testing (step " +
                         std::to_string(int_of(step, "step")) + " of " +
                         std::to_string(int_of(step, "steps")) + "); stop that test first");

    activity_ = "setting up the station";
    Json config = co_await station_.get_json("/get_config");
    if (!config.is_object()) throw RunFailure("the station's configuration is no JSON object");
    const std::string protocol = text_of(config, "protocol"), rate = text_of(config, "data_rate");
    // Without a protocol option the station keeps the pair it has.
    if (!options_.protocol.empty() &&
        (options_.protocol != protocol || options_.data_rate != rate)) {
        // A new pair of protocol and rate resets the project, its results with it.
        if (!lab_) {
            // Asked only of a real station; the simulated lab's station was started for this run.
            const Json results = co_await station_.get_json("/get_test_results");
            if (results.is_array() && !results.empty())
                throw RunFailure("changing the station from " + protocol + " " + rate + " to " +
                                 options_.protocol + " " + options_.data_rate +
                                 " resets its project, which holds results of " +
                                 std::to_string(results.size()) +
                                 " items: export or delete them in the page first");
        }
        config["protocol"] = options_.protocol;
        config["data_rate"] = options_.data_rate;
        co_await post_checked("/save_config", config, "the station refused the protocol and rate");
        // Read back because the save may have changed more than the two fields; the later save of
        // the repeat count must not write old values over them.
        config = co_await station_.get_json("/get_config");
    }
    summary_.protocol = text_of(config, "protocol");
    summary_.data_rate = text_of(config, "data_rate");
    summary_.repeat = config::repeat_count_of(config);
    if (options_.repeat && *options_.repeat != summary_.repeat) {
        // Remembered before the save, so that leave_station() puts the old count back even when
        // the run stops in the middle of that request. Kept as JSON, it returns in the type the
        // station gave it.
        repeat_before_ = config.value("repeat_count", Json(1));
        config["repeat_count"] = *options_.repeat;
        co_await post_checked("/save_config", config, "the station refused the repeat count");
        summary_.repeat = *options_.repeat;
    }

    Json tree = co_await station_.get_json("/get_items");
    std::optional<Json> chosen;
    std::vector<std::string> ids = options_.items;
    if (options_.selection == Selection::failed) {
        // The ids come from the results instead of the command line. An item that appears twice
        // does no harm, since select_items() looks ids up in a set.
        ids.clear();
        const Json results = co_await station_.get_json("/get_test_results");
        for (const auto& r : results)
            if (text_of(r, "status") == "FAIL") ids.push_back(id_text(r.value("test_id", Json())));
        if (ids.empty()) {
            say("no item has failed results: nothing to test");
            co_return;
        }
    }
    if (options_.selection == Selection::items || options_.selection == Selection::failed) {
        SelectionResult selection = select_items(tree, ids);
        // Checked before anything is saved, so a mistyped id leaves the station's selection as it
        // was.
        if (!selection.unknown.empty())
            throw RunFailure("the station has no item " + joined(selection.unknown) + " for " +
                             summary_.protocol + " " + summary_.data_rate);
        chosen = std::move(selection.tree);
    } else if (options_.selection == Selection::all) {
        chosen = select_all(tree);
    }
    if (chosen) {
        co_await post_checked("/save_items", *chosen, "the station refused the item selection");
        // The items to test are taken from what the station now holds, not from what was sent.
        // Without a selection option, the tree read earlier already shows the station's own
        // choice.
        tree = co_await station_.get_json("/get_items");
    }
    for (auto& leaf : item_leaves(tree))
        if (leaf.checked) items_.push_back(std::move(leaf));
    if (items_.empty()) throw RunFailure("no items are selected on the station");
    // Has to be read before the start, while the results hold only earlier trials;
    // collect_results() passes these on to item_outcomes() together with the new results.
    const Json results = co_await station_.get_json("/get_test_results");
    before_ = trials_before(results);
}

awaitable<Json> RunFlow::start() {
    activity_ = "starting the test";
    // Opened before the start request, so that events of the first step cannot slip by unheard.
    pushes_ = co_await PushConnection::open(station_, events_);
    Json answer = co_await station_.post_json("/start_test_with_overlap_check", NO_BODY);
    if (text_of(answer, "status") == "overlap_detected") {
        // The selected items overlap with existing ones, and the test does not start until the
        // station is told what to do with them. The ids go back in the form they came, with the
        // choice made on the command line. Only "skip" fills skipped_, which the item count and
        // the outcomes use.
        Json ids = Json::array();
        for (const auto& item : answer.value("overlapping_items", Json::array()))
            if (item.is_object() && item.contains("id")) ids.push_back(item["id"]);
        if (options_.choice == "skip")
            for (const auto& id : ids)
                skipped_.insert(id_text(id));
        Json choice{{"choice", options_.choice}, {"overlapping_item_ids", ids}};
        answer = co_await station_.post_json("/start_test_with_choice", choice);
    }
    if (text_of(answer, "status") != "success")
        throw RunFailure("the station did not start the test: " + text_of(answer, "message"));
    // A successful answer can still show no step, namely when the choice left nothing to test. The
    // flag also tells leave_station() whether there is a test to stop.
    test_started_ = current_step_of(answer).is_object();
    co_return answer;
}

awaitable<void> RunFlow::run() {
    started_ = Clock::now();
    co_await prepare();
    if (!items_.empty()) {
        // Taken before the start and used again for the report event below, which may arrive while
        // the last trial is still being handled.
        const std::size_t mark = events_.size();
        Json snapshot = co_await start();
        if (test_started_) {
            const Json first = current_step_of(snapshot);
            say("testing " + std::to_string(items_.size() - skipped_.size()) + " items in " +
                std::to_string(int_of(first, "steps")) + " steps, " +
                std::to_string(int_of(first, "trials")) + " trial(s) each, on " +
                summary_.protocol + " " + summary_.data_rate);
            while (current_step_of(snapshot).is_object()) {
                // False means the whole test has completed, so no further snapshot is read.
                if (!co_await save_trial(snapshot)) break;
                snapshot = co_await station_.get_json("/load_run_data");
            }
            activity_ = "waiting for the station's reports";
            const std::size_t at = co_await events_.next(
                mark, [](const Event& e) { return e.name == "report_generated"; });
            summary_.report["station"] = events_.at(at).payload;
            // Cleared only once the reports are there: a run that is cut off while waiting for
            // them still sends the stop.
            test_started_ = false;
        } else {
            say("nothing left to test: every selected item was skipped");
        }
    }
    co_await collect_results();
    co_await copy_reports();
    if (repeat_before_) {
        // Read afresh, so that only the count is put back and other settings stay as they are now.
        Json config = co_await station_.get_json("/get_config");
        config["repeat_count"] = *repeat_before_;
        co_await post_checked("/save_config", config, "the station refused its repeat count back");
        // Cleared after the station accepted it. If the save throws, the value stays and
        // leave_station() tries once more.
        repeat_before_.reset();
    }
}

void RunFlow::note_trial(const Json& step) {
    const int number = int_of(step, "step"), trial = int_of(step, "trial");
    // Seeing the same trial again changes nothing, so its clock keeps running from the first
    // sight. A new one closes the trial before it.
    if (trial_.step == number && trial_.trial == trial) return;
    finish_trial();
    trial_ = Trial{number,
                   int_of(step, "steps"),
                   trial,
                   int_of(step, "trials", 1),
                   patterns_of(step),
                   Clock::now(),
                   false};
}

void RunFlow::finish_trial() {
    // Step 0 means no trial has been noted yet. The done flag lets several events close the same
    // trial while it is counted and reported once.
    if (trial_.step == 0 || trial_.done) return;
    trial_.done = true;
    const auto took = Clock::now() - trial_.began;
    ++trials_done_;
    // Measured from the moment the trial was first noted, so time spent at prompts and
    // calibrations is part of it and of the estimate.
    time_in_trials_ += took;
    // Full steps still to come plus the rest of this one: step 2 of 5 at trial 1 of 3 leaves 3 * 3
    // + 2 = 11. At a mean of 20 s that is 220 s, shown as "about 3 min 40 s left".
    const int left = (trial_.steps - trial_.step) * trial_.trials + (trial_.trials - trial_.trial);
    const double mean = std::chrono::duration<double>(time_in_trials_).count() / trials_done_;
    std::string line = "step " + std::to_string(trial_.step) + "/" + std::to_string(trial_.steps);
    if (trial_.trials > 1)
        line += " trial " + std::to_string(trial_.trial) + "/" + std::to_string(trial_.trials);
    line += "  " + joined(trial_.patterns) + "  " + phase_of(trial_.patterns) + "  done in " +
            util::format_fixed(std::chrono::duration<double>(took).count(), 1) + " s";
    line += left > 0 ? ", about " + duration_text(mean * left) + " left" : ", last one";
    say(line);
}

// Brings the shown trial to its end: prompts for cabling, calibrates a return-loss step, waits for
// the simulated device, then asks for the save and follows its events. Answers true when the test
// goes on and false when it has completed; anything that cannot be put right throws.
awaitable<bool> RunFlow::save_trial(const Json& shown) {
    Json snapshot = shown;
    const Json step = current_step_of(snapshot);
    note_trial(step);
    const std::vector<std::string> patterns = patterns_of(step);
    if (patterns.empty()) throw RunFailure("the station's step names no code pattern");
    const std::string where = "step " + std::to_string(trial_.step) + " of " +
                              std::to_string(trial_.steps) + " (" + joined(patterns) + ")";
    // Cabling is asked for once per step, not once per trial, and only when the station shows
    // alerts for it.
    if (trial_.step != prompted_step_) {
        prompted_step_ = trial_.step;
        const Prompt cabling = prompt_from_snapshot("cabling", snapshot);
        if (!cabling.alerts.empty()) co_await ask(cabling);
    }
    const bool return_loss = config::is_return_loss_pattern(patterns.front());
    if (return_loss) snapshot = co_await calibrate(snapshot);
    if (lab_) {
        activity_ = "waiting for the simulated device to run " + where;
        // The lab's device has to run the step's patterns before the save is asked for.
        co_await lab_->wait_for_mode(patterns);
    }

    // At most three saves are asked for. A repeated calibration uses up one of them, as does each
    // prompt for the disturber.
    for (int attempt = 1;; ++attempt) {
        // Taken anew for each attempt, so that events of a refused save are not read as the
        // outcome of the next one.
        const std::size_t mark = events_.size();
        activity_ = "saving " + where;
        const Json answer = co_await station_.post_json("/save_waveform", NO_BODY);
        if (text_of(answer, "status") != "success")
            throw RunFailure("the station refused the save of " + where + ": " +
                             text_of(answer, "message"));
        // The station can answer with success and still not be saving; the step's own flag
        // decides.
        if (!current_step_of(answer).value("saving", false)) {
            // A return-loss step the station does not think calibrated.
            if (return_loss && attempt == 1) {
                snapshot = co_await calibrate(snapshot);
                continue;
            }
            throw RunFailure("the station did not start the save of " + where);
        }
        for (std::size_t from = mark;;) {
            const std::size_t at = co_await events_.next(from, [](const Event& e) {
                if (e.name == "ui_data_updated" || e.name == "current_test_completed" ||
                    e.name == "test_completed")
                    return true;
                // A progress event matters here only at 0 percent with a message other than
                // "start_processing", which is how a stop or an error shows. A missing percentage
                // reads as -1 and is passed over.
                return e.name == "save_progress_update" &&
                       int_of(e.payload, "percentage", -1) == 0 &&
                       text_of(e.payload, "message") != "start_processing";
            });
            // Moves past this event, so that the next wait cannot find it again.
            from = at + 1;
            const Event& event = events_.at(at);
            if (event.name == "ui_data_updated") {
                // A step shown while the run is still saving saves itself (the
                // negative droop after the positive); any other waits for us.
                if (const Json next = current_step_of(event.payload);
                    next.is_object() && next.value("saving", false))
                    note_trial(next);
                else
                    finish_trial();
                continue;
            }
            if (event.name == "current_test_completed") {
                finish_trial();
                co_return true;
            }
            if (event.name == "test_completed") {
                finish_trial();
                co_return false;
            }
            const std::string message = text_of(event.payload, "message");
            if (message == "stopped") throw RunFailure("the test was stopped at the station");
            // These two messages concern the disturber, which an operator can adjust before
            // another attempt; any other one ends the run.
            if (message != "adjust_interference_amplitude" &&
                message != "error_send_scpi_grab_peak")
                throw RunFailure("the save of " + where + " failed: " + message);
            std::string why = message;
            // The dialog's text says more than the message code. The search begins at this
            // attempt's mark, and the last dialog found wins.
            for (std::size_t i = mark; i < events_.size(); ++i)
                if (events_.at(i).name == "show_interference_amplitude_dialog")
                    why = text_of(events_.at(i).payload, "message");
            // With "auto" nobody is there to adjust the level, so a further attempt would change
            // nothing.
            if (options_.prompt == "auto" || attempt == 3)
                throw RunFailure("the disturber of " + where + " is not ready: " + why);
            const Prompt disturber = prompt_from_snapshot("disturber", snapshot, why);
            co_await ask(disturber);
            // Leaves only the event loop; the outer loop then asks for the save again.
            break;
        }
    }
}

// Runs open, short and load in turn, asking for each standard before its measurement, and answers
// with a snapshot read afterwards for the caller to go on with.
awaitable<Json> RunFlow::calibrate(const Json& shown) {
    Json snapshot = shown;
    const std::string pattern = joined(patterns_of(current_step_of(snapshot)));
    for (const std::string name : {"open", "short", "load"}) {
        std::string standard = name;
        // The capital is for the prompt's sentence only; the route keeps the plain name, as in
        // "/api/open_calibration".
        standard[0] = static_cast<char>(std::toupper(standard[0]));
        const Prompt prompt = prompt_from_snapshot(
            "calibration_" + name, snapshot,
            "Connect the " + standard + " standard at the fixture's reference plane");
        co_await ask(prompt);
        activity_ = "the " + name + " calibration of " + pattern;
        const std::string route = "/api/" + name + "_calibration";
        const std::string what = "the " + name + " calibration of " + pattern + " failed";
        co_await post_checked(route, NO_BODY, what);
    }
    // The snapshot passed in is older than the calibration, so a new one is read.
    snapshot = co_await station_.get_json("/load_run_data");
    const Prompt connect = prompt_from_snapshot(
        "connect_dut", snapshot, "Connect the device under test to the calibrated port");
    // The last standard is still on the port at this point, so the device has to be connected
    // before the caller may save.
    co_await ask(connect);
    co_return snapshot;
}

// Returns once the operator or the prompt command has finished, and at once for "auto". A prompt
// that cannot be answered throws, so the run does not go on with the wrong cabling.
awaitable<void> RunFlow::ask(const Prompt& prompt) {
    if (options_.prompt == "auto") co_return;
    const std::string where =
        "the " + prompt.kind + " prompt of step " + std::to_string(int_of(prompt.step, "step"));
    // Put back at the end, so that a timeout after the prompt names the work and not the prompt.
    const std::string saved_activity = activity_;
    activity_ = "waiting at " + where;
    if (options_.prompt == "stdin") {
        std::cerr << prompt_text(prompt) << "Press Enter to go on (Ctrl-C ends the run)"
                  << std::endl;
        auto read_line = [] {
            std::string line;
            return static_cast<bool>(std::getline(std::cin, line));
        };
        // The blocking read runs on a worker thread, which leaves the loop free for signals and
        // the deadline. False means the input has ended, and going on would pass for a
        // confirmation nobody gave.
        if (!co_await util::offload(std::move(read_line)))
            throw RunFailure("standard input ended at " + where);
    } else {
        util::ChildOptions child;
        child.output_to_stderr = true;
        child.end_with_parent = true;
        // The command gets what is left of the run's time, but at least one second: 600 s with 590
        // used gives 10000 ms.
        const double left =
            options_.timeout_s - std::chrono::duration<double>(Clock::now() - started_).count();
        child.timeout =
            std::chrono::milliseconds(static_cast<long long>(std::max(1.0, left) * 1000));
        child.environment = prompt_environment(prompt, station_.address().url,
                                               lab_ ? lab_->control_endpoint() : "");
        // Handed to the shell as one string, so the prompt option may hold arguments and pipes.
        std::vector<std::string> argv{"/bin/sh", "-c", options_.prompt};
        // Captured by copy, so that the worker has its own data even when the coroutine is left
        // suspended.
        auto hook = [argv, child] { return util::run_child(argv, child); };
        const util::ChildResult r = co_await util::offload(std::move(hook));
        if (!r.started) throw RunFailure("cannot run the prompt command at " + where);
        if (r.timed_out) throw RunFailure("the prompt command did not end at " + where);
        // A command refuses to go on by exiting with another status than 0.
        if (r.exit_status != 0)
            throw RunFailure("the prompt command exited with status " +
                             std::to_string(r.exit_status) + " at " + where);
    }
    activity_ = saved_activity;
}

// Also called by leave_station(), where it gathers whatever trials were finished before the run
// ended.
awaitable<void> RunFlow::collect_results() {
    activity_ = "reading the results";
    const Json results = co_await station_.get_json("/get_test_results");
    summary_.items = item_outcomes(items_, skipped_, results, before_);
    try {
        const Json info = co_await station_.get_json("/api/get_device_info");
        if (info.is_object() && info.contains("device_info"))
            summary_.instruments = info["device_info"];
    } catch (const StationError&) {
        // A station without the route: the identities stay out of the results.
    }
}

awaitable<void> RunFlow::copy_reports() {
    // The "station" entry is set only when this run saw its report event. Without it the station's
    // report may be an older one, so nothing is copied.
    if (options_.report_dir.empty() || !summary_.report.contains("station")) co_return;
    activity_ = "copying the reports";
    const fs::path dir = options_.report_dir;
    std::error_code ec;
    fs::create_directories(dir / "data", ec);
    for (const char* name : {"Report.html", "Report.pdf"}) {
        const std::string target = std::string("/report/") + name;
        const HttpAnswer answer = co_await station_.request("GET", target);
        const std::string key = name == std::string("Report.html") ? "html" : "pdf";
        if (answer.status != 200) {
            // Null marks a report that the station did not deliver; the run goes on without it.
            summary_.report[key] = nullptr;
            say(std::string("the station has no ") + name + " to copy");
            continue;
        }
        util::write_text_file_atomic(dir / name, answer.body);
        summary_.report[key] = name;
        if (key != "html") continue;
        // The report's pictures sit beside it in data/, where the page finds them too.
        static const std::regex picture("src=\"data/([^\"/]+)\"");
        // A set, since the page may show one picture several times. src="data/eye.png" gives
        // "eye.png"; a path with a further folder does not match.
        std::set<std::string> names;
        for (std::sregex_iterator it(answer.body.begin(), answer.body.end(), picture), end;
             it != end; ++it)
            names.insert((*it)[1]);
        for (const auto& file : names) {
            const std::string target = "/data/" + file;
            const HttpAnswer image = co_await station_.request("GET", target);
            // A picture the station lacks is left out, and the report is kept all the same.
            if (image.status == 200) util::write_text_file_atomic(dir / "data" / file, image.body);
        }
    }
}

// Called after a failure, on a loop of its own. Each part catches its own errors, so that a test
// that cannot be stopped does not keep the results from being read or the repeat count from being
// put back.
awaitable<void> RunFlow::leave_station() {
    if (test_started_) {
        try {
            co_await station_.post_json("/stop_test", NO_BODY);
            test_started_ = false;
        } catch (const std::exception& e) {
            say(std::string("could not stop the station's test: ") + e.what());
        }
    }
    try {
        // Without items the run ended before the selection was settled, and there is nothing to
        // report on.
        if (!items_.empty()) co_await collect_results();
    } catch (const std::exception&) {
        // The reason the run ended says it already.
    }
    if (repeat_before_) {
        try {
            Json config = co_await station_.get_json("/get_config");
            config["repeat_count"] = *repeat_before_;
            co_await station_.post_json("/save_config", config);
        } catch (const std::exception& e) {
            say(std::string("could not restore the station's repeat count: ") + e.what());
        }
    }
}

}  // namespace kesta::run
