/*
 * Holds the request and response values that the server and the route handlers exchange, free of
 * any network type. split_target fills a request's path and query from the raw target, and the
 * Response factories build complete answers, turning file faults into a 404 instead of an
 * exception.
 */
#include "host/http_message.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "util/safe_path.hpp"

namespace kesta::host {

std::string Request::header(std::string_view name) const {
    // Lowercasing the asked name matches the keys, which are stored in lower case. A missing
    // header and an empty one both give "".
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = headers.find(key);
    return it == headers.end() ? std::string{} : it->second;
}

std::string Request::query_value(std::string_view name) const {
    auto it = query.find(std::string(name));
    return it == query.end() ? std::string{} : it->second;
}

Response Response::json(const util::Json& value, int status) {
    Response r;
    r.status = status;
    r.body = util::dump_json(value, -1, false);
    return r;
}

Response Response::text(std::string body, std::string content_type, int status) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

Response Response::not_found() {
    return text("Not Found", "text/plain; charset=utf-8", 404);
}

Response Response::file(const std::filesystem::path& path) {
    std::error_code ec;
    // The read can still fail after this check, for instance on missing permission, hence the
    // second 404 below.
    if (!std::filesystem::is_regular_file(path, ec)) return not_found();
    auto content = util::read_text_file(path);
    if (!content) return not_found();
    return text(std::move(*content), content_type_for(path));
}

Response Response::file_within(const std::filesystem::path& dir,
                               const std::filesystem::path& path) {
    auto real = util::resolve_inside(dir, path);
    if (!real) return not_found();
    // Reads the resolved path, so the content type follows the link's target and not the link's
    // own name.
    return file(*real);
}

std::string content_type_for(const std::filesystem::path& path) {
    // The size must equal the number of rows: a spare row would be an empty pair, and a file
    // without an extension would match it and get an empty type.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".mjs", "application/javascript; charset=utf-8"},
        {".map", "application/json; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".bmp", "image/bmp"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".pdf", "application/pdf"},
        {".txt", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".md", "text/markdown; charset=utf-8"},
    }};
    // Only the last extension counts, in any case: "app.js.map" is looked up as ".map" and "A.PNG"
    // as ".png".
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : types)
        if (e == ext) return std::string(type);
    return "application/octet-stream";
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Splits at the first "=", so "a=b=c" gives the value "b=c", and a bare "a" gives an empty
        // value.
        auto eq = pair.find('=');
        std::string key(pair.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        // Must come before the decoding: "1+2%2B3" becomes "1 2+3", while the other order would
        // turn the escaped plus into a blank as well.
        std::replace(key.begin(), key.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        auto k = util::percent_decode(key);
        auto v = util::percent_decode(value);
        // A pair with a malformed escape is left out without failing the rest. emplace keeps the
        // first of repeated keys, so "a=1&a=2" gives "1".
        if (k && v) out.emplace(std::move(*k), std::move(*v));
    }
    return out;
}

bool split_target(Request& request) {
    std::string_view target = request.target;
    auto q = target.find('?');
    // Cut at "?" before decoding, so an escaped "%3F" stays part of the path. The query is filled
    // even when the path is malformed and stays empty.
    auto path = util::percent_decode(target.substr(0, q));
    if (q != std::string_view::npos) request.query = parse_query(target.substr(q + 1));
    if (!path) return false;
    request.path = std::move(*path);
    return true;
}

}  // namespace kesta::host
