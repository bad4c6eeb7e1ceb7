/*
 * Learns how long the activities of a save take and turns that into time-left and percent figures.
 * A save goes through begin, then enter for each activity, then end: enter books the time of the
 * activity being left, and a completed end adds the booked times to running means. Estimates
 * prefer the mean for the step's kind and fall back to the one over all kinds. busy gathers the
 * figures into one JSON record. As long as a needed mean does not exist, the figure that depends
 * on it is absent.
 */
#include "sequencer/save_progress.hpp"

#include <algorithm>
#include <cmath>

#include "config/code_patterns.hpp"

namespace kesta::sequencer {

namespace {

double seconds(SaveProgress::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Seconds to a tenth, as the page shows them.
double tenths(double s) {
    return std::round(s * 10) / 10;
}

}  // namespace

std::string_view SaveProgress::name(Activity activity) {
    switch (activity) {
        case Activity::setup:
            return "setup";
        case Activity::scaling:
            return "scaling";
        case Activity::disturber:
            return "disturber";
        case Activity::capture:
            return "capture";
        case Activity::analysis:
            return "analysis";
    }
    return "saving";
}

std::string test_type_kind(std::string_view code_pattern, bool grouped) {
    const config::TestType* type = config::find_test_type_in(code_pattern);
    // A pattern without a known test type serves as its own kind, so its saves still collect means
    // of their own.
    std::string kind = type ? std::string(type->name) : std::string(code_pattern);
    if (grouped) kind += "+2";
    return kind;
}

void SaveProgress::begin(std::string kind, std::vector<Activity> activities, bool automatic,
                         Clock::time_point now) {
    // This replaces a save that was never ended, whose times are then lost to the means.
    current_ = Current{std::move(kind), std::move(activities), automatic, now, now, {}, 0, 0, {}};
}

void SaveProgress::enter(Activity activity, Clock::time_point now, int part, int parts) {
    if (!current_) return;
    Current& c = *current_;
    // Entering the activity already under way changes only part and parts, so its parts count as
    // one stretch: capture entered at 10 s, its part 2 at 14 s and analysis at 20 s book 10 s for
    // capture. Coming back to an activity later adds to its earlier time.
    if (c.activity && *c.activity != activity) c.spent[*c.activity] += seconds(now - c.entered);
    if (!c.activity || *c.activity != activity) c.entered = now;
    if (std::find(c.planned.begin(), c.planned.end(), activity) == c.planned.end()) {
        // Where it comes: after the activity under way, or first.
        auto at = c.activity ? std::find(c.planned.begin(), c.planned.end(), *c.activity)
                             : c.planned.end();
        // With scaling and capture planned and scaling under way, an unplanned disturber gives
        // scaling, disturber, capture. The place matters because step_seconds_left skips what
        // stands before the current activity.
        c.planned.insert(at == c.planned.end() ? c.planned.begin() : at + 1, activity);
    }
    c.activity = activity;
    c.part = part;
    c.parts = parts;
}

void SaveProgress::end(bool completed, Clock::time_point now) {
    if (!current_) return;
    Current c = std::move(*current_);
    current_.reset();
    if (!completed) return;
    // No enter has left the last activity, so its time is booked here.
    if (c.activity) c.spent[*c.activity] += seconds(now - c.entered);
    for (const auto& [activity, s] : c.spent) {
        // Waiting for a set-up depends on when the operator pressed save, not on the step.
        if (activity == Activity::setup) continue;
        Mean& mean = by_kind_[{c.kind, activity}];
        mean.total += s;
        ++mean.count;
        by_activity_[activity].total += s;
        ++by_activity_[activity].count;
    }
    double total = 0;
    for (const auto& [activity, s] : c.spent)
        if (activity != Activity::setup) total += s;
    saves_by_kind_[c.kind].total += total;
    ++saves_by_kind_[c.kind].count;
    saves_.total += total;
    ++saves_.count;
}

// Entries in both maps are created in end together with their first count, so a mean that is found
// has a value.
std::optional<double> SaveProgress::estimate(const std::string& kind, Activity activity) const {
    if (activity == Activity::setup) return 0.0;
    if (const auto it = by_kind_.find({kind, activity}); it != by_kind_.end())
        return it->second.value();
    if (const auto it = by_activity_.find(activity); it != by_activity_.end())
        return it->second.value();
    return std::nullopt;
}

std::optional<double> SaveProgress::save_estimate(const std::string& kind) const {
    if (const auto it = saves_by_kind_.find(kind); it != saves_by_kind_.end())
        return it->second.value();
    return saves_.value();
}

double SaveProgress::elapsed(Clock::time_point now) const {
    return current_ ? seconds(now - current_->started) : 0.0;
}

std::optional<double> SaveProgress::step_seconds_left(Clock::time_point now) const {
    if (!current_) return std::nullopt;
    const Current& c = *current_;
    double left = 0;
    // Activities planned before the current one are skipped. Until the first enter there is no
    // current one, so the whole plan counts.
    bool after = !c.activity;
    for (const Activity activity : c.planned) {
        const bool now_on = c.activity && activity == *c.activity;
        if (!after && !now_on) continue;
        const std::optional<double> e = estimate(c.kind, activity);
        if (!e) return std::nullopt;
        // Means of 10 s for capture and 3 s for analysis leave 9 s after 4 s of capture. After 12
        // s the capture share stops at 0 and 3 s remain.
        left += now_on ? std::max(0.0, *e - seconds(now - c.entered)) : *e;
        after = true;
    }
    return left;
}

std::optional<double> SaveProgress::test_seconds_left(Clock::time_point now) const {
    // Between saves the step's share is 0, so only the remaining saves count.
    std::optional<double> left = current_ ? step_seconds_left(now) : std::optional<double>(0.0);
    for (const std::string& kind : remaining_) {
        if (!left) break;
        const std::optional<double> e = save_estimate(kind);
        if (!e) return std::nullopt;
        *left += *e;
    }
    return left;
}

std::optional<int> SaveProgress::percent(Clock::time_point now) const {
    const std::optional<double> left = step_seconds_left(now);
    if (!left) return std::nullopt;
    const double done = elapsed(now);
    // Nothing elapsed and nothing expected would otherwise divide zero by zero.
    if (done + *left <= 0) return 0;
    // 30 s done and 10 s left give 75. The cap at 99 keeps a save that has outrun its estimate
    // from reading as finished.
    return std::clamp(static_cast<int>(100 * done / (done + *left)), 0, 99);
}

util::Json SaveProgress::busy(Clock::time_point now) const {
    if (!current_) return nullptr;
    const Current& c = *current_;
    util::Json out{{"phase", c.automatic ? "auto_save" : "saving"}};
    if (c.activity) out["activity"] = name(*c.activity);
    if (c.parts > 0) {
        out["part"] = c.part;
        out["parts"] = c.parts;
    }
    // A figure without an estimate is left out of the record, not sent as null.
    if (const auto p = percent(now)) out["percent"] = *p;
    if (const auto s = step_seconds_left(now)) out["time_left_s"] = tenths(*s);
    if (const auto t = test_seconds_left(now)) out["test_time_left_s"] = tenths(*t);
    return out;
}

}  // namespace kesta::sequencer
