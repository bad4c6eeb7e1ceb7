/*
 * Holds what the simulated instruments have in common: it splits a message into commands, finds
 * each in the table, runs its handler and joins the replies. Settings are kept as text under a key
 * built from the registered pattern rather than the header received, so short, long and mixed-case
 * spellings reach the same value. A failed command returns no reply; its error goes into a queue
 * that SYSTem:ERRor? reads.
 */
#include "kesta-sim/sim_instrument.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace kesta::sim {

std::string ScpiError::text() const {
    std::string out = std::to_string(code);
    out += ",\"";
    out += message;
    out += '"';
    return out;
}

// Without a bench the instrument makes its own, so bench_ is never null after construction. The
// handlers capture this, so the object must stay at its address for as long as they can run.
SimInstrument::SimInstrument(std::string kind, Identity identity, std::shared_ptr<Bench> bench)
    : bench_(bench ? std::move(bench) : std::make_shared<Bench>()),
      kind_(std::move(kind)),
      identity_(std::move(identity)) {
    table_.add("*IDN?", [this](const ScpiCall&) { return identity_text(); });
    table_.add("*OPC?", [](const ScpiCall&) { return std::string("1"); });
    add_command("*RST", [this](const ScpiCall&) {
        // Defaults come first because on_reset() may read them, as the signal generator does.
        // Queued errors survive *RST; *CLS clears them.
        restore_defaults();
        on_reset();
    });
    add_command("*CLS", [this](const ScpiCall&) { errors_.clear(); });
    table_.add("SYSTem:ERRor?", [this](const ScpiCall& call) {
        // Each query removes the oldest error; an empty queue answers with code 0.
        ScpiError e{0, "No error", ""};
        if (!errors_.empty()) {
            e = errors_.front();
            errors_.pop_front();
        }
        // In this mode the reply is the bare code unless the argument starts with "STR", which
        // asks for the full text.
        if (error_number_only_ && util::ascii_upper(call.arguments).rfind("STR", 0) != 0)
            return std::to_string(e.code);
        return e.text();
    });
}

std::string SimInstrument::identity_text() const {
    if (identity_text_) return *identity_text_;
    return identity_.manufacturer + "," + identity_.model + "," + identity_.serial + "," +
           identity_.version;
}

// A full queue keeps its oldest errors: the newest entry is replaced by the overflow notice, and
// further errors are dropped. Each error carries the command that was running.
void SimInstrument::push_error(int code, std::string message) {
    if (errors_.size() >= ERROR_QUEUE) {
        errors_.back() = {-350, "Queue overflow", current_};
        return;
    }
    errors_.push_back({code, std::move(message), current_});
}

// Goes further than *RST: errors, history and the command count are cleared as well.
void SimInstrument::reset_all() {
    restore_defaults();
    on_reset();
    errors_.clear();
    history_.clear();
    commands_ = 0;
}

void SimInstrument::restore_defaults() {
    settings_ = defaults_;
    header_on_ = default_header_;
}

// Runs the commands in order, and a failed one does not stop those after it. "*RST;*OPC?" returns
// "1", and two replies are joined by a semicolon. An absent result means that no command replied,
// which differs from an empty reply.
std::optional<std::string> SimInstrument::execute(std::string_view message) {
    std::optional<std::string> reply;
    for (const std::string_view field : util::split(message, ';')) {
        const std::string_view command = util::trim(field);
        if (command.empty()) continue;
        if (auto part = execute_one(command)) {
            reply = reply ? *reply + ";" + *part : *part;
        }
    }
    return reply;
}

std::optional<std::string> SimInstrument::execute_one(std::string_view command) {
    // Bounded: the older half goes when it is full.
    if (history_.size() >= HISTORY)
        history_.erase(history_.begin(), history_.begin() + HISTORY / 2);
    history_.emplace_back(command);
    ++commands_;
    // Set before the lookup, so that errors queued from here on name this command.
    current_ = std::string(command);
    const std::size_t space = command.find_first_of(" \t");
    const std::string_view header = command.substr(0, space);
    const std::string arguments =
        space == std::string_view::npos ? "" : std::string(util::trim(command.substr(space)));
    auto found = table_.find(header);
    // An unknown header is recorded in the history and counted, but does not reach
    // after_command().
    if (!found) {
        push_error(-113, "Undefined header");
        return std::nullopt;
    }
    found->second.arguments = arguments;
    auto reply = (*found->first)(found->second);
    // Runs even when the handler has queued an error.
    after_command();
    if (reply && header_on_ && !header.empty() && header.front() != '*' &&
        (reply->empty() || reply->front() != '#')) {
        // With headers on, "chan1:scal?" and the reply "0.5" give ":CHAN1:SCAL 0.5". Replies to
        // "*" commands and those that start with "#" go out unchanged.
        std::string h = canonical_header(header);
        if (!h.empty() && h.back() == '?') h.pop_back();
        std::string with_header = ":";
        with_header += h;
        with_header += ' ';
        with_header += *reply;
        reply = std::move(with_header);
    }
    return reply;
}

// "CHANnel#:SCALe" with suffix 2 becomes "CHANNEL2:SCALE". The question mark is skipped so that a
// query and its setting share a key, and a missing suffix counts as 1.
std::string SimInstrument::key_of(std::string_view pattern, const ScpiCall& call) {
    std::string key;
    std::size_t suffix = 0;
    for (char c : pattern) {
        if (c == '?') continue;
        if (c == ':' && key.empty()) continue;
        if (c == '#') {
            key += std::to_string(suffix < call.suffixes.size() ? call.suffixes[suffix] : 1);
            ++suffix;
            continue;
        }
        key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return key;
}

void SimInstrument::add_command(std::string_view pattern,
                                std::function<void(const ScpiCall&)> action) {
    table_.add(pattern, [action = std::move(action)](const ScpiCall& call) {
        action(call);
        return std::optional<std::string>();
    });
}

void SimInstrument::add_setting(std::string_view pattern, std::string initial, Arg type,
                                bool query) {
    const std::string base(pattern);
    // Suffixed settings keep one default per suffix 1..4.
    if (base.find('#') == std::string::npos) {
        defaults_[key_of(base, {})] = initial;
    } else {
        for (int n = 1; n <= 4; ++n) {
            ScpiCall call;
            // All suffixes get the same number, so a pattern with two "#" has defaults for the
            // pairs 1 and 1 up to 4 and 4. Other combinations read as empty until they are set.
            call.suffixes.assign(4, n);
            defaults_[key_of(base, call)] = initial;
        }
    }
    // Discards values set so far, so settings must be registered before commands are executed.
    settings_ = defaults_;
    table_.add(base, [this, base, type](const ScpiCall& call) -> std::optional<std::string> {
        // The number is only checked here; the text is stored as received and a query returns it
        // in that form.
        if (type == Arg::Number && !parse_number(call.arguments)) {
            push_error(-104, "Data type error");
            return std::nullopt;
        }
        std::string_view value = call.arguments;
        if (type == Arg::Flag) {
            const auto on = flag_value(value);
            if (!on) {
                push_error(-224, "Illegal parameter value");
                return std::nullopt;
            }
            // ON and OFF are stored as digits because stored_flag() compares with "1".
            value = *on ? "1" : "0";
        }
        settings_[key_of(base, call)] = std::string(value);
        return std::nullopt;
    });
    if (query) {
        table_.add(base + "?", [this, base](const ScpiCall& call) -> std::optional<std::string> {
            return stored(key_of(base, call));
        });
    }
}

// An unknown key gives an empty string, which stored_number() turns into its fallback and
// stored_flag() into false.
std::string SimInstrument::stored(const std::string& key) const {
    const auto it = settings_.find(key);
    return it == settings_.end() ? std::string() : it->second;
}

double SimInstrument::stored_number(const std::string& key, double fallback) const {
    return parse_number(stored(key)).value_or(fallback);
}

bool SimInstrument::stored_flag(const std::string& key) const {
    return stored(key) == "1";
}

std::optional<bool> SimInstrument::flag_value(std::string_view text) {
    const std::string v = util::ascii_upper(text);
    if (v == "ON" || v == "1") return true;
    if (v == "OFF" || v == "0") return false;
    return std::nullopt;
}

// Lists the queued errors without removing them, unlike SYSTem:ERRor?, and appends to each the
// command that caused it.
util::Json SimInstrument::state() const {
    util::Json errors = util::Json::array();
    for (const auto& e : errors_)
        errors.push_back(e.text().append(" ").append(e.command));
    return {{"commands", commands_}, {"errors", errors}};
}

}  // namespace kesta::sim
