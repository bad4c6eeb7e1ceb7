/*
 * Exercises text lookup in a JSON tree: walking a path, following code-pattern templates, choosing
 * a language, filling placeholders and printf conversions, and reporting failures as bracketed
 * marker strings. The first tests share one in-memory tree by reference and pass language and data
 * rate in the options, so they need no files. The fixture tests go through a config store on a
 * temporary directory, where the texts and the data rate come from disk. The last two tests run
 * the shipped resource file and a repeatable pseudo-random stream of printf formats.
 */
#include "config/text_lookup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "config/code_patterns.hpp"
#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace cfg = kesta::config;
using kesta::util::Json;

namespace {

// Parsed once on first use and then shared, so a test that wants different texts must copy it
// first. The pattern entries cover distinct branches: a usable template, a template name that does
// not exist, a template that is an empty object, and an entry with its own steps and no template.
const Json& texts() {
    static const Json t = Json::parse(R"({
        "messages": {
            "config_saved": {"zh": "配置已保存", "en": "Configuration saved"},
            "scope_connect_failed": {"zh": "{device_type} 连接失败: {error}",
                                     "en": "{device_type} connect failed: {error} {missing}"},
            "zh_only": {"zh": "只有中文"},
            "rate_note": {"zh": "速率 {data_rate}G", "en": "Rate {data_rate}G on {pair}"}
        },
        "plain": "pair {pair} value {value}",
        "idle": {"buttons": [{"id": "start", "text": {"zh": "开始", "en": "Start"}}]},
        "tm4_template": {
            "steps": {"zh": "线对 {pair} 双音 {dt} 速率 {data_rate}",
                      "en": "Pair {pair}, tone set {dt}, {data_rate}G"},
            "waveform_image": "tm4_{pair}",
            "scpi_setup": ["CH{pair}:SCALE {dt}", ":RATE {data_rate}"],
            "nested": {"deep": [{"x": "{pair}{dt}{data_rate}{other}"}]}
        },
        "empty_template": {},
        "code_pattern_ui": {
            "PAIR_C_TM_4_P3": {"template": "tm4_template", "steps": {"en": "own text, never used"}},
            "PAIR_A_TM_4_P1": {"template": "missing_template"},
            "PAIR_B_TM_4_P1": {"template": "empty_template"},
            "PAIR_A_TM_5": {"steps": {"zh": "线对 {pair}", "en": "Pair {pair}"}, "scpi_save": ["A"]}
        }
    })");
    return t;
}

// Setting data_rate here matters because a lookup on a bare Json tree has no config store to take
// it from.
cfg::TextLookupOptions en(Json parameters = Json::object()) {
    cfg::TextLookupOptions o;
    o.language = "en";
    o.parameters = std::move(parameters);
    o.data_rate = "10";
    return o;
}

// The pattern key itself supplies the values: PAIR_C_TM_4_P3 gives pair C and tone set 3, while 10
// comes from the options. An explicit pair parameter wins over the one in the key, hence "C,D" in
// the second check. The entry's own steps text loses to the template's.
TEST(TextLookup, TemplateRuleFillsPairToneSetAndDataRate) {
    EXPECT_EQ(cfg::get_text(texts(), "code_pattern_ui.PAIR_C_TM_4_P3.steps", en()),
              "Pair C, tone set 3, 10G");
    EXPECT_EQ(cfg::get_text(texts(), "code_pattern_ui.PAIR_C_TM_4_P3.steps", en({{"pair", "C,D"}})),
              "Pair C,D, tone set 3, 10G");
    EXPECT_EQ(cfg::get_text(texts(), "code_pattern_ui.PAIR_C_TM_4_P3.waveform_image", en()),
              "tm4_C");
    // Command arrays come back as written.
    EXPECT_EQ(cfg::get_text(texts(), "code_pattern_ui.PAIR_C_TM_4_P3.scpi_setup", en()),
              Json::array({"CH{pair}:SCALE {dt}", ":RATE {data_rate}"}));
    // The key "template" is answered from the pattern entry, giving the template's name instead of
    // a lookup inside the template.
    EXPECT_EQ(cfg::get_text(texts(), "code_pattern_ui.PAIR_C_TM_4_P3.template", en()),
              "tm4_template");
    // Keys after the third are ignored.
    EXPECT_EQ(cfg::get_text(texts(), "code_pattern_ui.PAIR_C_TM_4_P3.waveform_image.x.y", en()),
              "tm4_C");
}

// Stopping at the pattern key returns a filled copy of the template. Unlike a lookup of scpi_setup
// by itself, this fills strings inside arrays too, and it keeps both languages instead of picking
// one.
TEST(TextLookup, WholeTemplateIsFilledAtEveryDepth) {
    const Json whole = cfg::get_text(texts(), "code_pattern_ui.PAIR_C_TM_4_P3", en());
    EXPECT_EQ(whole["scpi_setup"], Json::array({"CHC:SCALE 3", ":RATE 10"}));
    // C, 3 and 10 are joined without separators; {other} has no value and stays.
    EXPECT_EQ(whole["nested"]["deep"][0]["x"], "C310{other}");
    EXPECT_EQ(whole["steps"]["zh"], "线对 C 双音 3 速率 10");
    EXPECT_EQ(texts()["tm4_template"]["scpi_setup"][0], "CH{pair}:SCALE {dt}");  // not changed
}

// The marker tells how the walk failed. NOT_FOUND means an object lacked the key, PATH_ERROR means
// a key was applied to something that is not an object, and TEMPLATE_NOT_FOUND means the named
// template is absent or empty. The full requested path is repeated inside the brackets.
TEST(TextLookup, Markers) {
    struct Case {
        const char* path;
        const char* marker;
    };
    const Case cases[] = {
        {"messages.no_such_message", "[messages.no_such_message_NOT_FOUND]"},
        {"code_pattern_ui.PAIR_A_TM_5.template",
         "[code_pattern_ui.PAIR_A_TM_5.template_NOT_FOUND]"},
        {"code_pattern_ui.PAIR_C_TM_4_P3.rsa_steps",
         "[code_pattern_ui.PAIR_C_TM_4_P3.rsa_steps_NOT_FOUND]"},
        {"messages.config_saved.zh.more", "[messages.config_saved.zh.more_PATH_ERROR]"},
        {"plain.x", "[plain.x_PATH_ERROR]"},
        {"code_pattern_ui.PAIR_A_TM_4_P1.steps",
         "[code_pattern_ui.PAIR_A_TM_4_P1.steps_TEMPLATE_NOT_FOUND]"},
        {"code_pattern_ui.PAIR_B_TM_4_P1", "[code_pattern_ui.PAIR_B_TM_4_P1_TEMPLATE_NOT_FOUND]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Json answer = cfg::get_text(texts(), c.path, en());
        EXPECT_EQ(answer, c.marker);
        EXPECT_TRUE(cfg::is_missing_text(answer));
        EXPECT_EQ(cfg::text_or(answer, "fallback"), "fallback");
    }
    // The root has to be an object as well: an array fails on the first key.
    EXPECT_EQ(cfg::get_text(Json::array(), "a"), "[a_PATH_ERROR]");
}

// The warning names the template, which the returned marker does not. The sink captures the vector
// by reference, so the vector must outlive the options.
TEST(TextLookup, MissingTemplateIsLoggedThroughTheSink) {
    std::vector<std::string> warnings;
    auto options = en();
    options.warn = [&](const std::string& m) { warnings.push_back(m); };
    cfg::get_text(texts(), "code_pattern_ui.PAIR_A_TM_4_P1.steps", options);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("missing_template"), std::string::npos);
    cfg::get_text(texts(), "code_pattern_ui.PAIR_A_TM_4_P1.steps", en());  // no sink: fine
}

TEST(TextLookup, PlainLookupsAndLanguages) {
    // Default options select Chinese.
    EXPECT_EQ(cfg::get_text(texts(), "messages.config_saved"), "配置已保存");
    EXPECT_EQ(cfg::get_text(texts(), {"messages", "config_saved"}, en()), "Configuration saved");
    // Without the requested language the language object itself comes back.
    EXPECT_EQ(cfg::get_text(texts(), "messages.zh_only", en()), (Json{{"zh", "只有中文"}}));
    // An object is no usable text, so text_or falls back here although the path itself was found.
    EXPECT_EQ(cfg::text_or(cfg::get_text(texts(), "messages.zh_only", en()), "fb"), "fb");
    EXPECT_EQ(cfg::get_text(texts(), "idle.buttons", en()), texts()["idle"]["buttons"]);
    // Outside the template rule only parameters (and the data rate) are filled.
    EXPECT_EQ(cfg::get_text(texts(), "code_pattern_ui.PAIR_A_TM_5.steps", en()), "Pair {pair}");
    EXPECT_EQ(cfg::get_text(texts(), "messages.rate_note", en({{"pair", "B"}})), "Rate 10G on B");
    EXPECT_EQ(cfg::get_text(texts(), "plain", en({{"pair", "A"}, {"value", 2.5}})),
              "pair A value 2.5");
}

TEST(TextLookup, NamedParametersFillEveryOccurrenceAndLeaveUnknownOnes) {
    const Json answer = cfg::get_text(texts(), "messages.scope_connect_failed",
                                      en({{"device_type", "VNA"}, {"error", "time-out"}}));
    EXPECT_EQ(answer, "VNA connect failed: time-out {missing}");
    // Booleans print as True with a capital, and the small float keeps a two-digit exponent.
    EXPECT_EQ(cfg::replace_placeholders_in_text("{n}/{n} {flag} {x}", std::nullopt, std::nullopt,
                                                Json{{"n", 3}, {"flag", true}, {"x", 1e-05}},
                                                std::nullopt),
              "3/3 True 1e-05");
    // A value that is not a string passes through untouched.
    EXPECT_EQ(cfg::replace_placeholders_in_text(Json(12), "A", "1", Json::object(), "10"), 12);
    // An absent value leaves its placeholder visible instead of replacing it with empty text.
    EXPECT_EQ(cfg::replace_placeholders_in_text("{pair}{dt}{data_rate}", std::nullopt, std::nullopt,
                                                Json::object(), std::nullopt),
              "{pair}{dt}{data_rate}");
}

// A new fixture object is built for each test, so files and cached config do not carry over. dir
// must stay declared before store: members are initialised in declaration order, and store is
// built from dir's path.
class SharedLookupTest : public ::testing::Test {
  protected:
    TempDir dir;
    cfg::ConfigStore store{dir.path()};
    std::filesystem::path ui_texts() const { return dir.path() / cfg::UI_TEXTS_FILE; }
    std::filesystem::path perf_log() const { return dir.path() / cfg::PERFORMANCE_LOG_FILE; }
};

TEST_F(SharedLookupTest, ReadsFileOnEveryCallAndTakesDataRateFromConfig) {
    // No text file exists yet, and this marker carries no path.
    EXPECT_EQ(cfg::get_text(store, "messages.config_saved"), "[TEXT_LOAD_ERROR]");
    kesta::util::write_json_file(ui_texts(), texts());
    store.save_config(Json{{"data_rate", "2.5Gbps"}});
    // data_rate is left unset so that the lookup falls back to the stored "2.5Gbps", shortened to
    // 2.5.
    cfg::TextLookupOptions o;
    o.language = "en";
    EXPECT_EQ(cfg::get_text(store, "code_pattern_ui.PAIR_C_TM_4_P3.steps", o),
              "Pair C, tone set 3, 2.5G");
    Json changed = texts();
    changed["messages"]["config_saved"]["en"] = "Saved!";
    kesta::util::write_json_file(ui_texts(), changed);
    EXPECT_EQ(cfg::get_text(store, "messages.config_saved", o), "Saved!");
}

// The unit is cut off without conversion, so "100Mbps" gives 100. A missing entry or a numeric
// one, such as 5, gives the default 10.
TEST_F(SharedLookupTest, DataRateWithoutUnit) {
    struct Case {
        Json config;
        const char* expected;
    };
    const Case cases[] = {
        {Json{{"data_rate", "2.5Gbps"}}, "2.5"}, {Json{{"data_rate", "5Gbps"}}, "5"},
        {Json{{"data_rate", "100Mbps"}}, "100"}, {Json{{"language", "zh"}}, "10"},
        {Json{{"data_rate", 5}}, "10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        // The file is written behind the store's back, so the cached config has to be dropped
        // before the next read.
        store.clear_config_cache();
        kesta::util::write_json_file(dir.path() / cfg::CONFIG_FILE, c.config);
        EXPECT_EQ(cfg::get_data_rate(store), c.expected);
    }
    std::filesystem::remove(dir.path() / cfg::CONFIG_FILE);
    store.clear_config_cache();
    EXPECT_EQ(cfg::get_data_rate(store), "10");
}

// A failed load returns an empty object and creates no log. Two successful loads leave two lines,
// so entries are appended rather than overwritten.
TEST_F(SharedLookupTest, LoadUiTextsRecordsItsTimeOnlyOnSuccess) {
    EXPECT_EQ(cfg::load_ui_texts(store), Json::object());
    EXPECT_FALSE(std::filesystem::exists(perf_log()));
    kesta::util::write_json_file(ui_texts(), texts());
    EXPECT_EQ(cfg::load_ui_texts(store), texts());
    EXPECT_EQ(cfg::load_ui_texts(store), texts());
    std::ifstream in(perf_log());
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // "UI文本文件加载耗时: <ms with two decimals>ms"
        const std::string head = "UI文本文件加载耗时: ";
        ASSERT_TRUE(line.starts_with(head) && line.ends_with("ms")) << line;
        const std::string number = line.substr(head.size(), line.size() - head.size() - 2);
        const auto dot = number.find('.');
        ASSERT_NE(dot, std::string::npos) << line;
        // The distance from the dot to the end counts the dot itself: in "1.25" it is 4 - 1 = 3,
        // meaning two decimals.
        EXPECT_EQ(number.size() - dot, 3u) << line;
        EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(cfg::get_resource_path(store, "images/a.png"), dir.path() / "Resources/images/a.png");
}

// Values are always doubles, so %d has to convert: it truncates toward zero, and -0.5 becomes 0
// without a minus sign. %s keeps a decimal part on whole numbers, as in 200.0. A conversion with
// no value left, an unknown one and a lone trailing percent sign stay as written.
TEST(TextLookup, PrintfFilling) {
    struct Case {
        const char* format;
        std::vector<double> values;
        const char* expected;
    };
    const Case cases[] = {
        {"tones %.1f MHz and %.1f MHz", {12.34, 56.78}, "tones 12.3 MHz and 56.8 MHz"},
        {"%f|%e", {1.5, 12345.678}, "1.500000|1.234568e+04"},
        {"%d %i", {3.7, -3.7}, "3 -3"},
        {"%d", {-0.5}, "0"},
        {"[%6.2f][%-6.1f][%06.1f][%+.0f]",
         {3.14159, 2.0, -2.5, 4.0},
         "[  3.14][2.0   ][-002.5][+4]"},
        {"%g %g %g %g", {0.0001, 1e-5, 123456789.0, 100.0}, "0.0001 1e-05 1.23457e+08 100"},
        {"%s and %s", {2.5, 200.0}, "2.5 and 200.0"},
        {"100%% of %.2f", {1.0}, "100% of 1.00"},
        {"%.1f and %.1f", {1.0}, "1.0 and %.1f"},
        {"odd %q end %", {1.0}, "odd %q end %"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(cfg::format_printf(c.format, c.values), c.expected);
    }
    // A runaway width or precision from the file is bounded, not obeyed.
    const double one[] = {1.0};
    // The requested width does not even fit a 32-bit int. Both limits are 300: the padded integer
    // is 300 characters long, and the precision case is "1." plus 300 digits, so 302.
    EXPECT_EQ(cfg::format_printf("%99999999999d", one).size(), 300u);
    EXPECT_EQ(cfg::format_printf("%.99999999999f", one).size(), 302u);
}

}  // namespace

namespace {

// The shipped test definition file: every pattern's step text resolves in
// both languages through its template, and the two-tone warning fills.
TEST(TextLookup, ShippedFileResolvesEveryPattern) {
    auto file = kesta::util::read_json_file(source_dir() / cfg::UI_TEXTS_FILE);
    ASSERT_TRUE(file) << "Resources/ui_texts.json must parse";
    for (auto pattern : cfg::CODE_PATTERNS) {
        for (const char* language : {"zh", "en"}) {
            SCOPED_TRACE(std::string(pattern) + " " + language);
            cfg::TextLookupOptions o;
            o.language = language;
            o.data_rate = "10";
            const Json steps = cfg::get_text(*file, {"code_pattern_ui", pattern, "steps"}, o);
            // This must stop the test before get_ref, which needs a string. It also catches an
            // absent language, where the lookup would return the language object.
            ASSERT_TRUE(steps.is_string());
            // A marker is a string too, so the type check above does not rule out a failed lookup.
            EXPECT_FALSE(cfg::is_missing_text(steps));
            const auto& text = steps.get_ref<const std::string&>();
            EXPECT_EQ(text.find("{pair}"), std::string::npos);
            EXPECT_EQ(text.find("{data_rate}"), std::string::npos);
        }
    }
    cfg::TextLookupOptions o;
    o.language = "en";
    const Json warning = cfg::get_text(*file, "run_test.sfdr_dual_tone_frequency_warning", o);
    ASSERT_TRUE(warning.is_string());
    const double tones[] = {40.0, 40.1};
    const std::string filled = cfg::format_printf(warning.get<std::string>(), tones);
    EXPECT_NE(filled.find("40.000"), std::string::npos) << filled;
    EXPECT_NE(filled.find("40.100"), std::string::npos) << filled;
    // No percent sign may remain, so both conversions must have taken a value and the text cannot
    // contain a literal one.
    EXPECT_EQ(filled.find('%'), std::string::npos) << filled;
}

}  // namespace

namespace {

// There is no expectation on the output; the test passes if no call throws or crashes. The fixed
// seed makes a failing format reproducible.
TEST(TextLookup, RandomPrintfFormatsNeverBreak) {
    const char* pieces[] = {"%", "d", "f",  ".", "3", "-", "+", "0", "9",   "e",
                            "g", "s", "%%", " ", "l", "#", "G", "x", "MHz", "99999"};
    std::uint32_t state = 777;
    auto next = [&] {
        // Unsigned arithmetic wraps by definition. The shift drops the low bits, which repeat with
        // short periods in this kind of generator and would skew the small remainders taken below.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // The extremes stress buffers and conversions: 1e300 has 301 digits before the point under %f
    // and lies outside the range of the integer types under %d.
    const double values[] = {40.123456, -1e-300, 1e300, 0.0};
    for (int round = 0; round < 20000; ++round) {
        std::string format;
        const int length = static_cast<int>(next() % 10);
        for (int i = 0; i < length; ++i)
            format += pieces[next() % std::size(pieces)];
        SCOPED_TRACE(format);
        // Zero to four values are passed, so formats also run short of arguments. The upper bound
        // must not exceed the size of the values array, because the span does not check it.
        const auto n = next() % 5;
        cfg::format_printf(format, std::span<const double>(values, n));
    }
}

}  // namespace
