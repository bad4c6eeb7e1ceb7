#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/instrument_kind.hpp"

namespace kesta::config {

// The linearity_test_method that moves the two-tone captures to the spectrum analyzer.
inline constexpr std::string_view SPECTRUM_ANALYZER_METHOD = "spectrum_analyzer";

// A measurement computed from a test type's capture, and the `TestItem`
// name of the item tree leaf that reports it.
struct Measurement {
    std::string_view algorithm;
    std::string_view test_item;
};

// Where a test type is captured with one linearity method.
struct CaptureSetup {
    int group;  // the queue's test group 1..5, which orders it first
    InstrumentKind instrument;
};

// Everything the station knows of one test type, read by the item
// configuration, the queue, the analysis, the offline paths and the
// instrument needs alike.
struct TestType {
    std::string_view name;  // "TM_2_MASTER"
    CaptureSetup with_oscilloscope;
    CaptureSetup with_spectrum_analyzer;
    // Captured for two pairs at once on the oscilloscope's two channel sets.
    bool pairs_together;
    // A disturber signal is added; the station drives it for the "QX" generator.
    bool disturber;
    std::string_view pairs;        // the pair letters it exists for
    std::string_view offline_key;  // offline.json member holding its capture
    std::array<Measurement, 2> measurements;
    std::size_t measurement_count;

    const CaptureSetup& setup(std::string_view linearity_test_method) const {
        return linearity_test_method == SPECTRUM_ANALYZER_METHOD ? with_spectrum_analyzer
                                                                 : with_oscilloscope;
    }
    std::span<const Measurement> measured() const {
        return {measurements.data(), measurement_count};
    }
    bool has_pair(std::string_view pair) const {
        return pair.size() == 1 && pairs.find(pair) != std::string_view::npos;
    }
};

// In the order the queue runs the types of one group.
inline constexpr std::array<TestType, 16> TEST_TYPES = [] {
    using enum InstrumentKind;
    constexpr CaptureSetup tc1{1, Oscilloscope};
    constexpr CaptureSetup linear_sa{2, SpectrumAnalyzer};
    constexpr CaptureSetup nonlinear{3, Oscilloscope};
    constexpr CaptureSetup nonlinear_sa{3, SpectrumAnalyzer};
    constexpr CaptureSetup slave{4, Oscilloscope};
    constexpr CaptureSetup return_loss{5, NetworkAnalyzer};
    constexpr std::string_view all = "ABCD";
    // clang-format off
    return std::array<TestType, 16>{{
        {"TM_2_MASTER", tc1, tc1, true, false, all,
         "transmitter_timing_jitter_transmit_clock_frequency",
         {{{"TX_TIMING_JITTER_MASTER", "Transmitter Timing Jitter (Master)"},
           {"TX_CLOCK_FREQ", "Transmit Clock Frequency"}}}, 2},
        {"TM_6_POSITIVE", tc1, tc1, true, false, all, "max_output_droop_positive",
         {{{"MAXIMUM_OUTPUT_DROOP", "Maximum Output Droop Positive"}}}, 1},
        {"TM_6_NEGATIVE", tc1, tc1, true, false, all, "max_output_droop_negative",
         {{{"MAXIMUM_OUTPUT_DROOP", "Maximum Output Droop Negative"}}}, 1},
        {"TM_5", tc1, tc1, true, false, all, "power_tests_psd_power_level_test",
         {{{"TX_POWER_SPECTRAL_DENSITY", "Transmitter Power Spectral Density"},
           {"POWER_LEVEL", "Power Level"}}}, 2},
        {"TM_4_P1", tc1, linear_sa, true, false, all, "two_tone_frequency_pair_1",
         {{{"TWO_TONE_FREQ_P1", "Two Tone Frequency Pair 1"}}}, 1},
        {"TM_4_P2", tc1, linear_sa, true, false, all, "two_tone_frequency_pair_2",
         {{{"TWO_TONE_FREQ_P2", "Two Tone Frequency Pair 2"}}}, 1},
        {"TM_4_P3", tc1, linear_sa, true, false, all, "two_tone_frequency_pair_3",
         {{{"TWO_TONE_FREQ_P3", "Two Tone Frequency Pair 3"}}}, 1},
        {"TM_4_P4", tc1, linear_sa, true, false, all, "two_tone_frequency_pair_4",
         {{{"TWO_TONE_FREQ_P4", "Two Tone Frequency Pair 4"}}}, 1},
        {"TM_4_P5", tc1, linear_sa, true, false, all, "two_tone_frequency_pair_5",
         {{{"TWO_TONE_FREQ_P5", "Two Tone Frequency Pair 5"}}}, 1},
        {"TM_4_P1_NONLINEAR", nonlinear, nonlinear_sa, false, true, all,
         "two_tone_frequency_pair_1_nonlinear",
         {{{"TWO_TONE_FREQ_P1_NONLINEAR",
            "Two Tone Frequency Pair 1 Transmitter Nonlinear Distortion"}}}, 1},
        {"TM_4_P2_NONLINEAR", nonlinear, nonlinear_sa, false, true, all,
         "two_tone_frequency_pair_2_nonlinear",
         {{{"TWO_TONE_FREQ_P2_NONLINEAR",
            "Two Tone Frequency Pair 2 Transmitter Nonlinear Distortion"}}}, 1},
        {"TM_4_P3_NONLINEAR", nonlinear, nonlinear_sa, false, true, all,
         "two_tone_frequency_pair_3_nonlinear",
         {{{"TWO_TONE_FREQ_P3_NONLINEAR",
            "Two Tone Frequency Pair 3 Transmitter Nonlinear Distortion"}}}, 1},
        {"TM_4_P4_NONLINEAR", nonlinear, nonlinear_sa, false, true, all,
         "two_tone_frequency_pair_4_nonlinear",
         {{{"TWO_TONE_FREQ_P4_NONLINEAR",
            "Two Tone Frequency Pair 4 Transmitter Nonlinear Distortion"}}}, 1},
        {"TM_4_P5_NONLINEAR", nonlinear, nonlinear_sa, false, true, all,
         "two_tone_frequency_pair_5_nonlinear",
         {{{"TWO_TONE_FREQ_P5_NONLINEAR",
            "Two Tone Frequency Pair 5 Transmitter Nonlinear Distortion"}}}, 1},
        {"TM_3_SLAVE", slave, slave, false, false, "D", "transmitter_timing_jitter_slave",
         {{{"TX_TIMING_JITTER_SLAVE", "Transmitter Timing Jitter (Slave)"}}}, 1},
        {"TM_5_RL", return_loss, return_loss, false, false, all, "mdi_return_loss",
         {{{"MDI_RETURN_LOSS", "MDI Return Loss Test"}}}, 1},
    }};
    // clang-format on
}();

// The row of a test type name ("TM_5_RL"); null when unknown.
const TestType* find_test_type(std::string_view test_type);

// Position in TEST_TYPES; absent for an unknown name.
std::optional<std::size_t> test_type_order(std::string_view test_type);

// The offline key the item named `test_item` writes; absent for other names.
std::optional<std::string_view> offline_key_of_test_item(std::string_view test_item);

// The instruments a capture of `type` uses: the capturing one, then the
// generator when the station drives the disturber itself (`awg_type` "QX").
std::vector<InstrumentKind> instruments_of(const TestType& type,
                                           std::string_view linearity_test_method,
                                           std::string_view awg_type);

}  // namespace kesta::config
