#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kesta::config {

// The four instruments of a bench. The names are the ones logs, messages and
// the page already use for them.
enum class InstrumentKind { Oscilloscope, NetworkAnalyzer, SpectrumAnalyzer, Generator };

inline constexpr std::array<InstrumentKind, 4> INSTRUMENT_KINDS{
    InstrumentKind::Oscilloscope, InstrumentKind::NetworkAnalyzer, InstrumentKind::SpectrumAnalyzer,
    InstrumentKind::Generator};

// "Oscilloscope", "VNA", "RSA", "AWG".
constexpr std::string_view instrument_name(InstrumentKind kind) {
    switch (kind) {
        case InstrumentKind::Oscilloscope:
            return "Oscilloscope";
        case InstrumentKind::NetworkAnalyzer:
            return "VNA";
        case InstrumentKind::SpectrumAnalyzer:
            return "RSA";
        case InstrumentKind::Generator:
            return "AWG";
    }
    return "";
}

constexpr std::optional<InstrumentKind> instrument_kind_named(std::string_view name) {
    for (InstrumentKind kind : INSTRUMENT_KINDS) {
        if (instrument_name(kind) == name) return kind;
    }
    return std::nullopt;
}

}  // namespace kesta::config
