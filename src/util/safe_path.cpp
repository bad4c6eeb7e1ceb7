/*
 * Decodes a percent-escaped name, joins it to a folder as one component and finds where a path
 * really leads on disk; refusals come back as nullopt. Decoding has to precede safe_join, since
 * "%2F" shows no slash until it is decoded. safe_join looks at the text alone, while
 * resolve_inside asks the file system and so sees links.
 */
#include "util/safe_path.hpp"

namespace kesta::util {

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both hex digits must be present: "%4" at the end is refused, "%41" gives 'A'.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& dir,
                                               std::string_view name) {
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0' || c == ':') return std::nullopt;
    }
    return dir / std::filesystem::path(std::string(name));
}

std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& dir,
                                                    const std::filesystem::path& path) {
    std::error_code ec;
    auto root = std::filesystem::canonical(dir, ec);
    if (ec) return std::nullopt;
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    // Compared component by component, not as strings, so /data/ab does not count as inside
    // /data/a; dir itself does pass.
    auto r = real.begin();
    for (auto d = root.begin(); d != root.end(); ++d, ++r)
        if (r == real.end() || *r != *d) return std::nullopt;
    return real;
}

}  // namespace kesta::util
