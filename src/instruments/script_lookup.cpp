/*
 * Resolves a command key for a test step to a script, then fills the placeholders that depend on
 * the step. The search begins at the step's own entry in code_pattern_ui, goes depth first through
 * the templates it refers to, and ends at a caller-supplied default. Pair, dt and data rate are
 * filled into a whole script as soon as it is found, while channels and the numbered code patterns
 * are filled later, one text at a time, by a separate function. Nothing is kept between calls: the
 * chain of template names is owned by the caller and holds just the path being searched.
 */
#include "instruments/script_lookup.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "config/code_patterns.hpp"
#include "config/config_values.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace kesta::instruments {

namespace {

constexpr std::string_view SLAVE_PATTERN = "PAIR_D_TM_3_SLAVE";
// Tried in this order, so a script reached through scpi_template wins over one reached through
// template.
constexpr std::array<std::string_view, 2> REFERENCE_KEYS = {"scpi_template", "template"};
// The order is relied on: pair k has D+ at index 2k and D- at 2k+1, and the fallback to configured
// channels walks the same order.
constexpr std::array<std::string_view, 4> CHANNEL_PLACEHOLDERS = {"{pair1ChDp}", "{pair1ChDn}",
                                                                  "{pair2ChDp}", "{pair2ChDn}"};
constexpr std::array<std::string_view, 2> CODE_PLACEHOLDERS = {"{pair1_code_pattern}",
                                                               "{pair2_code_pattern}"};

// The result points into `object` and is valid only as long as that is. A key holding JSON null
// still gives a non-null pointer, so callers can tell it from a missing key.
const util::Json* member(const util::Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// A top-level object of the resource that is not empty.
const util::Json* template_object(const util::Json& texts, const std::string& name) {
    const util::Json* found = member(texts, name);
    if (!found || !found->is_object() || found->empty()) return nullptr;
    return found;
}

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [text](std::string_view n) {
        return text.find(n) != std::string_view::npos;
    });
}

// An absent optional leaves its placeholder in the text for a later pass, but {data_rate} is
// replaced even by an empty rate. Matching includes the closing brace, so {pair} does not touch
// {pair1ChDp}. Elements that are not text are copied unchanged.
util::Json filled_script(const util::Json& script, const std::optional<std::string>& pair,
                         const std::optional<std::string>& dt, const std::string& data_rate,
                         const std::optional<std::string>& code_pattern) {
    util::Json out = util::Json::array();
    for (const auto& element : script) {
        if (!element.is_string()) {
            out.push_back(element);
            continue;
        }
        std::string text = element.get<std::string>();
        if (pair) util::replace_all(text, "{pair}", *pair);
        if (dt) util::replace_all(text, "{dt}", *dt);
        util::replace_all(text, "{data_rate}", data_rate);
        if (code_pattern) util::replace_all(text, "{code_pattern}", *code_pattern);
        out.push_back(std::move(text));
    }
    return out;
}

// An empty result means the key has no default script.
std::string default_key_for(std::string_view command_key) {
    if (command_key == "scpi_setup_multi_pair") return "default_scpi_setup_multi_pair";
    if (command_key == "scpi_save_multi_pair") return "default_scpi_save_multi_pair";
    if (command_key == "scpi_setup") return "default_scpi_setup";
    if (command_key == "scpi_save") return "default_scpi_save";
    return "";
}

// The channel numbers of one pair of a grouped step: its mapping entry, or
// the configuration's channel set when the entry is missing or empty.
std::pair<std::string, std::string> pair_channels(const ScriptStep& step, const std::string& letter,
                                                  const std::string& fallback_plus,
                                                  const std::string& fallback_minus) {
    const util::Json* entry = member(step.channel_mapping, "pair_" + letter);
    // JSON null passes this check and counts as empty below, so it selects the configured
    // channels. The throw is caught in _replace_multi_pair_placeholders, which then uses the
    // configuration for both pairs.
    if (entry && !entry->is_null() && !entry->is_object()) {
        throw std::runtime_error("channel mapping of pair " + letter + " is not an object");
    }
    // The fallback is chosen per line: an entry with only d_plus takes D- from the configuration.
    auto name = [entry](const char* key, const std::string& fallback) {
        if (!entry || entry->empty()) return fallback;
        const util::Json* value = member(*entry, key);
        if (!value) return fallback;
        return value->get<std::string>();  // a value that is not text is a fault
    };
    return {config::_extract_channel_number(name("d_plus", fallback_plus)),
            config::_extract_channel_number(name("d_minus", fallback_minus))};
}

void replace_code_placeholders(std::string& text, const std::string& first,
                               const std::string& second) {
    util::replace_all(text, CODE_PLACEHOLDERS[0], first);
    util::replace_all(text, CODE_PLACEHOLDERS[1], second);
}

}  // namespace

// The code pattern is handed down unchanged, so a script found deep in a template is still filled
// for the step's pattern. The context name serves only the warnings. An empty optional means that
// no object on the way had the key.
std::optional<util::Json> _find_commands_in_template_chain(
    const util::Json& texts, const util::Json& object, std::string_view command_key,
    std::string_view context_name, const std::string& code_pattern, std::vector<std::string>& chain,
    const LookupSettings& settings) {
    if (const util::Json* value = member(object, command_key)) {
        if (value->is_array() && !value->empty()) {
            return filled_script(*value, config::extract_pair_from_pattern_name(code_pattern),
                                 config::extract_dt_from_pattern_name(code_pattern),
                                 settings.data_rate, std::nullopt);
        }
        // A key that is present but empty still ends the search, so a pattern can switch off a
        // script its template would supply.
        return *value;
    }
    for (std::string_view reference : REFERENCE_KEYS) {
        const util::Json* named = member(object, reference);
        if (!named) continue;
        if (!named->is_string()) {
            util::warning(context_name, "的", reference, "不是模板名称");
            continue;
        }
        const std::string name = named->get<std::string>();
        // Each level adds a name not yet in the chain, which bounds the recursion. With A
        // referring to B and B back to A, the chain is [A, B] when A comes up again, and that
        // reference is skipped.
        if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
            util::warning(context_name, "的模板引用构成循环:", name, "，跳过");
            continue;
        }
        const util::Json* found = template_object(texts, name);
        if (!found) {
            util::warning(context_name, "引用的模板不存在或为空:", name);
            continue;
        }
        const util::Json* search_in = found;
        std::string search_name = name;
        // For this pattern the named template is only a switch: its own scripts are not searched,
        // just those of the template it names for the probe in use. If that one is missing, the
        // next reference key is tried.
        if (code_pattern == SLAVE_PATTERN) {
            const char* choice =
                settings.slave_probe_differential ? "probe_template" : "sma_template";
            const util::Json* sub_name = member(*found, choice);
            const util::Json* sub = sub_name && sub_name->is_string()
                                        ? template_object(texts, sub_name->get<std::string>())
                                        : nullptr;
            if (!sub) {
                util::warning("模板", name, "没有可用的", choice);
                continue;
            }
            search_in = sub;
            search_name = sub_name->get<std::string>();
        }
        chain.push_back(name);
        auto script = _find_commands_in_template_chain(texts, *search_in, command_key, search_name,
                                                       code_pattern, chain, settings);
        // Removing the name lets a sibling reference use the same template again; only a repeat
        // along one path is a cycle.
        chain.pop_back();
        if (script) return script;
    }
    return std::nullopt;
}

util::Json _get_commands_for_step(const util::Json& texts, const std::optional<ScriptStep>& step,
                                  std::string_view command_key,
                                  const std::function<util::Json(std::string_view)>& default_script,
                                  const LookupSettings& settings) {
    if (!step) {
        util::warning("没有当前测试步骤，命令", command_key, "为空");
        return util::Json::array();
    }
    const util::Json* patterns = member(texts, "code_pattern_ui");
    if (!patterns || !patterns->is_object()) {
        util::warning("测试定义文件缺少 code_pattern_ui，命令", command_key, "为空");
        return util::Json::array();
    }
    const util::Json* own = member(*patterns, step->code_pattern);
    // A named object keeps both branches of the conditional lvalues, so the reference binds to the
    // pattern's entry without copying it. A pattern with no entry searches this empty object and
    // falls through to the default.
    const util::Json empty = util::Json::object();
    const util::Json& object = own && own->is_object() ? *own : empty;

    // The multi-pair key is searched through the whole chain first, so scpi_setup_multi_pair in a
    // distant template beats scpi_setup in the pattern's own entry.
    if (step->is_grouped && (command_key == "scpi_setup" || command_key == "scpi_save")) {
        const std::string multi = std::string(command_key) + "_multi_pair";
        std::vector<std::string> chain;
        if (auto script = _find_commands_in_template_chain(texts, object, multi, step->code_pattern,
                                                           step->code_pattern, chain, settings)) {
            return _process_multi_pair_commands(*script, *step, settings.data_rate);
        }
    }
    std::vector<std::string> chain;
    if (auto script = _find_commands_in_template_chain(
            texts, object, command_key, step->code_pattern, step->code_pattern, chain, settings)) {
        return *script;
    }
    const std::string fallback = default_key_for(command_key);
    if (fallback.empty() || !default_script) return util::Json::array();
    util::info("码型", step->code_pattern, "没有", command_key, "，使用", fallback);
    // The default is returned as supplied; no placeholders are filled here.
    return default_script(fallback);
}

std::string _replace_multi_pair_placeholders(std::string text,
                                             const std::optional<ScriptStep>& step,
                                             const std::optional<std::string>& code_pattern,
                                             bool replace_channels,
                                             const std::optional<ChannelSetNames>& configured) {
    const bool has_channels = replace_channels && contains_any(text, CHANNEL_PLACEHOLDERS);
    if (!has_channels && !contains_any(text, CODE_PLACEHOLDERS)) return text;
    const std::string given = code_pattern.value_or("");
    // Without a grouped step both code placeholders get the same given pattern, and channel
    // placeholders stay in the text.
    if (!step || !step->is_grouped) {
        replace_code_placeholders(text, given, given);
        return text;
    }
    const ChannelSetNames names = configured.value_or(config::RunSettings{}.channel_sets);
    try {
        // Work is done on a copy because a bad mapping can throw after the first pair is filled;
        // the fallback below then still finds all placeholders in `text`.
        std::string out = text;
        if (has_channels) {
            const std::array<std::pair<std::string, std::string>, 2> fallbacks = {
                std::pair{names[0].d_plus, names[0].d_minus},
                std::pair{names[1].d_plus, names[1].d_minus}};
            // For k = 1 the indices are 2 and 3. A step with one pair leaves the pair2 channel
            // placeholders unfilled.
            for (std::size_t k = 0; k < 2 && k < step->pairs.size(); ++k) {
                const auto [dp, dn] =
                    pair_channels(*step, step->pairs[k], fallbacks[k].first, fallbacks[k].second);
                util::replace_all(out, CHANNEL_PLACEHOLDERS[2 * k], dp);
                util::replace_all(out, CHANNEL_PLACEHOLDERS[2 * k + 1], dn);
            }
        }
        const auto& cps = step->code_patterns;
        // With a single code pattern in the step, the second placeholder takes the given one.
        replace_code_placeholders(out, cps.size() > 0 ? cps[0] : given,
                                  cps.size() > 1 ? cps[1] : given);
        return out;
    } catch (const std::exception& e) {
        util::warning("多线对占位符替换失败，改用配置中的通道:", e.what());
    }
    // Unlike the loop above, this fills the channels of both pairs however many the step has, and
    // the code placeholders take the given pattern instead of the step's own list.
    if (has_channels) {
        const std::string_view names_in_order[] = {names[0].d_plus, names[0].d_minus,
                                                   names[1].d_plus, names[1].d_minus};
        for (std::size_t i = 0; i < CHANNEL_PLACEHOLDERS.size(); ++i) {
            util::replace_all(text, CHANNEL_PLACEHOLDERS[i],
                              config::_extract_channel_number(names_in_order[i]));
        }
    }
    replace_code_placeholders(text, given, given);
    return text;
}

// A second pass over a script the search has already filled: it adds {code_pattern}, and pair or
// dt where the first pass left them. When the step has no main pattern, the first of its list
// stands in. An empty or non-array script goes back untouched.
util::Json _process_multi_pair_commands(const util::Json& script, const ScriptStep& step,
                                        const std::string& data_rate) {
    if (!script.is_array() || script.empty()) return script;
    std::string main = step.code_pattern;
    if (main.empty() && !step.code_patterns.empty()) main = step.code_patterns.front();
    return filled_script(script, config::extract_pair_from_pattern_name(main),
                         config::extract_dt_from_pattern_name(main), data_rate, main);
}

}  // namespace kesta::instruments
