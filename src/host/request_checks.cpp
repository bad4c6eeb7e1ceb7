/*
 * Turns request bodies into typed values a route can use, or throws BadRequest carrying the answer
 * to send. Object and array bodies both go through parse_body, inline or on the worker pool.
 * BodyFields then reads single fields, with find as the shared lookup that treats null like a
 * missing field. Type errors pass through wrong_field, which attaches a message key and parameters
 * for BadRequest::answer to fill in later. BodyFields holds only a reference, so the parsed body
 * must outlive it.
 */
#include "host/request_checks.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "util/offload.hpp"

namespace kesta::host {

namespace {

// The path is a view, so an entry must point at text that lives as long as the table, as the
// string literals below do.
struct RouteLimit {
    std::string_view path;
    std::size_t bytes;
};

// The item tree is the largest body the page sends (its template is 30 KB);
// a selection for a report names a few hundred trials. The engine refuses a
// polling body above its own payload bound, closing that session.
constexpr std::array<RouteLimit, 3> ROUTE_LIMITS{{
    {"/save_items", 2 * 1024 * 1024},
    {"/api/save_report", 256 * 1024},
    {"/socket.io/", 2 * 1024 * 1024},
}};

// Above this a body is parsed on the worker pool.
constexpr std::size_t PARSE_ON_LOOP_LIMIT = 64 * 1024;

// An empty text is blank too, since all_of holds when there is nothing to test. The unsigned char
// parameter matters: isspace is undefined for the negative values UTF-8 bytes can have as plain
// char.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isspace(c) != 0; });
}

// The depth and width refusals come before the general one, so a body over a limit is told which
// limit it broke instead of only being called invalid.
util::Json parse_body(const std::string& body, bool array, bool empty_is_object) {
    if (!array && empty_is_object && blank(body)) return util::Json::object();
    util::JsonParse parsed = util::parse_json_bounded(body, REQUEST_JSON_LIMITS);
    if (parsed.too_deep)
        throw BadRequest("请求内容嵌套超过 " + std::to_string(REQUEST_JSON_LIMITS.max_depth) +
                         " 层, 已拒绝");
    if (parsed.too_wide)
        throw BadRequest("请求内容中的对象超过 " + std::to_string(REQUEST_JSON_LIMITS.max_members) +
                         " 个成员, 已拒绝");
    const char* wanted = array ? "JSON 数组" : "JSON 对象";
    // The expected kind is given as a nested text_key, so answer() can put its translation inside
    // the outer message.
    const util::Json params{
        {"expected", {{"text_key", array ? "field_kind_array" : "field_kind_object"}}}};
    if (!parsed.value)
        throw BadRequest(
            "请求内容 (body) 应为" + std::string(wanted) + " (" + parsed.error + "), 已拒绝",
            "request_body_invalid", params, "body");
    if (array ? !parsed.value->is_array() : !parsed.value->is_object())
        throw BadRequest("请求内容 (body) 应为" + std::string(wanted) + ", 已拒绝",
                         "request_body_invalid", params, "body");
    return std::move(*parsed.value);
}

}  // namespace

// Without a key or a lookup function the log text itself is sent. Otherwise a copy of the
// parameters is resolved first: {"expected": {"text_key": "field_kind_array"}} becomes the text of
// field_kind_array, and only then is the outer message filled. Plain values such as a field name
// pass through unchanged.
Response BadRequest::answer(const MessageText& text) const {
    std::string message = what();
    if (!key_.empty() && text) {
        util::Json filled = params_.is_object() ? params_ : util::Json::object();
        for (auto& [name, value] : filled.items()) {
            if (value.is_object() && value.contains("text_key"))
                value = text(value["text_key"].get<std::string>(),
                             value.value("params", util::Json::object()));
        }
        message = text(key_, filled);
    }
    util::Json body{{"status", "error"}, {"message", message}};
    if (!field_.empty()) body["field"] = field_;
    if (!reason_.empty()) body["reason"] = reason_;
    return Response::json(body, status_);
}

// An unset lock counts as unlocked. The message is looked up here already, so the exception
// carries no key and answer() sends its text as it stands, with the reason beside it.
void refuse_if_project_locked(const ProjectLock& lock,
                              const std::function<std::string(const std::string&)>& message) {
    const std::string why = lock ? lock() : std::string();
    if (!why.empty()) throw BadRequest(message(why), {}, 409, why);
}

// The path is compared whole and the method plays no part: "/save_items" gets 2 MiB, while
// "/save_items/" falls to the 64 KB default.
std::size_t body_limit_for(std::string_view, std::string_view path) {
    for (const auto& [route, bytes] : ROUTE_LIMITS)
        if (path == route) return bytes;
    return DEFAULT_BODY_LIMIT;
}

util::Json json_object_body(const Request& request, bool empty_is_object) {
    return parse_body(request.body, false, empty_is_object);
}

util::Json json_array_body(const Request& request) {
    return parse_body(request.body, true, false);
}

boost::asio::awaitable<util::Json> json_body_off_loop(const Request& request, bool array) {
    // The bound is inclusive: 65536 bytes are parsed right here, one byte more goes to the pool.
    if (request.body.size() <= PARSE_ON_LOOP_LIMIT)
        co_return parse_body(request.body, array, false);
    // The lambda owns a copy of the body, so the worker does not touch the request.
    auto parse = [body = request.body, array] { return parse_body(body, array, false); };
    co_return co_await util::offload(std::move(parse));
}

// `kind` picks the translated type name and `expected` goes into the log text, so a caller must
// pass two that describe the same type.
void wrong_field(std::string_view name, std::string_view kind, std::string_view expected) {
    throw BadRequest(
        "请求字段 \"" + std::string(name) + "\" 应为" + std::string(expected),
        "request_field_invalid",
        {{"field", name}, {"expected", {{"text_key", "field_kind_" + std::string(kind)}}}},
        std::string(name));
}

void check_request_path(std::string_view field, std::string_view path) {
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char c : path) {
        // Bytes from 0x80 up pass, so UTF-8 names are accepted; this relies on c being unsigned.
        // An escape character is reported as "0x1b": high half 1, low half 11, which is the digit
        // b.
        if (c >= 0x20 && c != 0x7f) continue;
        const std::string shown =
            c == 0 ? std::string("NUL") : std::string{'0', 'x', hex[c >> 4], hex[c & 15]};
        throw BadRequest(
            "请求字段 \"" + std::string(field) + "\" 的路径含有控制字符 (" + shown + "), 已拒绝",
            "request_path_control", {{"field", field}, {"character", shown}}, std::string(field));
    }
}

// The pointer leads into body_ and is good only while that value lives unchanged. A body that is
// not an object has no fields, so each read takes its fallback.
const util::Json* BodyFields::find(std::string_view name) const {
    if (!body_.is_object()) return nullptr;
    auto it = body_.find(name);
    if (it == body_.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string BodyFields::text(std::string_view name, std::string_view fallback) const {
    return optional_text(name).value_or(std::string(fallback));
}

std::optional<std::string> BodyFields::optional_text(std::string_view name) const {
    const util::Json* value = find(name);
    if (!value) return std::nullopt;
    if (!value->is_string()) wrong_field(name, "text", "文本");
    return value->get<std::string>();
}

std::string BodyFields::path(std::string_view name) const {
    // A missing path becomes "" and passes the check, so the route decides what an empty path
    // means.
    std::string value = text(name);
    check_request_path(name, value);
    return value;
}

bool BodyFields::flag(std::string_view name, bool fallback) const {
    const util::Json* value = find(name);
    if (!value) return fallback;
    if (!value->is_boolean()) wrong_field(name, "boolean", "布尔值 (true 或 false)");
    return value->get<bool>();
}

util::Json BodyFields::object(std::string_view name) const {
    const util::Json* value = find(name);
    if (!value) return util::Json::object();
    if (!value->is_object()) wrong_field(name, "object", "对象");
    return *value;
}

std::vector<long long> BodyFields::integers(std::string_view name) const {
    std::vector<long long> out;
    const util::Json* value = find(name);
    if (!value) return out;
    if (!value->is_array()) wrong_field(name, "integers", "整数数组");
    for (const auto& item : *value) {
        // One wrong element refuses the whole list, so a route never acts on part of it. Order and
        // duplicates are kept.
        if (!item.is_number_integer()) wrong_field(name, "integers", "整数数组");
        out.push_back(item.get<long long>());
    }
    return out;
}

// The value keeps its JSON type, so 7 and "7" stay different identities.
util::Json BodyFields::id(std::string_view name) const {
    const util::Json* value = find(name);
    if (!value) return nullptr;
    if (!value->is_number_integer() && !value->is_string()) wrong_field(name, "id", "整数或文本");
    return *value;
}

util::Json BodyFields::ids(std::string_view name) const {
    const util::Json* value = find(name);
    if (!value) return util::Json::array();
    if (!value->is_array()) wrong_field(name, "ids", "整数或文本的数组");
    for (const auto& item : *value)
        if (!item.is_number_integer() && !item.is_string())
            wrong_field(name, "ids", "整数或文本的数组");
    return *value;
}

}  // namespace kesta::host
