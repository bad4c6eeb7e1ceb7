/*
 * Runs the text protocol shared by the simulated instruments. A message is split at semicolons,
 * each command is looked up by its header, and the replies of its handlers are joined into one.
 * Handlers work on shared state: a settings map, an error queue, the status registers and two time
 * points, one for when the work ends and one for when a reply may leave. Nothing here sleeps; the
 * time points are only reported, and whoever sends the reply has to wait.
 */
#include "kesta-sim/sim_instrument.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace kesta::sim {

namespace {

// Bits of the standard event status register.
constexpr int ESR_OPERATION_COMPLETE = 1;
constexpr int ESR_QUERY_ERROR = 4;
constexpr int ESR_DEVICE_ERROR = 8;
constexpr int ESR_EXECUTION_ERROR = 16;
constexpr int ESR_COMMAND_ERROR = 32;
// Bits of the status byte.
constexpr int STB_ERROR_QUEUE = 4;
constexpr int STB_EVENT_STATUS = 32;
constexpr int STB_SERVICE_REQUEST = 64;

// The hundreds of a negative code choose the event bit: -113 gives 32, -224 gives 16, -350 gives
// 8. A code outside -100 to -499 sets no bit.
int esr_bit_of(int code) {
    if (code <= -100 && code > -200) return ESR_COMMAND_ERROR;
    if (code <= -200 && code > -300) return ESR_EXECUTION_ERROR;
    if (code <= -300 && code > -400) return ESR_DEVICE_ERROR;
    if (code <= -400 && code > -500) return ESR_QUERY_ERROR;
    return 0;
}

// Accepts whole numbers from 0 to 255, so "32" passes while "3.5" and "256" give nothing. The
// range is tested before the cast, which keeps the conversion to int defined.
std::optional<int> register_value(std::string_view text) {
    const auto v = parse_number(text);
    if (!v || *v < 0 || *v > 255 || *v != static_cast<int>(*v)) return std::nullopt;
    return static_cast<int>(*v);
}

}  // namespace

std::string ScpiError::text() const {
    std::string out = std::to_string(code);
    out += ",\"";
    out += message;
    out += '"';
    return out;
}

SimInstrument::SimInstrument(std::string kind, Identity identity, std::shared_ptr<Bench> bench)
    : bench_(bench ? std::move(bench) : std::make_shared<Bench>()),
      kind_(std::move(kind)),
      identity_(std::move(identity)) {
    // The handlers stored in absent_ are placeholders that execute_one never calls; it only asks
    // whether a header matches.
    for (const AbsentCommand& absent : ABSENT_COMMANDS) {
        if (absent.kind == kind_)
            absent_.add(absent.pattern,
                        [](const ScpiCall&) { return std::optional<std::string>(); });
    }
    add_common_commands();
}

void SimInstrument::add_common_commands() {
    table_.add("*IDN?", [this](const ScpiCall&) { return identity_text(); });
    // The "1" is returned at once. The waiting lies in reply_after_, which hold_replies moves to
    // the end of the present work.
    table_.add("*OPC?", [this](const ScpiCall&) {
        hold_replies();
        return std::string("1");
    });
    // Remembers when the work queued so far ends; work added later does not move that time. The
    // completion bit is set lazily, when *ESR? is next read.
    add_command("*OPC",
                [this](const ScpiCall&) { opc_at_ = std::max(busy_until_, SimClock::now()); });
    add_command("*WAI", [this](const ScpiCall&) { hold_replies(); });
    add_command("*RST", [this](const ScpiCall&) { preset(); });
    add_command("*CLS", [this](const ScpiCall&) {
        errors_.clear();
        esr_ = 0;
        opc_at_.reset();
    });
    add_command("*TRG", [this](const ScpiCall&) { on_trigger(); });
    table_.add("*TST?", [](const ScpiCall&) { return std::string("0"); });
    // A completion that has come due is folded in before the value is copied, and the copy is
    // taken before the register is cleared, since reading it empties it.
    table_.add("*ESR?", [this](const ScpiCall&) {
        if (opc_at_ && SimClock::now() >= *opc_at_) {
            esr_ |= ESR_OPERATION_COMPLETE;
            opc_at_.reset();
        }
        const int value = esr_;
        esr_ = 0;
        return std::to_string(value);
    });
    table_.add("*STB?", [this](const ScpiCall&) { return std::to_string(status_byte()); });
    // The handlers keep pointers to ese_ and sre_, and others keep this, so the instrument must
    // stay at its address; the deleted copy operations see to that.
    for (auto [name, target] : {std::pair<const char*, int*>{"*ESE", &ese_}, {"*SRE", &sre_}}) {
        add_command(name, [this, target](const ScpiCall& call) {
            if (const auto v = register_value(call.arguments))
                *target = *v;
            else
                push_error(-224, "Illegal parameter value");
        });
        table_.add(std::string(name) + "?",
                   [target](const ScpiCall&) { return std::to_string(*target); });
    }
    // Takes the oldest error off the queue, or answers code 0 when it is empty. In number-only
    // mode an argument beginning with STR, in any case, still brings the text.
    table_.add("SYSTem:ERRor?", [this](const ScpiCall& call) {
        ScpiError e{0, "No error", ""};
        if (!errors_.empty()) {
            e = errors_.front();
            errors_.pop_front();
        }
        if (error_number_only_ && util::ascii_upper(call.arguments).rfind("STR", 0) != 0)
            return std::to_string(e.code);
        return e.text();
    });
}

int SimInstrument::status_byte() const {
    int stb = 0;
    if (!errors_.empty()) stb |= STB_ERROR_QUEUE;
    if (esr_ & ese_) stb |= STB_EVENT_STATUS;
    // The service request is worked out last because it depends on the bits above. An undefined
    // header with both masks at 32 gives 4 + 32 = 36, and 36 & 32 adds 64, making 100.
    if (stb & sre_) stb |= STB_SERVICE_REQUEST;
    return stb;
}

std::string SimInstrument::identity_text() const {
    if (identity_text_) return *identity_text_;
    return identity_.manufacturer + "," + identity_.model + "," + identity_.serial + "," +
           identity_.version;
}

// The event bit is set even when the queue is full. The 31st error then overwrites the 30th entry
// with -350, so the 29 oldest survive and the size stays at ERROR_QUEUE.
void SimInstrument::push_error(int code, std::string message) {
    esr_ |= esr_bit_of(code);
    if (errors_.size() >= ERROR_QUEUE) {
        errors_.back() = {-350, "Queue overflow", current_};
        return;
    }
    errors_.push_back({code, std::move(message), current_});
}

// Work is chained: with 2 s still to run, a 3 s job ends 5 s from now. On an idle instrument it
// starts now, not at the old end time.
void SimInstrument::occupy(SimClock::duration duration) {
    busy_until_ = std::max(busy_until_, SimClock::now()) + duration;
}

// Taking the later time means a hold is never shortened. Work begun afterwards is not covered
// until replies are held again.
void SimInstrument::hold_replies() {
    reply_after_ = std::max(reply_after_, busy_until_);
}

void SimInstrument::preset() {
    // Defaults come back first, so that on_reset sees them and can build on them.
    restore_defaults();
    on_reset();
}

// The preset runs before the clearing, so errors or busy time added by on_reset are wiped too. The
// leftover state must come last, or its stale error would be cleared with the rest.
void SimInstrument::reset_all() {
    preset();
    errors_.clear();
    history_.clear();
    commands_ = 0;
    esr_ = ese_ = sre_ = 0;
    opc_at_.reset();
    busy_until_ = reply_after_ = {};
    if (leftover_) set_leftover(true);
}

// Turning it off only drops the flag; the settings and the error stay until the next reset.
void SimInstrument::set_leftover(bool on) {
    leftover_ = on;
    if (!on) return;
    apply_leftover();
    // push_error records current_ as the cause, so it is swapped for the time of the call and then
    // put back.
    const std::string before = std::exchange(current_, "(a previous user)");
    push_error(-221, "Settings conflict");
    current_ = before;
}

void SimInstrument::restore_defaults() {
    settings_ = defaults_;
    header_on_ = default_header_;
}

std::optional<std::string> SimInstrument::execute(std::string_view message) {
    std::optional<std::string> reply;
    for (const std::string_view field : util::split(message, ';')) {
        const std::string_view command = util::trim(field);
        if (command.empty()) continue;
        if (auto part = execute_one(command)) {
            // Commands without a reply add nothing, not even a separator: "*ESE 32;*ESE?;*OPC?"
            // answers "32;1".
            reply = reply ? *reply + ";" + *part : *part;
        }
    }
    return reply;
}

std::optional<std::string> SimInstrument::execute_one(std::string_view command) {
    // Bounded: the older half goes when it is full.
    if (history_.size() >= HISTORY)
        history_.erase(history_.begin(), history_.begin() + HISTORY / 2);
    // Recorded before the lookup, so unknown commands are counted as well, and push_error can name
    // this command as the cause.
    history_.emplace_back(command);
    ++commands_;
    current_ = std::string(command);
    const std::size_t space = command.find_first_of(" \t");
    const std::string_view header = command.substr(0, space);
    const std::string arguments =
        space == std::string_view::npos ? "" : std::string(util::trim(command.substr(space)));
    // The absent table wins, so a command registered for the instrument is still refused when its
    // kind lacks it.
    auto found = absent_.find(header) ? std::nullopt : table_.find(header);
    if (!found) {
        push_error(-113, "Undefined header");
        return std::nullopt;
    }
    found->second.arguments = arguments;
    auto reply = (*found->first)(found->second);
    // Runs after queries too, but not after an undefined header, which has already returned.
    after_command();
    // Common commands and replies starting with '#' stay bare, since a block must begin with its
    // '#'.
    if (reply && header_on_ && !header.empty() && header.front() != '*' &&
        (reply->empty() || reply->front() != '#')) {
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

// Command and query share one key because '?' is dropped: ":CHANnel#:SCALe?" with suffix 2 becomes
// "CHANNEL2:SCALE". A suffix missing from the call counts as 1.
std::string SimInstrument::key_of(std::string_view pattern, const ScpiCall& call) {
    std::string key;
    std::size_t suffix = 0;
    bool optional = false;
    for (char c : pattern) {
        if (c == '[') optional = true;
        if (optional) {
            optional = c != ']';
            continue;
        }
        if (c == '?') continue;
        // Skips the leading colon, also when it follows a dropped optional node.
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
            // Each '#' of the pattern gets the same number here, so a pattern with two of them has
            // defaults for 1,1 to 4,4 only; other pairs read as empty until set.
            call.suffixes.assign(4, n);
            defaults_[key_of(base, call)] = initial;
        }
    }
    // Puts back the defaults of the settings registered earlier too, so register settings before
    // changing any value.
    settings_ = defaults_;
    table_.add(base, [this, base, type](const ScpiCall& call) -> std::optional<std::string> {
        // The number is only checked; its text is stored as sent, and the query gives back that
        // spelling.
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
            // Flags are stored in one form because stored_flag compares with "1"; "on" would
            // otherwise read as false.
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

std::string SimInstrument::stored(const std::string& key) const {
    const auto it = settings_.find(key);
    return it == settings_.end() ? std::string() : it->second;
}

// The fallback serves both a missing key and a text that is not a number.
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

util::Json SimInstrument::state() const {
    util::Json errors = util::Json::array();
    for (const auto& e : errors_)
        errors.push_back(e.text().append(" ").append(e.command));
    util::Json settings = util::Json::object();
    for (const auto& [key, value] : settings_)
        settings[key] = value;
    return {{"commands", commands_}, {"errors", errors},    {"header", header_on_},
            {"settings", settings},  {"stopped", stopped_}, {"held", held_}};
}

void SimInstrument::set_stopped(bool stopped) {
    // The count restarts only on the change from running to stopped. A repeated stop keeps it, and
    // after continuing it can still be read.
    if (stopped && !stopped_) held_ = 0;
    stopped_ = stopped;
}

}  // namespace kesta::sim
