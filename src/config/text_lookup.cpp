/*
 * Looks up texts by key path in a JSON tree, fills their placeholders, and formats numbers with
 * printf-like directives. get_text walks the tree key by key; an entry under code_pattern_ui with
 * a template member hands the rest of the path to template_answer, which takes the pair and dt
 * from the pattern's name. A failed lookup answers a bracketed marker, which is_missing_text and
 * text_or recognise. The overload taking a ConfigStore reads ui_texts.json on each call and
 * completes the options first. format_printf parses a format and leaves each number to convert.
 */
#include "config/text_lookup.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>

#include "config/code_patterns.hpp"
#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "config/run_settings.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::config {

namespace fs = std::filesystem;

namespace {

// The path a.b with the kind NOT_FOUND gives [a.b_NOT_FOUND]. The leading bracket is what
// is_missing_text tests for, so it must stay first.
util::Json marker(const KeyPath& path, std::string_view kind) {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "[" + text.
    std::string text = "[";
    text += path.joined();
    text += '_';
    text += kind;
    text += ']';
    return text;
}

bool is_language_text(const util::Json& node) {
    return node.is_object() && (node.contains("zh") || node.contains("en"));
}

const util::Json* find_member(const util::Json& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A language text gives its text in the requested language (filled);
// without that language the language object itself is answered.
util::Json fill_field(const util::Json& field, const std::optional<std::string>& pair,
                      const std::optional<std::string>& dt, const TextLookupOptions& options) {
    if (is_language_text(field)) {
        const util::Json* text = find_member(field, options.language);
        if (!text) return field;
        return replace_placeholders_in_text(*text, pair, dt, options.parameters, options.data_rate);
    }
    if (field.is_string())
        return replace_placeholders_in_text(field, pair, dt, options.parameters, options.data_rate);
    return field;
}

// The template is looked up by name at the top level of `texts`, not beside the pattern. With
// three or more keys the third picks the field: for code_pattern_ui.X.title, title is read from
// the template and filled. With two keys the whole template is answered.
util::Json template_answer(const util::Json& texts, const KeyPath& path, const std::string& pattern,
                           const util::Json& template_name, const TextLookupOptions& options) {
    const auto& keys = path.keys();
    const util::Json* tmpl = nullptr;
    if (template_name.is_string() && texts.is_object())
        tmpl = find_member(texts, template_name.get<std::string>());
    if (!tmpl || tmpl->is_null() || (tmpl->is_object() && tmpl->empty()) ||
        (tmpl->is_array() && tmpl->empty()) ||
        (tmpl->is_string() && tmpl->get_ref<const std::string&>().empty())) {
        if (options.warn)
            options.warn("码型 " + pattern +
                         " 引用的模板不存在: " + placeholder_text(template_name));
        return marker(path, "TEMPLATE_NOT_FOUND");
    }
    const auto pair = extract_pair_from_pattern_name(pattern);
    const auto dt = extract_dt_from_pattern_name(pattern);
    if (keys.size() >= 3) {
        if (keys[2] == "template") return template_name;
        if (!tmpl->is_object()) return marker(path, "PATH_ERROR");
        const util::Json* field = find_member(*tmpl, keys[2]);
        if (!field) return marker(path, "NOT_FOUND");
        return fill_field(*field, pair, dt, options);
    }
    // `options.parameters` does not apply here: pair, dt and data rate are filled throughout the
    // template, and language texts keep all their languages.
    return replace_placeholders_in_template_data(*tmpl, pair, dt, options.data_rate);
}

}  // namespace

// The last key runs to the end, since substr shortens an oversized count. An empty text gives one
// empty key, as does the gap in a..b.
KeyPath::KeyPath(std::string_view dotted) {
    std::size_t start = 0;
    while (true) {
        auto dot = dotted.find('.', start);
        keys_.emplace_back(dotted.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
}

KeyPath::KeyPath(std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        keys_.emplace_back(key);
}

std::string KeyPath::joined() const {
    std::string out;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (i) out += '.';
        out += keys_[i];
    }
    return out;
}

util::Json get_text(const util::Json& texts, const KeyPath& path,
                    const TextLookupOptions& options) {
    const auto& keys = path.keys();
    const util::Json* node = &texts;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // A path that goes on below a text or a list ends in PATH_ERROR, a key missing from an
        // object in NOT_FOUND.
        if (!node->is_object()) return marker(path, "PATH_ERROR");
        const util::Json* next = find_member(*node, keys[i]);
        // Must run before `node` moves on: the remaining keys name members of the template, which
        // the pattern's entry itself need not hold. A pattern without a template member is walked
        // like any other node.
        if (i == 1 && keys[0] == "code_pattern_ui" && next && next->is_object()) {
            if (const util::Json* name = find_member(*next, "template"))
                return template_answer(texts, path, keys[1], *name, options);
        }
        if (!next) return marker(path, "NOT_FOUND");
        node = next;
    }
    // No pattern name is in play, so {pair} and {dt} are filled just when the parameters hold
    // them.
    return fill_field(*node, std::nullopt, std::nullopt, options);
}

// `options` is a copy, so completing it leaves the caller's untouched. A data rate given by the
// caller also saves loading the configuration.
util::Json get_text(ConfigStore& store, const KeyPath& path, TextLookupOptions options) {
    auto texts = util::read_json_file(get_resource_path(store, "ui_texts.json"));
    if (!texts) return "[TEXT_LOAD_ERROR]";
    if (!options.data_rate) options.data_rate = get_data_rate(store);
    if (!options.warn) options.warn = [](const std::string& message) { util::warning(message); };
    return get_text(*texts, path, options);
}

// A real text that begins with [ counts as missing as well.
bool is_missing_text(const util::Json& result) {
    return result.is_string() && result.get_ref<const std::string&>().starts_with("[");
}

std::string text_or(const util::Json& result, std::string_view fallback) {
    if (!result.is_string() || is_missing_text(result)) return std::string(fallback);
    return result.get<std::string>();
}

// Whole numbers, lists and objects take the default branch and appear as JSON; booleans and null
// are spelled True, False and None instead of the JSON words.
std::string placeholder_text(const util::Json& value) {
    switch (value.type()) {
        case util::Json::value_t::string:
            return value.get<std::string>();
        case util::Json::value_t::number_float:
            return util::full_precision(value.get<double>());
        case util::Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case util::Json::value_t::null:
            return "None";
        default:
            return util::dump_json(value, -1);
    }
}

util::Json replace_placeholders_in_text(const util::Json& value,
                                        const std::optional<std::string>& pair,
                                        const std::optional<std::string>& dt,
                                        const util::Json& parameters,
                                        const std::optional<std::string>& data_rate) {
    if (!value.is_string()) return value;
    std::string text = value.get<std::string>();
    const bool has_parameters = parameters.is_object();
    // A pair among the parameters outranks the one from the pattern's name. The contains test is
    // needed because operator[] on a constant object requires the key to exist.
    if (has_parameters && parameters.contains("pair"))
        util::replace_all(text, "{pair}", placeholder_text(parameters["pair"]));
    else if (pair)
        util::replace_all(text, "{pair}", *pair);
    if (dt) util::replace_all(text, "{dt}", *dt);
    if (data_rate) util::replace_all(text, "{data_rate}", *data_rate);
    if (has_parameters) {
        // The fixed placeholders are already replaced, so a parameter named dt or data_rate takes
        // effect just when the argument of that name was absent.
        for (const auto& [name, item] : parameters.items()) {
            if (name == "pair") continue;
            util::replace_all(text, "{" + name + "}", placeholder_text(item));
        }
    }
    return text;
}

// Rebuilds the tree recursively and leaves `node` unchanged. Strings are filled at every depth;
// keys, numbers, booleans and nulls are copied as they are.
util::Json replace_placeholders_in_template_data(const util::Json& node,
                                                 const std::optional<std::string>& pair,
                                                 const std::optional<std::string>& dt,
                                                 const std::optional<std::string>& data_rate) {
    if (node.is_object()) {
        util::Json out = util::Json::object();
        for (const auto& [key, item] : node.items())
            out[key] = replace_placeholders_in_template_data(item, pair, dt, data_rate);
        return out;
    }
    if (node.is_array()) {
        util::Json out = util::Json::array();
        for (const auto& item : node)
            out.push_back(replace_placeholders_in_template_data(item, pair, dt, data_rate));
        return out;
    }
    if (node.is_string()) {
        std::string text = node.get<std::string>();
        if (pair) util::replace_all(text, "{pair}", *pair);
        if (dt) util::replace_all(text, "{dt}", *dt);
        if (data_rate) util::replace_all(text, "{data_rate}", *data_rate);
        return text;
    }
    return node;
}

// 10Gbps gives 10 and 100Mbps gives 100: the unit is dropped, not converted. When loading the
// configuration throws, the answer is 10, which matches the default rate.
std::string get_data_rate(ConfigStore& store) {
    try {
        std::string rate = run_settings_of(store.load_config(true)).data_rate;
        util::replace_all(rate, "Gbps", "");
        util::replace_all(rate, "Mbps", "");
        return rate;
    } catch (...) {
        return "10";
    }
}

fs::path get_resource_path(const ConfigStore& store, std::string_view relative) {
    return store.resources_dir() / relative;
}

// Answers an empty object after a failure, so that later lookups end in markers and not in an
// exception.
util::Json load_ui_texts(const ConfigStore& store) {
    const auto start = std::chrono::steady_clock::now();
    auto texts = util::read_json_file(get_resource_path(store, "ui_texts.json"));
    if (!texts || !texts->is_object()) {
        util::error("加载UI文本文件失败:", get_resource_path(store, "ui_texts.json"));
        return util::Json::object();
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The timing line is a side matter: a log that cannot be opened makes the stream drop the
    // text, and an exception is swallowed, so the texts are returned either way.
    try {
        std::ofstream out(store.path_of(PERFORMANCE_LOG_FILE), std::ios::app | std::ios::binary);
        out << "UI文本文件加载耗时: " << util::format_fixed(ms, 2) << "ms\n";
    } catch (...) {
    }
    return std::move(*texts);
}

namespace {

// Widths and precisions come from a data file; a typo must not ask for a
// gigabyte of padding.
constexpr int MAX_FIELD = 300;

// A precision of -1 means that none was written, which convert reads as 6; an explicit .0 stays 0.
struct Directive {
    bool left = false, plus = false, space = false, zero = false, alternate = false;
    int width = 0;
    int precision = -1;
    char conversion = 0;
};

// Formats the magnitude first and adds sign and padding at the end, so that zero padding can go
// between the sign and the digits.
std::string convert(const Directive& d, double value) {
    std::string body;
    const bool integer = d.conversion == 'd' || d.conversion == 'i' || d.conversion == 'u';
    // An integer directive truncates, so -0.5 shows as 0.
    const bool negative =
        integer ? std::trunc(value) < 0 : std::signbit(value) && !std::isnan(value);
    const double magnitude = std::fabs(value);
    auto chars = [&](std::chars_format fmt, int precision) {
        // The longest case fits: 309 digits before the point, the point and 300 decimals make 610
        // characters.
        std::array<char, 700> buf{};
        auto res = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, fmt, precision);
        return res.ec == std::errc{} ? std::string(buf.data(), res.ptr)
                                     : util::full_precision(magnitude);
    };
    const int precision = d.precision < 0 ? 6 : d.precision;
    switch (d.conversion) {
        case 'd':
        case 'i':
        case 'u':
            body = std::isfinite(magnitude) ? util::format_fixed(std::trunc(magnitude), 0) : "inf";
            break;
        case 'f':
        case 'F':
            body = std::isfinite(magnitude) ? chars(std::chars_format::fixed, precision) : "inf";
            break;
        case 'e':
        case 'E':
            body =
                std::isfinite(magnitude) ? chars(std::chars_format::scientific, precision) : "inf";
            break;
        case 'g':
        case 'G': {
            if (!std::isfinite(magnitude)) {
                body = "inf";
                break;
            }
            const int p = precision == 0 ? 1 : precision;
            int exponent = magnitude == 0 ? 0 : static_cast<int>(std::floor(std::log10(magnitude)));
            // Rounding may carry into the next decade (9.9999995 -> 10.0000).
            std::string sci = chars(std::chars_format::scientific, p - 1);
            auto epos = sci.find('e');
            // from_chars accepts a minus sign but no plus, so the plus is stepped over: e+06 gives
            // 6 and e-05 gives -5.
            std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1),
                            sci.data() + sci.size(), exponent);
            // With p = 6, 1234567 has exponent 6 and stays 1.23457e+06, while 0.5 has exponent -1,
            // takes 6 decimals as 0.500000 and is trimmed to 0.5 below.
            if (exponent < -4 || exponent >= p)
                body = sci;
            else
                body = chars(std::chars_format::fixed, p - 1 - exponent);
            if (!d.alternate) {
                auto e = body.find('e');
                std::string mantissa = body.substr(0, e);
                std::string rest = e == std::string::npos ? "" : body.substr(e);
                if (mantissa.find('.') != std::string::npos) {
                    // The point stops this loop, so the zeros of a whole number survive: 100 with
                    // p = 6 goes from 100.000 to 100. The exponent was split off first so that its
                    // own zeros stay.
                    while (mantissa.back() == '0')
                        mantissa.pop_back();
                    if (mantissa.back() == '.') mantissa.pop_back();
                }
                body = mantissa + rest;
            }
            break;
        }
        case 's':
        default:
            body = util::full_precision(magnitude);
            break;
    }
    // Must follow the switch, where NaN took the inf branch as a value that is not finite, and
    // precede the capitals, so that %F shows NAN.
    if (std::isnan(value)) body = "nan";
    if (d.conversion == 'E' || d.conversion == 'G' || d.conversion == 'F')
        for (char& c : body)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string sign = negative ? "-" : d.plus ? "+" : d.space ? " " : "";
    const std::size_t total = sign.size() + body.size();
    const std::size_t width = static_cast<std::size_t>(std::max(d.width, 0));
    if (total >= width) return sign + body;
    const std::size_t pad = width - total;
    if (d.left) return sign + body + std::string(pad, ' ');
    // %+06.1f of 2.5 gives +002.5. Infinity and NaN are padded with spaces, and the minus flag
    // outranks the zero flag.
    if (d.zero && d.conversion != 's' && std::isfinite(value))
        return sign + std::string(pad, '0') + body;
    return std::string(pad, ' ') + sign + body;
}

}  // namespace

// Values are used in order, one for each directive filled; spare values are ignored. A directive
// left without a value stays in the text as written and consumes nothing.
std::string format_printf(std::string_view format, std::span<const double> values) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        const std::size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            continue;
        }
        Directive d;
        for (; i < format.size(); ++i) {
            const char c = format[i];
            if (c == '-')
                d.left = true;
            else if (c == '+')
                d.plus = true;
            else if (c == ' ')
                d.space = true;
            else if (c == '0')
                d.zero = true;
            else if (c == '#')
                d.alternate = true;
            else
                break;
        }
        // The cap is applied after each digit, so a long run of digits cannot overflow the int.
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
            d.width = std::min(d.width * 10 + (format[i++] - '0'), MAX_FIELD);
        if (i < format.size() && format[i] == '.') {
            d.precision = 0;
            ++i;
            while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
                d.precision = std::min(d.precision * 10 + (format[i++] - '0'), MAX_FIELD);
        }
        while (i < format.size() && (format[i] == 'l' || format[i] == 'h'))
            ++i;
        static constexpr std::string_view conversions = "diufFeEgGs";
        if (i >= format.size() || conversions.find(format[i]) == std::string_view::npos ||
            next >= values.size()) {
            // Not a directive we fill: keep it as written.
            const std::size_t end = i < format.size() ? i + 1 : format.size();
            out += format.substr(start, end - start);
            // The loop's ++i then lands on the first character after the copied part. For %*d that
            // is the d, which appears as plain text.
            i = end - 1;
            continue;
        }
        d.conversion = format[i];
        out += convert(d, values[next++]);
    }
    return out;
}

}  // namespace kesta::config
