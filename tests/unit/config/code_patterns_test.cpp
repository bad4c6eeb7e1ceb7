/*
 * Pins the table of capture pattern names, the measurements each name leads to and the functions
 * that take a name apart. The first test walks the whole table, so that each pattern leads to
 * known algorithms and each algorithm is reached from some pattern; the others check chosen names.
 * The functions get their input as arguments and the tests set up no shared state, so no order of
 * tests is needed.
 */
#include "config/code_patterns.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace cfg = kesta::config;

namespace {

// The sets count distinct names, so the numbers here have to move with the tables when a pattern
// or an algorithm is added.
TEST(CodePatterns, EnumerationsAreDistinctAndEveryPatternHasATestType) {
    EXPECT_EQ(
        std::set<std::string_view>(cfg::CODE_PATTERNS.begin(), cfg::CODE_PATTERNS.end()).size(),
        61u);
    EXPECT_EQ(std::set<std::string_view>(cfg::ALGORITHMS.begin(), cfg::ALGORITHMS.end()).size(),
              17u);
    std::set<std::string_view> computed;
    for (auto pattern : cfg::CODE_PATTERNS) {
        SCOPED_TRACE(std::string(pattern));
        auto algorithms = cfg::algorithms_for_pattern(pattern);
        ASSERT_FALSE(algorithms.empty());
        for (auto a : algorithms) {
            EXPECT_TRUE(cfg::is_algorithm(a));
            computed.insert(a);
        }
    }
    EXPECT_EQ(computed.size(), 17u);  // every measurement has a capture
    EXPECT_TRUE(cfg::is_code_pattern("PAIR_D_TM_3_SLAVE"));
    // A name outside the table gives an empty list below, even though its test type exists for
    // pair D.
    EXPECT_FALSE(cfg::is_code_pattern("PAIR_A_TM_3_SLAVE"));
    EXPECT_TRUE(cfg::algorithms_for_pattern("PAIR_A_TM_3_SLAVE").empty());
}

// The lists are compared in order, so the order of a pattern's algorithms is fixed too. TM_5 and
// TM_5_RL begin alike but share no algorithm, so matching on the prefix would not do.
TEST(CodePatterns, AlgorithmsOfTestTypes) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(cfg::algorithms_for_pattern("PAIR_A_TM_2_MASTER"),
              (V{"TX_TIMING_JITTER_MASTER", "TX_CLOCK_FREQ"}));
    EXPECT_EQ(cfg::algorithms_for_pattern("PAIR_B_TM_5"),
              (V{"TX_POWER_SPECTRAL_DENSITY", "POWER_LEVEL"}));
    EXPECT_EQ(cfg::algorithms_for_pattern("PAIR_C_TM_4_P3_NONLINEAR"),
              (V{"TWO_TONE_FREQ_P3_NONLINEAR"}));
    EXPECT_EQ(cfg::algorithms_for_pattern("PAIR_C_TM_5_RL"), (V{"MDI_RETURN_LOSS"}));
}

// The three parts are found independently: TM_4_P12 has no pair but still gives 12 and 4. PAIR_A
// with nothing after the letter gives no pair, and the _P of _POSITIVE is not taken for a number
// because no digit follows.
TEST(CodePatterns, NameParsing) {
    using O = std::optional<std::string>;
    struct Case {
        const char* name;
        O pair, dt, mode;
    };
    const Case cases[] = {
        {"PAIR_C_TM_4_P3", "C", "3", "4"},
        {"PAIR_A_TM_4_P5_NONLINEAR", "A", "5", "4"},
        {"PAIR_A_TM_6_POSITIVE", "A", std::nullopt, "6"},
        {"PAIR_A_TM_2_MASTER", "A", std::nullopt, "2"},
        {"PAIR_D_TM_4_P2", "D", "2", "4"},
        {"PAIR_B_TM_5_RL", "B", std::nullopt, "5"},
        {"PAIR_E_TM_2_MASTER", std::nullopt, std::nullopt, "2"},
        {"TM_4_P12", std::nullopt, "12", "4"},
        {"PAIR_A", std::nullopt, std::nullopt, std::nullopt},
        {"PAIR_AB_TM_5", std::nullopt, std::nullopt, "5"},
        // Only a name that starts with the pair is read as one.
        {"X_PAIR_C_TM_5", std::nullopt, std::nullopt, "5"},
        // The first "_P" is not followed by a digit; the next one is.
        {"PAIR_A_TM_4_PX_P7", "A", "7", "4"},
        {"", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cfg::extract_pair_from_pattern_name(c.name), c.pair);
        EXPECT_EQ(cfg::extract_dt_from_pattern_name(c.name), c.dt);
        EXPECT_EQ(cfg::extract_test_mode_from_pattern_name(c.name), c.mode);
    }
}

// More lenient than extract_pair_from_pattern_name: the PAIR_ prefix may be missing, and PAIR_C
// gives C as both pair and test type. PAIR_ with nothing after it is refused.
TEST(CodePatterns, ParsePattern) {
    struct Case {
        const char* name;
        const char* pair;
        const char* type;
    };
    const Case cases[] = {
        {"PAIR_A_TM_2_MASTER", "A", "TM_2_MASTER"},
        {"PAIR_D_TM_3_SLAVE", "D", "TM_3_SLAVE"},
        {"B_TM_5", "B", "TM_5"},
        {"PAIR_C", "C", "C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = cfg::parse_pattern(c.name);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->pair, c.pair);
        EXPECT_EQ(parsed->test_type, c.type);
    }
    EXPECT_FALSE(cfg::parse_pattern("PAIR_"));
}

// The letter has to be a known pair, so PAIR_E fails in spite of its _RL ending. Several checks
// join the name with a setting: the same TM_4 name belongs to the analyzer or not depending on the
// method passed in.
TEST(CodePatterns, Classification) {
    EXPECT_TRUE(cfg::is_return_loss_pattern("PAIR_D_TM_5_RL"));
    EXPECT_FALSE(cfg::is_return_loss_pattern("PAIR_E_TM_5_RL"));
    EXPECT_FALSE(cfg::is_return_loss_pattern("PAIR_A_TM_5"));

    EXPECT_TRUE(cfg::is_spectrum_analyzer_pattern("PAIR_A_TM_4_P1", "spectrum_analyzer"));
    EXPECT_TRUE(cfg::is_spectrum_analyzer_pattern("PAIR_A_TM_4_P1_NONLINEAR", "spectrum_analyzer"));
    EXPECT_FALSE(cfg::is_spectrum_analyzer_pattern("PAIR_A_TM_4_P1", "oscilloscope"));
    EXPECT_FALSE(cfg::is_spectrum_analyzer_pattern("PAIR_A_TM_5", "spectrum_analyzer"));

    EXPECT_TRUE(cfg::is_qx_disturber_pattern("PAIR_B_TM_4_P2_NONLINEAR", "QX"));
    EXPECT_FALSE(cfg::is_qx_disturber_pattern("PAIR_B_TM_4_P2_NONLINEAR", "other"));
    EXPECT_FALSE(cfg::is_qx_disturber_pattern("PAIR_B_TM_4_P2", "QX"));

    EXPECT_TRUE(cfg::is_differential_probe_slave("PAIR_D_TM_3_SLAVE", true));
    EXPECT_FALSE(cfg::is_differential_probe_slave("PAIR_D_TM_3_SLAVE", false));
    EXPECT_FALSE(cfg::is_differential_probe_slave("PAIR_A_TM_2_MASTER", true));

    EXPECT_TRUE(cfg::is_slave_step("PAIR_D_TM_3_SLAVE"));
    EXPECT_FALSE(cfg::is_slave_step("PAIR_D_TM_2_MASTER"));

    // The order counts: the positive pattern comes first, and both have to be of the same pair.
    EXPECT_TRUE(cfg::is_droop_pair("PAIR_A_TM_6_POSITIVE", "PAIR_A_TM_6_NEGATIVE"));
    EXPECT_FALSE(cfg::is_droop_pair("PAIR_A_TM_6_NEGATIVE", "PAIR_A_TM_6_POSITIVE"));
    EXPECT_FALSE(cfg::is_droop_pair("PAIR_A_TM_6_POSITIVE", "PAIR_A_TM_5"));
    EXPECT_FALSE(cfg::is_droop_pair("PAIR_A_TM_6_POSITIVE", "PAIR_B_TM_6_NEGATIVE"));
}

}  // namespace
