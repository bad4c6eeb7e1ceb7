/*
 * Checks the path from a recorded capture to a verdict: protocol and data rate pick an Ethernet
 * type, a pattern name picks a file key in the pair's offline record, and an algorithm name picks
 * the analysis that reads the file. The first tests call the free functions on literal input. The
 * later ones build a temporary project with synthetic captures, save an offline record that names
 * them, and run an AlgorithmProcessor over a list of pattern items. The record has to be saved
 * before the analysis, because the processor finds its files through the store. Results keep the
 * order in which patterns first appear, so several tests address them by index.
 */
#include "analysis/algorithm_processor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "analysis/eth_type.hpp"
#include "config/config_store.hpp"
#include "config/test_types.hpp"
#include "formats/kesta_bin.hpp"
#include "formats/trace_csv.hpp"
#include "tests/unit/analysis/synthetic_clock.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace fs = std::filesystem;
using namespace kesta::analysis;
using kesta::util::Json;

// Type and scale depend on protocol and rate together, without regard to case: "nbase-t" with
// "2.5GBPS" gives type 5 like the usual spelling. A pair outside the table, such as IEEE with
// 2.5Gbps or an empty protocol, falls back to type 1 with scale 1.0 instead of failing.
TEST(EthType, TableCaseAndFallback) {
    struct Case {
        const char *protocol, *rate;
        int type;
        double scale;
        const char* name;
    };
    for (const Case c :
         {Case{"IEEE", "10Gbps", 1, 1.0, "10GBase-T"},
          Case{"MGBase-T", "5Gbps", 2, 0.5, "5G MGBase-T"},
          Case{"MGBase-T", "2.5Gbps", 3, 0.25, "2.5G MGBase-T"},
          Case{"NBase-T", "5Gbps", 4, 0.5, "5G NBase-T"},
          Case{"NBase-T", "2.5Gbps", 5, 0.25, "2.5G NBase-T"},
          Case{"nbase-t", "2.5GBPS", 5, 0.25, "2.5G NBase-T"},
          Case{"IEEE", "2.5Gbps", 1, 1.0, "10GBase-T"}, Case{"IEEE", "", 1, 1.0, "10GBase-T"},
          Case{"", "5Gbps", 1, 1.0, "10GBase-T"}}) {
        SCOPED_TRACE(std::string(c.protocol) + " " + c.rate);
        const int t = eth_type_from(c.protocol, c.rate);
        EXPECT_EQ(t, c.type);
        // Exact comparison works here because 1.0, 0.5 and 0.25 are all exact in binary.
        EXPECT_EQ(rate_scale_for(t), c.scale);
        EXPECT_EQ(eth_type_name(t), c.name);
    }
    // Type 0 is outside the 1 to 5 of the table and still has to give a usable scale.
    EXPECT_EQ(rate_scale_for(0), 1.0);
    EXPECT_EQ(_get_power_level_limits(1), std::make_pair(3.2, 5.2));
    // The four slower types share one window, 2.2 lower at both ends than that of type 1. The
    // pairs are compared with ==, so the limits must be these very doubles and not merely close to
    // them.
    for (int t : {2, 3, 4, 5})
        EXPECT_EQ(_get_power_level_limits(t), std::make_pair(1.0, 3.0));
}

TEST(Dispatch, FilePathsOfPatterns) {
    // Every key holds its own name, so the path found names the key used.
    Json all = Json::object();
    // With the keys of all test types present, a nullopt below means that the pattern maps to no
    // key, not that the record lacks an entry.
    for (const auto& type : kesta::config::TEST_TYPES)
        all[std::string(type.offline_key)] = std::string(type.offline_key);
    struct Case {
        const char* pattern;
        std::optional<std::string> diff;
    };
    // The pattern has to match from its first character, so "X_PAIR_C_TM_5" finds nothing although
    // it contains a valid name. The pair letter E, tone pair 6 and a bare "PAIR_A" are likewise no
    // patterns.
    const Case cases[] = {
        {"PAIR_D_TM_3_SLAVE", "transmitter_timing_jitter_slave"},
        {"PAIR_A_TM_3_SLAVE", std::nullopt},  // the slave test is pair D only
        {"PAIR_B_TM_4_P5_NONLINEAR", "two_tone_frequency_pair_5_nonlinear"},
        {"PAIR_A_TM_4_P6", std::nullopt},
        {"PAIR_E_TM_5", std::nullopt},
        {"X_PAIR_C_TM_5", std::nullopt},
        {"PAIR_A", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(_get_file_paths_for_pattern(c.pattern, all).diff, c.diff);
    }

    // The record of a single pair, with one usable path, one value of the wrong type and one key
    // that belongs to no pattern tried here.
    const Json pair = {{"power_tests_psd_power_level_test", "/w/a.bin"},
                       {"mdi_return_loss", 17},
                       {"other", "kept"}};
    EXPECT_EQ(_get_file_paths_for_pattern("PAIR_A_TM_5", pair).diff, "/w/a.bin");
    EXPECT_FALSE(_get_file_paths_for_pattern("PAIR_A_TM_5_RL", pair).diff);  // not a path text
    // A valid pattern whose key is absent from the record gives no path and does not throw.
    EXPECT_FALSE(_get_file_paths_for_pattern("PAIR_A_TM_2_MASTER", pair).diff);
    // The record fills only diff for this pattern; dp stays unset even though a path was found.
    EXPECT_FALSE(_get_file_paths_for_pattern("PAIR_A_TM_5", pair).dp);
    EXPECT_FALSE(_get_file_paths_for_pattern("NOT_A_PATTERN", pair).diff);
}

// Items for the same pattern are merged at the position of the first one, and an algorithm already
// listed is not added again. PAIR_B_TM_5 starts with POWER_LEVEL; its second item adds
// TX_POWER_SPECTRAL_DENSITY and repeats POWER_LEVEL, so the result is those two in that order.
TEST(Dispatch, PatternAlgorithmMapKeepsFirstOccurrences) {
    // "Algorithms" may be one string or an array. Items with an empty or missing pattern, with
    // empty or missing algorithms, or that are no objects at all are skipped without an error.
    const Json items = Json::parse(R"([
        {"CodePattern": "PAIR_B_TM_5", "Algorithms": "POWER_LEVEL"},
        {"CodePattern": "PAIR_A_TM_2_MASTER", "Algorithms": ["TX_CLOCK_FREQ", "TX_TIMING_JITTER_MASTER"]},
        {"CodePattern": "PAIR_B_TM_5", "Algorithms": ["TX_POWER_SPECTRAL_DENSITY", "POWER_LEVEL"]},
        {"CodePattern": "PAIR_A_TM_2_MASTER", "Algorithms": "TX_CLOCK_FREQ"},
        {"CodePattern": "", "Algorithms": "TX_CLOCK_FREQ"},
        {"CodePattern": "PAIR_C_TM_5", "Algorithms": ""},
        {"CodePattern": "PAIR_C_TM_5"},
        {"CodePattern": "PAIR_D_TM_5", "Algorithms": 5},
        {"Algorithms": "POWER_LEVEL"},
        "not an item"
    ])");
    const auto map = _build_pattern_algorithm_map(items);
    // Ten items leave three patterns. PAIR_C_TM_5 gets no entry, since one of its items has an
    // empty algorithm and the other has none.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].first, "PAIR_B_TM_5");
    EXPECT_EQ(map[0].second,
              (std::vector<std::string>{"POWER_LEVEL", "TX_POWER_SPECTRAL_DENSITY"}));
    EXPECT_EQ(map[1].first, "PAIR_A_TM_2_MASTER");
    EXPECT_EQ(map[1].second,
              (std::vector<std::string>{"TX_CLOCK_FREQ", "TX_TIMING_JITTER_MASTER"}));
    // an algorithm of another type adds the pattern but nothing to run
    EXPECT_EQ(map[2].first, "PAIR_D_TM_5");
    EXPECT_TRUE(map[2].second.empty());
    // An object in place of the array counts as having no items.
    EXPECT_TRUE(_build_pattern_algorithm_map(Json::object()).empty());
}

// An unknown name is reported inside the result, as a single indicator that carries the name asked
// for. The status stays unset, so a caller can tell this from a measured FAIL.
TEST(Dispatch, UnknownAlgorithmGivesTheErrorIndicator) {
    const auto r = _process_algorithm("NO_SUCH_TEST", {}, 'A', {});
    ASSERT_EQ(r.indicators.size(), 1u);
    EXPECT_EQ(r.indicators[0].name, "错误");
    EXPECT_EQ(r.indicators[0].value, "未找到算法 NO_SUCH_TEST 的处理函数");
    EXPECT_EQ(r.indicators[0].unit, "");
    EXPECT_FALSE(r.status);
    EXPECT_TRUE(r.result_images.empty());
}

namespace {

// A throwaway project on disk with the store that reads it. Tests put captures in waveform and
// then name them in the offline record.
struct Project {
    // dir must stay the first member: store and waveform are initialised from its path, and
    // members are destroyed in reverse order, so the directory outlives the store.
    TempDir dir;
    kesta::config::ConfigStore store{dir.path()};
    fs::path waveform = dir.path() / "project" / "waveform";

    Project() {
        fs::create_directories(dir.path() / "project" / "config");
        fs::create_directories(waveform);
    }
    // Writes a clock capture around 200 MHz (5 ns period) and returns its path. A positive ppm
    // shortens the period and so raises the frequency: 20 ppm gives 200.004 MHz.
    fs::path clock_file(const std::string& name, double ppm, std::size_t n = 200'000) {
        SyntheticClock c;
        c.period = 5e-9 / (1 + ppm * 1e-6);
        const fs::path p = waveform / name;
        // The last argument is the time between samples, the inverse of the sampling rate, so the
        // reader recovers the same time axis.
        EXPECT_TRUE(kesta::formats::save_voltage_data_to_bin(c.samples(n), p, 1 / c.fs));
        return p;
    }
    void config(const Json& j) {
        kesta::util::write_json_file(dir.path() / "project/config/config.json", j);
        // The file is written behind the store's back, so the cache is dropped; otherwise an
        // earlier configuration could still be served.
        store.clear_all_cache();
    }
};

// Linear search, as the map is a sequence of pairs in result order. The pointer refers into the
// map passed in and is valid only while that map lives unchanged; null means the algorithm has no
// result.
const AlgorithmResult* find(const AlgorithmMap& map, const std::string& name) {
    for (const auto& [n, r] : map)
        if (n == name) return &r;
    return nullptr;
}

}  // namespace

// One processor is used throughout while the configuration changes under it, so the type must be
// looked up at each call and not kept from construction.
TEST(Dispatch, EthTypeFromConfiguration) {
    Project p;
    AlgorithmProcessor proc(p.store);
    EXPECT_EQ(proc._get_eth_type_from_config(), 1);  // no configuration file
    p.config({{"protocol", "nbase-t"}, {"data_rate", "2.5GBPS"}});
    EXPECT_EQ(proc._get_eth_type_from_config(), 5);
    const auto ctx = proc.analysis_context("en");
    EXPECT_EQ(ctx.rate_scale, 0.25);
    // This configuration names no linearity method, which selects the oscilloscope.
    EXPECT_EQ(ctx.linearity_method, "oscilloscope");
    EXPECT_EQ(ctx.language, "en");
    EXPECT_EQ(ctx.image_dir, p.dir.path() / "project/report/data");
    p.config({{"protocol", "IEEE"},
              {"data_rate", "2.5Gbps"},
              {"linearity_test_method", "spectrum_analyzer"}});
    EXPECT_EQ(proc._get_eth_type_from_config(), 1);
    EXPECT_EQ(proc.analysis_context().linearity_method, "spectrum_analyzer");
    // A protocol that is a number, with no rate beside it, ends in the type 1 fallback and must
    // not throw.
    p.config({{"protocol", 3}});
    EXPECT_EQ(proc._get_eth_type_from_config(), 1);
}

// Runs the full analysis over items that cover a good capture, a two-file droop, a pair without a
// record, a pattern without a file key and an unknown algorithm. One bad item must not stop the
// others.
TEST(Dispatch, AnalysisResultsMapOverTheProject) {
    Project p;
    const auto master = p.clock_file("PAIR_B_TM_2_MASTER_diff.bin", 20.0);
    const auto droop_a10 = p.waveform / "PAIR_B_TM_6_POSITIVE_A10ns.txt";
    const auto droop_a90 = p.waveform / "PAIR_B_TM_6_POSITIVE_A90ns.txt";
    // The level falls from 0.5 to 0.46, a drop of 8 percent, which the droop test below has to
    // pass.
    kesta::util::write_text_file_atomic(droop_a10, "0.5");
    kesta::util::write_text_file_atomic(droop_a90, "0.46");
    // Pair C is left out on purpose, while A and D are present but empty: a missing pair and a
    // missing file are answered differently.
    Json offline = {{"A", Json::object()}, {"B", Json::object()}, {"D", Json::object()}};
    offline["B"]["transmitter_timing_jitter_transmit_clock_frequency"] = master.string();
    // A droop entry joins three paths with semicolons: the two value files, then the picture. The
    // picture is never created here, and the droop must still be judged.
    offline["B"]["max_output_droop_positive"] =
        droop_a10.string() + ";" + droop_a90.string() + ";" + (p.dir.path() / "shot.png").string();
    p.store.save_offline_data(offline);

    const Json items = Json::parse(R"([
        {"CodePattern": "PAIR_C_TM_2_MASTER", "Algorithms": "TX_CLOCK_FREQ"},
        {"CodePattern": "PAIR_B_TM_2_MASTER", "Algorithms": "TX_TIMING_JITTER_MASTER"},
        {"CodePattern": "PAIR_B_TM_2_MASTER", "Algorithms": ["TX_CLOCK_FREQ", "TX_TIMING_JITTER_MASTER"]},
        {"CodePattern": "PAIR_B_TM_6_POSITIVE", "Algorithms": "MAXIMUM_OUTPUT_DROOP"},
        {"CodePattern": "PAIR_A_TM_3_SLAVE", "Algorithms": "TX_TIMING_JITTER_SLAVE"},
        {"CodePattern": "PAIR_D_TM_2_MASTER", "Algorithms": "BOGUS"}
    ])");
    AlgorithmProcessor proc(p.store);
    const auto results = proc.perform_algorithm_analysis(items);
    // Six items give five patterns, because the two for PAIR_B_TM_2_MASTER merge.
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0].first, "PAIR_C_TM_2_MASTER");
    EXPECT_TRUE(results[0].second.empty());  // no "C" entry in the record

    EXPECT_EQ(results[1].first, "PAIR_B_TM_2_MASTER");
    ASSERT_EQ(results[1].second.size(), 2u);
    // Jitter comes first since the earlier item named it; the later item only adds the clock
    // frequency.
    EXPECT_EQ(results[1].second[0].first, "TX_TIMING_JITTER_MASTER");
    EXPECT_EQ(results[1].second[1].first, "TX_CLOCK_FREQ");
    const auto& jitter = results[1].second[0].second;
    ASSERT_EQ(jitter.result_images.size(), 1u);
    EXPECT_TRUE(fs::exists(jitter.result_images[0].second));
    EXPECT_EQ(fs::path(jitter.result_images[0].second).parent_path(),
              p.dir.path() / "project/report/data");
    EXPECT_EQ(results[1].second[1].second.status, "PASS");

    EXPECT_EQ(results[2].first, "PAIR_B_TM_6_POSITIVE");
    const auto* droop = find(results[2].second, "MAXIMUM_OUTPUT_DROOP");
    ASSERT_NE(droop, nullptr);
    EXPECT_EQ(droop->status, "PASS");
    // A droop trial names the two value files it read; the picture is an image.
    ASSERT_EQ(droop->source_files.size(), 2u);
    EXPECT_EQ(droop->source_files[0].path, droop_a10.string());
    EXPECT_EQ(droop->source_files[1].path, droop_a90.string());

    // a slave item off pair D has no file key: the jitter file-missing result
    const auto* slave = find(results[3].second, "TX_TIMING_JITTER_SLAVE");
    ASSERT_NE(slave, nullptr);
    EXPECT_EQ(slave->indicators[0].value, "N/A");

    const auto* bogus = find(results[4].second, "BOGUS");
    ASSERT_NE(bogus, nullptr);
    EXPECT_EQ(bogus->indicators[0].name, "错误");

    // offline analysis skips the droop and gives it no result
    const auto off = proc.perform_algorithm_analysis(items, true);
    // The droop pattern keeps its place with an empty map, so the indices of the other patterns do
    // not shift.
    EXPECT_TRUE(off[2].second.empty());
    EXPECT_EQ(off[1].second.size(), 2u);

    const Json j = to_json(results);
    // This needs a JSON object that keeps insertion order; with sorted keys PAIR_B_TM_2_MASTER
    // would come first.
    EXPECT_EQ(j.begin().key(), "PAIR_C_TM_2_MASTER");
    EXPECT_EQ(j["PAIR_B_TM_2_MASTER"]["TX_CLOCK_FREQ"]["indicators"][2]["name"],
              "Frequency Test Result");

    // one pattern: the droop runs even so; unknown patterns and missing pairs give nothing
    const auto single = proc.perform_single_pattern_analysis("PAIR_B_TM_6_POSITIVE", items);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].first, "MAXIMUM_OUTPUT_DROOP");
    // Pair A has a record, but no item names this pattern.
    EXPECT_TRUE(proc.perform_single_pattern_analysis("PAIR_A_TM_5", items).empty());
    // Here an item exists but pair C has no record. The full run gives such a pattern an empty
    // entry; the single run returns just the empty map.
    EXPECT_TRUE(proc.perform_single_pattern_analysis("PAIR_C_TM_2_MASTER", items).empty());
}

// The items ask for POWER_LEVEL first, yet the density comes first in the result: the two are
// produced together in a fixed order. Their pictures have to carry the same time stamp.
TEST(Dispatch, PsdAndPowerLevelComeFromOneComputation) {
    Project p;
    // A plain clock is enough as input, since only the order and the picture names are checked,
    // not the verdicts.
    const auto file = p.clock_file("PAIR_A_TM_5_diff.bin", 0.0, 100'000);
    Json offline = {{"A", {{"power_tests_psd_power_level_test", file.string()}}}};
    p.store.save_offline_data(offline);
    const Json items = Json::parse(R"([
        {"CodePattern": "PAIR_A_TM_5", "Algorithms": ["POWER_LEVEL", "TX_POWER_SPECTRAL_DENSITY"]}
    ])");
    AlgorithmProcessor proc(p.store);
    const auto results = proc.perform_algorithm_analysis(items);
    ASSERT_EQ(results.size(), 1u);
    const auto& map = results[0].second;
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].first, "TX_POWER_SPECTRAL_DENSITY");
    EXPECT_EQ(map[1].first, "POWER_LEVEL");
    // Takes the stamp, eight digits, an underscore and six digits, from the end of the picture's
    // file name.
    const auto stamp = [](const AlgorithmResult& r) {
        std::smatch m;
        EXPECT_EQ(r.result_images.size(), 1u);
        // EXPECT_EQ does not leave the lambda, so this return keeps the next line from indexing an
        // empty list.
        if (r.result_images.empty()) return std::string();
        // name has to be a variable: the match holds iterators into it, and str() copies the stamp
        // out before it goes away.
        const std::string name = fs::path(r.result_images[0].second).filename().string();
        EXPECT_TRUE(std::regex_search(name, m, std::regex(R"((\d{8}_\d{6})\.png$)"))) << name;
        return m.size() > 1 ? m[1].str() : std::string();
    };
    EXPECT_EQ(stamp(map[0].second), stamp(map[1].second));
}

TEST(Dispatch, EveryAlgorithmReachesItsOwnFileMissingResult) {
    // With no capture, each algorithm answers its own "N/A" result, never the
    // unknown-algorithm indicator.
    TempDir dir;
    AnalysisContext ctx;
    ctx.image_dir = dir.path() / "images";
    struct Case {
        const char* algorithm;
        const char* first_indicator;
    };
    const Case cases[] = {
        {"TX_TIMING_JITTER_MASTER", "Jitter"},
        {"TX_TIMING_JITTER_SLAVE", "Jitter"},
        {"TX_CLOCK_FREQ", "Clock Frequency"},
        {"MAXIMUM_OUTPUT_DROOP", "Positive Droop"},
    };
    for (const auto& c : cases) {
        const auto r = _process_algorithm(c.algorithm, {}, 'A', ctx);
        ASSERT_FALSE(r.indicators.empty()) << c.algorithm;
        EXPECT_EQ(r.indicators[0].name, c.first_indicator) << c.algorithm;
        EXPECT_EQ(r.indicators[0].value, "N/A") << c.algorithm;
    }
    // For these it is enough that some handler answered, so the first indicator is only required
    // not to be the error one.
    for (const char* algorithm :
         {"TX_POWER_SPECTRAL_DENSITY", "POWER_LEVEL", "TWO_TONE_FREQ_P1", "TWO_TONE_FREQ_P5",
          "TWO_TONE_FREQ_P2_NONLINEAR", "TWO_TONE_FREQ_P5_NONLINEAR", "MDI_RETURN_LOSS"}) {
        const auto r = _process_algorithm(algorithm, {}, 'A', ctx);
        ASSERT_FALSE(r.indicators.empty()) << algorithm;
        EXPECT_NE(r.indicators[0].name, "错误") << algorithm;
    }
    // Both names begin like a valid one. The tone pair must exist and nothing unknown may follow
    // it, so matching a prefix is not enough.
    EXPECT_EQ(_process_algorithm("TWO_TONE_FREQ_P6", {}, 'A', ctx).indicators[0].name, "错误");
    EXPECT_EQ(_process_algorithm("TWO_TONE_FREQ_P1_X", {}, 'A', ctx).indicators[0].name, "错误");
}

// Analyses the same file twice, with and without drawing, and compares status and indicator texts.
// Turning the pictures off must not change a measured value.
TEST(Dispatch, WithoutImagesTheValuesAreTheSameAndNothingIsDrawn) {
    Project p;
    const auto clock = p.clock_file("clock.bin", 15.0);
    const auto s2p = p.waveform / "rl.s2p";
    {
        // The enclosing block closes the stream, so the file is complete on disk before the
        // analysis opens it.
        std::ofstream out(s2p);
        out << "# Hz S RI R 50\n";
        // 72 rows from 1 to 498 MHz. The first parameter is a constant 0.1, a return loss of 20
        // dB, and the other three are zero.
        for (int mhz = 1; mhz <= 500; mhz += 7)
            out << mhz * 1e6 << " 0.1 0 0 0 0 0 0 0\n";
    }
    // An analyzer trace with both tones of dual tone 1 and one product below them.
    std::vector<double> f, l;
    // 4001 points, 100 kHz apart from 0 to 400 MHz, on a floor of -100.
    for (int i = 0; i <= 4000; ++i)
        f.push_back(i * 1e5), l.push_back(-100);
    // The tones replace the nearest grid points, so the frequencies still rise: 36.71875 MHz
    // stands between 36.6 and 36.8. The product lies at 2 x 36.71875 - 41.40625 = 32.03125 MHz, 58
    // dB below the weaker tone.
    f[367] = 36.71875e6, l[367] = -10;
    f[414] = 41.40625e6, l[414] = -12;
    f[320] = 32.03125e6, l[320] = -70;
    const auto trace = p.waveform / "trace.csv";
    ASSERT_TRUE(kesta::formats::save_rsa_data(f, l, trace));

    struct Case {
        const char* algorithm;
        fs::path file;
        const char* method;
    };
    // The two-tone case needs the spectrum analyzer method because its input is a trace file, not
    // a waveform.
    const Case cases[] = {
        {"TX_TIMING_JITTER_MASTER", clock, "oscilloscope"},
        {"TX_POWER_SPECTRAL_DENSITY", clock, "oscilloscope"},
        {"POWER_LEVEL", clock, "oscilloscope"},
        {"TWO_TONE_FREQ_P1", trace, "spectrum_analyzer"},
        {"MDI_RETURN_LOSS", s2p, "oscilloscope"},
    };
    for (const auto& c : cases) {
        AnalysisContext ctx;
        ctx.linearity_method = c.method;
        ctx.image_dir = p.dir.path() / "with";
        FilePaths paths;
        paths.diff = c.file.string();
        const auto drawn = _process_algorithm(c.algorithm, paths, 'A', ctx);
        // A directory of its own for the second run, so that the check after the loop sees only
        // what runs without drawing create.
        ctx.image_dir = p.dir.path() / "without";
        ctx.draw_images = false;
        const auto plain = _process_algorithm(c.algorithm, paths, 'A', ctx);
        ASSERT_EQ(drawn.result_images.size(), 1u) << c.algorithm;
        EXPECT_TRUE(plain.result_images.empty()) << c.algorithm;
        EXPECT_EQ(plain.status, drawn.status) << c.algorithm;
        ASSERT_EQ(plain.indicators.size(), drawn.indicators.size()) << c.algorithm;
        for (std::size_t i = 0; i < plain.indicators.size(); ++i)
            EXPECT_EQ(plain.indicators[i].value, drawn.indicators[i].value)
                << c.algorithm << " " << plain.indicators[i].name;
        // Two failed runs would also agree with each other, so this makes sure that a real
        // analysis was compared.
        EXPECT_NE(plain.indicators[0].value, "ERROR") << c.algorithm;
    }
    EXPECT_FALSE(fs::exists(p.dir.path() / "without"));
}

// Each pair's record is set up to fail in its own way or to succeed. The result must name the kind
// of problem and the path, and list the capture as a source whenever the file exists.
TEST(Dispatch, ResultsSayWhyTheirInputDidNotServeAndWhichCaptureTheyRead) {
    Project p;
    const auto capture = p.clock_file("PAIR_A_TM_2_MASTER_diff.bin", 0.0, 50'000);
    const auto s2p = p.dir.path() / "net.s2p";
    kesta::util::write_text_file_atomic(s2p, "# Hz S RI R 50\n1000000 0.1 0.2 0 0 0 0 0.1 0.2\n");
    // The file exists with no bytes in it, which has to be told apart from a file that is not
    // there.
    const auto empty = p.dir.path() / "empty.bin";
    kesta::util::write_text_file_atomic(empty, "");
    const std::string missing = (p.dir.path() / "gone.bin").string();
    Json offline = {
        {"A", Json::object()}, {"B", Json::object()}, {"C", Json::object()}, {"D", Json::object()}};
    offline["A"]["transmitter_timing_jitter_transmit_clock_frequency"] = capture.string();
    // A waveform stands where a Touchstone file belongs, and for pair B a Touchstone file stands
    // where a waveform belongs. Both files are readable, so only their content shows the mismatch.
    offline["A"]["mdi_return_loss"] = capture.string();
    offline["B"]["transmitter_timing_jitter_transmit_clock_frequency"] = missing;
    offline["B"]["power_tests_psd_power_level_test"] = s2p.string();
    offline["C"]["transmitter_timing_jitter_transmit_clock_frequency"] = empty.string();
    offline["C"]["mdi_return_loss"] = s2p.string();
    p.store.save_offline_data(offline);
    const Json items = Json::parse(R"([
        {"CodePattern": "PAIR_A_TM_2_MASTER", "Algorithms": "TX_CLOCK_FREQ"},
        {"CodePattern": "PAIR_A_TM_5_RL", "Algorithms": "MDI_RETURN_LOSS"},
        {"CodePattern": "PAIR_B_TM_2_MASTER", "Algorithms": "TX_CLOCK_FREQ"},
        {"CodePattern": "PAIR_B_TM_5", "Algorithms": ["TX_POWER_SPECTRAL_DENSITY", "POWER_LEVEL"]},
        {"CodePattern": "PAIR_C_TM_2_MASTER", "Algorithms": "TX_CLOCK_FREQ"},
        {"CodePattern": "PAIR_C_TM_5_RL", "Algorithms": "MDI_RETURN_LOSS"},
        {"CodePattern": "PAIR_D_TM_2_MASTER", "Algorithms": "TX_CLOCK_FREQ"}
    ])");
    AlgorithmProcessor proc(p.store);
    const auto results = proc.perform_algorithm_analysis(items, true);
    struct Case {
        const char* pattern;
        const char* algorithm;
        const char* problem;  // "" for none
        std::string path;
        const char* first_value;
    };
    // An absent file gives "N/A", while a file of the wrong format gives "ERROR". A null
    // first_value leaves the value unchecked. For "no_file" the expected path is empty because the
    // record of pair D names none.
    const Case cases[] = {
        {"PAIR_A_TM_2_MASTER", "TX_CLOCK_FREQ", "", capture.string(), nullptr},
        {"PAIR_A_TM_5_RL", "MDI_RETURN_LOSS", "not_touchstone", capture.string(), "ERROR"},
        {"PAIR_B_TM_2_MASTER", "TX_CLOCK_FREQ", "file_not_found", missing, "N/A"},
        {"PAIR_B_TM_5", "TX_POWER_SPECTRAL_DENSITY", "not_waveform", s2p.string(), "ERROR"},
        {"PAIR_B_TM_5", "POWER_LEVEL", "not_waveform", s2p.string(), "ERROR"},
        {"PAIR_C_TM_2_MASTER", "TX_CLOCK_FREQ", "file_empty", empty.string(), nullptr},
        {"PAIR_C_TM_5_RL", "MDI_RETURN_LOSS", "", s2p.string(), nullptr},
        {"PAIR_D_TM_2_MASTER", "TX_CLOCK_FREQ", "no_file", "", "N/A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.algorithm);
        auto pattern = std::find_if(results.begin(), results.end(),
                                    [&](const auto& r) { return r.first == c.pattern; });
        ASSERT_NE(pattern, results.end());
        const AlgorithmResult* r = find(pattern->second, c.algorithm);
        ASSERT_NE(r, nullptr);
        if (*c.problem) {
            ASSERT_TRUE(r->input_problem);
            EXPECT_EQ(r->input_problem->kind, c.problem);
            EXPECT_EQ(r->input_problem->path, c.path);
        } else {
            // The streamed part is evaluated only when the expectation fails, and then the problem
            // is set, so reading kind is valid.
            EXPECT_FALSE(r->input_problem) << r->input_problem->kind;
        }
        if (c.first_value) {
            EXPECT_EQ(r->indicators.at(0).value, c.first_value);
        }
        // The capture a result came from, when there is one on disk.
        const bool on_disk = !c.path.empty() && fs::exists(c.path);
        // What counts is that the file exists, not that it could be analysed: the empty and the
        // wrong-format captures are listed too, the missing one is not.
        ASSERT_EQ(r->source_files.size(), on_disk ? 1u : 0u);
        if (on_disk) {
            EXPECT_EQ(r->source_files[0].path, c.path);
            // The whole text must match: a date and a time down to the second, separated by one
            // space.
            EXPECT_TRUE(std::regex_match(r->source_files[0].modified,
                                         std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
        }
    }
}
