#include "kesta-sim/sim_instrument.hpp"

#include <cctype>
#include <cmath>

#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::sim {

namespace {

std::string join_numbers(const std::vector<double>& values) {
    std::string out;
    for (double v : values) {
        if (!out.empty()) out += ',';
        out += util::full_precision(v);
    }
    return out;
}

ScpiHandler constant(std::string value) {
    return [value = std::move(value)](const ScpiCall&) { return value; };
}

}  // namespace

SimInstrument::SimInstrument(std::string kind, Identity identity)
    : kind_(std::move(kind)), identity_(std::move(identity)) {
    table_.add("*IDN?", [this](const ScpiCall&) { return identity_text(); });
    table_.add("*OPC?", constant("1"));
    table_.add("*RST", [this](const ScpiCall&) {
        settings_.clear();
        return std::nullopt;
    });
    table_.add("*CLS", [](const ScpiCall&) { return std::nullopt; });
    table_.add("SYSTem:ERRor?", constant("0,\"No error\""));
}

std::string SimInstrument::identity_text() const {
    if (identity_text_) return *identity_text_;
    return identity_.manufacturer + "," + identity_.model + "," + identity_.serial + "," +
           identity_.version;
}

std::optional<std::string> SimInstrument::execute(std::string_view message) {
    std::optional<std::string> reply;
    std::size_t start = 0;
    while (start <= message.size()) {
        const std::size_t semi = message.find(';', start);
        const std::string_view command = util::trim(message.substr(start, semi - start));
        if (!command.empty()) {
            if (auto part = execute_one(command)) {
                reply = reply ? *reply + ";" + *part : *part;
            }
        }
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return reply;
}

std::optional<std::string> SimInstrument::execute_one(std::string_view command) {
    history_.emplace_back(command);
    const std::size_t space = command.find_first_of(" \t");
    const std::string_view header = command.substr(0, space);
    const std::string arguments =
        space == std::string_view::npos ? "" : std::string(util::trim(command.substr(space)));
    if (auto found = table_.find(header)) {
        found->second.arguments = arguments;
        return (*found->first)(found->second);
    }
    // Anything else is a setting: stored when written, answered when asked.
    std::string key = canonical_header(header);
    if (!key.empty() && key.back() == '?') {
        key.pop_back();
        const auto it = settings_.find(key);
        if (it != settings_.end()) return it->second;
        return std::nullopt;  // an unknown query gets no answer, as on a real instrument
    }
    settings_[key] = arguments;
    return std::nullopt;
}

std::optional<std::string> SimInstrument::setting(const std::string& header) const {
    const auto it = settings_.find(canonical_header(header));
    if (it == settings_.end()) return std::nullopt;
    return it->second;
}

SimScope::SimScope(Identity identity) : SimInstrument("scope", std::move(identity)) {
    codes_.resize(1000);
    for (std::size_t i = 0; i < codes_.size(); ++i) {
        codes_[i] = static_cast<std::uint16_t>(32768 + 8000 * std::sin(2 * M_PI * i / 100.0));
    }
    table_.add("WAVeform:DATA?", [this](const ScpiCall&) {
        std::string data;
        data.reserve(codes_.size() * 2);
        for (std::uint16_t c : codes_) {
            data += static_cast<char>(c & 0xFF);
            data += static_cast<char>(c >> 8);
        }
        const std::string length = std::to_string(data.size());
        std::string block = "#";
        block += std::to_string(length.size());
        block += length;
        block += data;
        return block;
    });
    table_.add("WAVeform:YINCrement?", constant("1.0e-05"));
    table_.add("WAVeform:YORigin?", constant("0"));
    table_.add("WAVeform:YREFerence?", constant("32768"));
    table_.add("ACQuire:SRATe?", constant("8.0E+10"));
    for (const char* name : {"SCALe", "OFFSet"}) {
        const std::string header = std::string("CHANnel#:") + name;
        const std::string key = std::string(":") + name;
        const std::string initial = std::string(name) == "SCALe" ? "0.1" : "0.0";
        table_.add(header, [this, key](const ScpiCall& call) {
            settings_["CHAN" + std::to_string(call.suffixes[0]) + key] = call.arguments;
            return std::nullopt;
        });
        table_.add(header + "?", [this, key, initial](const ScpiCall& call) {
            const auto it = settings_.find("CHAN" + std::to_string(call.suffixes[0]) + key);
            return it == settings_.end() ? initial : it->second;
        });
    }
    table_.add("RUN", [](const ScpiCall&) { return std::nullopt; });
    table_.add("SINGle", [](const ScpiCall&) { return std::nullopt; });
}

SimVna::SimVna(Identity identity) : SimInstrument("vna", std::move(identity)) {
    table_.add("SENSe#:AVERage:COUNt?", constant("16"));
    table_.add("SENSe#:AVERage:CURRent:COUNt?", constant("16"));
    table_.add("SENSe#:FREQuency:DATA?", [](const ScpiCall&) {
        std::vector<double> f;
        for (int i = 1; i <= 11; ++i)
            f.push_back(i * 1e7);
        return join_numbers(f);
    });
    table_.add("CALCulate#:DATA:SDATa?", [](const ScpiCall&) {
        std::vector<double> s;
        for (int i = 1; i <= 11; ++i) {
            s.push_back(0.05);
            s.push_back(-0.01 * i);
        }
        return join_numbers(s);
    });
}

SimRsa::SimRsa(Identity identity) : SimInstrument("rsa", std::move(identity)) {
    table_.add("AVERage:COUNt:CURRent?", constant("50"));
    table_.add("AVERage:COUNt?", constant("50"));
    table_.add("FETCh:SANalyzer#?", [](const ScpiCall&) {
        std::vector<double> trace;
        for (int i = 0; i < 101; ++i) {
            trace.push_back(i * 4.0);  // MHz, as the analyzer sends it
            trace.push_back(-80.0 + (i == 25 ? 60.0 : 0.0));
        }
        return join_numbers(trace);
    });
}

SimAwg::SimAwg(Identity identity) : SimInstrument("awg", std::move(identity)) {
    table_.add("SOURce#:VOLTage", [this](const ScpiCall& call) {
        settings_["SOUR" + std::to_string(call.suffixes[0]) + ":VOLT"] = call.arguments;
        return std::nullopt;
    });
    table_.add("SOURce#:VOLTage?", [this](const ScpiCall& call) {
        const auto it = settings_.find("SOUR" + std::to_string(call.suffixes[0]) + ":VOLT");
        return it == settings_.end() ? std::string("0.3") : it->second;
    });
}

}  // namespace kesta::sim
