/*
 * Renders the page in one pass from left to right: text outside the placeholders is copied, and
 * what stands between a pair of double braces is matched against a few known forms. The whole
 * configuration goes out with script escapes, single values with HTML escapes, because they land
 * in different contexts. Inserted values are not scanned again, so braces inside the configuration
 * stay plain text.
 */
#include "host/page_template.hpp"

#include "util/html_escape.hpp"

namespace kesta::host {

namespace {

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// JSON that cannot end a script element or open a comment.
std::string script_safe_json(const util::Json& value) {
    std::string text = util::dump_json(value, -1, false);
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            case '\'':
                out += "\\u0027";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string no_spaces(std::string s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

}  // namespace

std::string render_page_template(std::string_view page, const util::Json& config,
                                 bool kesta_os_mode) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto open = page.find("{{", pos);
        if (open == std::string_view::npos) break;
        auto close = page.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        std::string expr = trim(page.substr(open + 2, close - open - 2));
        // Spaces do not count in the match: "config | tojson" and "config|tojson" are the same
        // form.
        std::string compact = no_spaces(expr);
        std::optional<std::string> value;
        if (compact == "kesta_os_mode" || compact == "kesta_os_mode|tojson") {
            value = kesta_os_mode ? "true" : "false";
        } else if (compact == "config|tojson" || compact == "config|tojson|safe") {
            value = script_safe_json(config);
        } else if (compact.rfind("config.", 0) == 0) {
            std::string key = compact.substr(7);
            if (config.is_object() && config.contains(key)) {
                const auto& v = config[key];
                value = util::html_escape(v.is_string() ? v.get<std::string>() : v.dump());
            } else {
                // An unknown key renders as nothing. Only when no form matches does value stay
                // unset and the placeholder keep its braces.
                value = "";
            }
        }
        out.append(page.substr(pos, open - pos));
        if (value)
            out += *value;
        else
            out.append(page.substr(open, close + 2 - open));
        pos = close + 2;
    }
    // The rest includes an opening pair that is never closed, since pos still stands before it.
    out.append(page.substr(pos));
    return out;
}

}  // namespace kesta::host
