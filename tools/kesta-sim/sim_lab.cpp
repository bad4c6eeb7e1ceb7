/*
 * Drives the whole simulated lab, four instruments on one shared bench, along two paths. Control
 * lines are split into a verb and an argument, checked, applied to the bench or an instrument, and
 * answered with OK, ERR and a reason, or the state as JSON. The other path, follow, takes the
 * station's run data and configuration and sets rate, wiring and patterns to match, acting only
 * when they differ from what it last applied. Both paths write to the same bench, so the later
 * change wins.
 */
#include "kesta-sim/sim_lab.hpp"

#include "config/config_values.hpp"
#include "config/run_settings.hpp"
#include "util/text.hpp"

namespace kesta::sim {

namespace {

// The comma-separated fields of a control argument, trimmed.
std::vector<std::string> fields(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string_view field : util::split(text, ','))
        out.emplace_back(util::trim(field));
    return out;
}

// The protocol of a RATE line in its own spelling, when it is one the
// station knows for that rate.
std::optional<std::string_view> known_protocol(std::string_view protocol, const DutRate& rate) {
    // Any rate other than 10 or 5 is taken as 2.5Gbps. The protocol is compared without regard to
    // case, but the table's own spelling is returned.
    const std::string data_rate = rate.gbps == 10.0  ? "10Gbps"
                                  : rate.gbps == 5.0 ? "5Gbps"
                                                     : "2.5Gbps";
    for (const auto& c : config::KNOWN_COMBINATIONS)
        if (util::ascii_upper(c.protocol) == util::ascii_upper(protocol) &&
            c.data_rate == data_rate)
            return c.protocol;
    return std::nullopt;
}

// A missing key, a value that is not a string and a parent that is not an object all give an empty
// text.
std::string text_of(const util::Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
    return object[key].get<std::string>();
}

}  // namespace

// Takes "2", "ch2" or " CH2 " as 2. "5", "12" and a bare "CH" give nothing, because exactly one
// digit from 1 to 4 must remain.
std::optional<int> parse_channel(std::string_view text) {
    std::string t = util::ascii_upper(util::trim(text));
    if (t.rfind("CH", 0) == 0) t = t.substr(2);
    if (t.size() != 1 || t[0] < '1' || t[0] > '4') return std::nullopt;
    return t[0] - '0';
}

// The identities must hold all four kinds: at() throws std::out_of_range for a missing one.
SimLab::SimLab(const std::map<std::string, Identity>& identities, std::uint64_t seed)
    : bench_(std::make_shared<Bench>(seed)),
      scope_(std::make_shared<SimScope>(identities.at("scope"), bench_)),
      vna_(std::make_shared<SimVna>(identities.at("vna"), bench_)),
      rsa_(std::make_shared<SimRsa>(identities.at("rsa"), bench_)),
      awg_(std::make_shared<SimAwg>(identities.at("awg"), bench_)) {}

// Matches lower-case names only, so control lowers its argument first. An unknown kind gives a
// null pointer, which the caller must test.
std::shared_ptr<SimInstrument> SimLab::instrument(const std::string& kind) const {
    if (kind == "scope") return scope_;
    if (kind == "vna") return vna_;
    if (kind == "rsa") return rsa_;
    if (kind == "awg") return awg_;
    return nullptr;
}

std::string SimLab::control(std::string_view line) {
    line = util::trim(line);
    const std::size_t space = line.find(' ');
    const std::string verb = util::ascii_upper(line.substr(0, space));
    const std::string_view argument =
        space == std::string_view::npos ? std::string_view() : util::trim(line.substr(space));
    if (verb.empty()) return "ERR empty command";
    if ((verb == "STATE?" || verb == "RESET") && !argument.empty())
        return "ERR " + verb + " takes no argument";
    if (verb == "STATE?") return state().dump();
    if (verb == "RESET") {
        bench_->reset();
        for (const char* kind : {"scope", "vna", "rsa", "awg"}) {
            instrument(kind)->reset_all();
            // reset_all leaves the stopped flag alone, so a hung instrument has to be released
            // separately.
            instrument(kind)->set_stopped(false);
        }
        // Forgetting the key makes the next follow apply its settings even if they are the same as
        // before the reset.
        followed_.clear();
        return "OK";
    }
    if (verb == "MODE") {
        const auto patterns = fields(argument);
        // The first six characters name the pair, as "PAIR_D" in "PAIR_D_TM_3_SLAVE", so two
        // patterns of the same pair are refused before the bench sees them.
        if (patterns.size() == 2 && patterns[0].substr(0, 6) == patterns[1].substr(0, 6))
            return "ERR MODE needs two different pairs";
        if (!bench_->set_patterns(patterns))
            return "ERR MODE needs one or two code patterns of one test type";
        return "OK";
    }
    if (verb == "STOP" || verb == "CONTINUE") {
        const auto target = instrument(util::ascii_lower(argument));
        if (!target) return "ERR " + verb + " needs scope, vna, rsa or awg";
        target->set_stopped(verb == "STOP");
        return "OK";
    }
    if (verb == "GENERATOR") {
        if (util::ascii_upper(argument) == "OFF") {
            awg_->set_by_hand(std::nullopt);
            return "OK";
        }
        const auto vpp = parse_number(argument);
        // Written as !(x > 0) so that a NaN is refused along with zero and negative values;
        // exactly 10 is allowed.
        if (!vpp || !(*vpp > 0) || *vpp > 10)
            return "ERR GENERATOR needs an amplitude in volts peak to peak (0 to 10) or OFF";
        awg_->set_by_hand(*vpp);
        return "OK";
    }
    if (verb == "FIXTURE") return set_fixture(argument);
    if (verb == "IMPAIR") return impair(argument);
    if (verb == "RATE") {
        const auto parts = fields(argument);
        const auto rate = parse_rate(parts[0], parts.size() > 1 ? parts[1] : "");
        if (!rate || parts.size() > 2) return "ERR RATE needs 10Gbps, 5Gbps or 2.5Gbps";
        // The protocol is optional, but one that is given must be known for this rate. The checks
        // come before the bench is written, so a refused line leaves the old rate.
        if (parts.size() == 2 && !known_protocol(parts[1], *rate))
            return "ERR RATE " + parts[0] +
                   " takes IEEE (10Gbps), MGBase-T or NBase-T (5Gbps, "
                   "2.5Gbps), not " +
                   parts[1];
        bench_->rate = *rate;
        bench_->touch();
        return "OK";
    }
    return "ERR unknown command " + verb;
}

// "A=1,3" connects pair A to two channels, while "D=2" puts a single probe on pair D. Each channel
// is parsed before the fixture is touched, so a bad line leaves the wiring as it was.
std::string SimLab::set_fixture(std::string_view argument) {
    const std::size_t eq = argument.find('=');
    const std::string pair = util::ascii_upper(util::trim(argument.substr(0, eq)));
    // The missing '=' has to be caught before the channels are cut out: npos + 1 wraps to 0 and
    // would take the whole argument as the channel list.
    if (eq == std::string_view::npos || pair.size() != 1 || pair[0] < 'A' || pair[0] > 'D')
        return "ERR FIXTURE needs <pair>=<dp channel>,<dn channel>";
    const auto channels = fields(argument.substr(eq + 1));
    std::vector<int> numbers;
    for (const auto& c : channels) {
        const auto n = parse_channel(c);
        if (!n) return "ERR bad channel " + c;
        numbers.push_back(*n);
    }
    if (numbers.size() == 1) {
        bench_->fixture.connect_probe(pair[0], numbers[0]);
    } else if (numbers.size() == 2 && numbers[0] != numbers[1]) {
        bench_->fixture.connect(pair[0], numbers[0], numbers[1]);
    } else {
        return "ERR FIXTURE needs two different channels or one probe channel";
    }
    bench_->touch();
    return "OK";
}

std::string SimLab::impair(std::string_view argument) {
    const std::size_t colon = argument.find(':');
    const std::size_t eq = argument.find('=');
    // The colon must come before the '=', otherwise the length of the name computed below would
    // wrap around.
    if (colon == std::string_view::npos || eq == std::string_view::npos || eq < colon)
        return "ERR IMPAIR needs <pair>:<name>=<value>";
    const std::string pair = util::ascii_upper(util::trim(argument.substr(0, colon)));
    const std::string name(util::trim(argument.substr(colon + 1, eq - colon - 1)));
    const auto value = parse_number(argument.substr(eq + 1));
    if (!value) return "ERR not a number: " + std::string(util::trim(argument.substr(eq + 1)));
    if (const auto why = Impairments::out_of_range(name, *value)) return "ERR " + name + " " + *why;
    // ALL becomes '*', the bench's mark for all pairs. Any other text that is not one character
    // becomes '?', which lies outside A to D and is refused on the next line.
    const char p = pair == "ALL" ? '*' : (pair.size() == 1 ? pair[0] : '?');
    if (p != '*' && (p < 'A' || p > 'D')) return "ERR unknown pair " + pair;
    if (!bench_->impair(p, name, *value)) return "ERR unknown impairment " + name;
    return "OK";
}

util::Json SimLab::state() const {
    util::Json dut = bench_->to_json();
    util::Json instruments = {{"scope", scope_->state()},
                              {"vna", vna_->state()},
                              {"rsa", rsa_->state()},
                              {"awg", awg_->state()}};
    return {{"dut", dut}, {"fixture", bench_->fixture.to_json()}, {"instruments", instruments}};
}

void SimLab::follow(const util::Json& run_data, const util::Json& config_answer) {
    // /get_config answers the configuration itself or wraps it.
    const util::Json& config =
        config_answer.contains("config") && config_answer["config"].is_object()
            ? config_answer["config"]
            : config_answer;
    std::vector<std::string> patterns;
    const util::Json* step = nullptr;
    if (run_data.contains("current_step")) step = &run_data["current_step"];
    // The step inside "ui" replaces a top-level one when both are there.
    if (run_data.contains("ui") && run_data["ui"].contains("current_step"))
        step = &run_data["ui"]["current_step"];
    // The single current_pattern is a fallback for a step without a pattern array. An array that
    // is present but empty leaves the list empty, and the bench then keeps its patterns.
    if (step && step->is_object() && step->contains("code_patterns") &&
        (*step)["code_patterns"].is_array()) {
        for (const auto& p : (*step)["code_patterns"])
            if (p.is_string()) patterns.push_back(p.get<std::string>());
    } else if (run_data.contains("ui")) {
        const std::string current = text_of(run_data["ui"], "current_pattern");
        if (!current.empty()) patterns.push_back(current);
    }
    // The lab is wired as the station's settings say, read as the station reads them.
    const config::RunSettings settings = config::run_settings_of(config);
    const auto& sets = settings.channel_sets;
    const bool probe = settings.slave_probe_differential;
    // Joins everything that is applied below, for example
    // "10Gbps|IEEE|CH1CH3CH2CH4CH1S|PAIR_D_TM_3_SLAVE". A new setting used below must be added
    // here too, or a change to it alone would go unnoticed.
    std::string key = settings.data_rate + "|" + settings.protocol + "|" + sets[0].d_plus +
                      sets[0].d_minus + sets[1].d_plus + sets[1].d_minus + settings.diff_channel +
                      (probe ? "P" : "S");
    for (const auto& p : patterns)
        key += "|" + p;
    // Leaving early on unchanged data lets changes made through control, such as another MODE or
    // FIXTURE, last until the station's own data changes.
    if (key == followed_) return;
    followed_ = key;

    // A rate that cannot be parsed leaves the bench at its present one.
    if (const auto rate = parse_rate(settings.data_rate, settings.protocol)) bench_->rate = *rate;
    const auto set = [&](int n, const config::ChannelSet& channels, int dp_default,
                         int dn_default) {
        // A channel that cannot be parsed falls back to the usual wiring: 1 and 3 for the first
        // set, 2 and 4 for the second.
        bench_->fixture.set_channel_set(n, parse_channel(channels.d_plus).value_or(dp_default),
                                        parse_channel(channels.d_minus).value_or(dn_default));
    };
    set(1, sets[0], 1, 3);
    set(2, sets[1], 2, 4);
    // The order of the conditions matters: set_patterns must run whenever there are patterns, not
    // only with a probe. The probe is connected after the channel sets so that it replaces their
    // wiring for pair D.
    if (!patterns.empty() && bench_->set_patterns(patterns) && probe &&
        patterns[0] == "PAIR_D_TM_3_SLAVE") {
        bench_->fixture.connect_probe('D', parse_channel(settings.diff_channel).value_or(1));
    }
    bench_->touch();
}

}  // namespace kesta::sim
