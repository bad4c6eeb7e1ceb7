#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::host {

struct Request {
    std::string method;                          // "GET", "POST", ...
    std::string target;                          // as received, with the query
    std::string path;                            // percent-decoded, without the query
    std::map<std::string, std::string> query;    // decoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string remote_address;
    std::string local_address;
    std::string route_tail;  // what a prefix route left of the path

    std::string header(std::string_view name) const;
    std::string query_value(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string content_type = "application/json; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // UTF-8 with non-ASCII as is.
    static Response json(const util::Json& value, int status = 200);
    static Response text(std::string body, std::string content_type = "text/plain; charset=utf-8",
                         int status = 200);
    static Response not_found();
    // The file's content with a type from its extension; 404 when it is not
    // a readable regular file.
    static Response file(const std::filesystem::path& path);
    // The same for a file that must resolve, links followed, inside `dir`.
    static Response file_within(const std::filesystem::path& dir,
                                const std::filesystem::path& path);
};

std::string content_type_for(const std::filesystem::path& path);

// Splits "a=1&b=%20x" into decoded pairs ("+" is a blank here).
std::map<std::string, std::string> parse_query(std::string_view query);

// Fills path and query from target. False when the path has a malformed
// escape.
bool split_target(Request& request);

}  // namespace kesta::host
