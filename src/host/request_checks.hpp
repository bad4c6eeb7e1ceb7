#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/http_message.hpp"
#include "util/json_file.hpp"

namespace kesta::host {

// The text of a message key in the station's language, parameters filled.
using MessageText = std::function<std::string(const std::string& key, const util::Json& params)>;

// A request refused before its route acts: answered with `status` and
// {"status": "error", "message", "field"}; nothing has changed. A refusal
// with a message key answers that message in the page's language (what()
// stays the log's text); a parameter given as {"text_key", "params"} is
// itself a message looked up first.
class BadRequest : public std::runtime_error {
  public:
    explicit BadRequest(const std::string& message, std::string field = {}, int status = 400,
                        std::string reason = {})
        : std::runtime_error(message),
          field_(std::move(field)),
          status_(status),
          reason_(std::move(reason)) {}
    BadRequest(const std::string& log_text, std::string key, util::Json params, std::string field,
               int status = 400)
        : std::runtime_error(log_text),
          field_(std::move(field)),
          status_(status),
          key_(std::move(key)),
          params_(std::move(params)) {}
    const std::string& field() const { return field_; }
    int status() const { return status_; }
    // For programs: why, as a key ("test_in_progress"); empty for a bad field.
    const std::string& reason() const { return reason_; }
    const std::string& key() const { return key_; }
    Response answer(const MessageText& text = {}) const;

  private:
    std::string field_;
    int status_;
    std::string reason_;
    std::string key_;
    util::Json params_;
};

// Why the project must not change now, as a message key; empty when it may.
using ProjectLock = std::function<std::string()>;

// Refuses a change of the project (409, the reason and its message) while
// `lock` names a reason; the route has changed nothing yet.
void refuse_if_project_locked(const ProjectLock& lock,
                              const std::function<std::string(const std::string&)>& message);

// A request body never nests near this deep (the item tree nests 7 levels)
// nor holds this many members in one object.
inline constexpr util::JsonLimits REQUEST_JSON_LIMITS{32, 1000};

// Bodies of every route not listed in body_limit_for: settings, selections,
// dialog options. Each is a few KB at most.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 64 * 1024;

// Bytes a route's body may hold; the server refuses a larger one (413)
// before reading it.
std::size_t body_limit_for(std::string_view method, std::string_view path);

// The body parsed as a JSON object within REQUEST_JSON_LIMITS; a blank body
// counts as {} when empty_is_object. Too deep, too wide, not JSON or not an
// object: BadRequest naming the field "body".
util::Json json_object_body(const Request& request, bool empty_is_object = false);
// The same for a route that takes an array.
util::Json json_array_body(const Request& request);
// The same, parsed on the worker pool when the body is large, so a big item
// tree never holds the loop.
boost::asio::awaitable<util::Json> json_body_off_loop(const Request& request, bool array);

// Reads the fields of a request body by type; a field of another type is
// refused with BadRequest naming it. A missing field or null takes the
// fallback. Nothing here throws the JSON library's own errors.
class BodyFields {
  public:
    explicit BodyFields(const util::Json& body) : body_(body) {}

    std::string text(std::string_view name, std::string_view fallback = "") const;
    std::optional<std::string> optional_text(std::string_view name) const;
    // A file path: a text without control characters (a NUL would end the
    // name the system sees before the one every check saw).
    std::string path(std::string_view name) const;
    bool flag(std::string_view name, bool fallback = false) const;
    // An object; an empty one when missing.
    util::Json object(std::string_view name) const;
    // An array of integers; empty when missing.
    std::vector<long long> integers(std::string_view name) const;
    // An item identity: an integer or a text; null when missing.
    util::Json id(std::string_view name) const;
    // An array of item identities; empty when missing.
    util::Json ids(std::string_view name) const;

  private:
    const util::Json* find(std::string_view name) const;
    const util::Json& body_;
};

// The field `name` holds another type than `kind` ("text", "boolean",
// "object", "integers", "id", "ids"): messages.request_field_invalid with
// messages.field_kind_<kind>, logged as "请求字段 <name> 应为<expected>".
[[noreturn]] void wrong_field(std::string_view name, std::string_view kind,
                              std::string_view expected);

// Refuses a path from a request that holds a control character, NUL
// included, before any other rule looks at it.
void check_request_path(std::string_view field, std::string_view path);

}  // namespace kesta::host
