#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instruments/visa/session.hpp"
#include "util/json_file.hpp"

namespace kesta::instruments {

// The fields of an "*IDN?" reply, each trimmed; "" where the reply has fewer.
struct IdentityFields {
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::string version;
    std::size_t field_count = 0;
};

IdentityFields split_identity(std::string_view reply);

// Asks "*IDN?". With `socket_retry`, terminations "\n" first and, when that
// fails for any reason, "\r\n" once more. Blocks: run it off the loop.
std::string query_identity(visa::Session& session, bool socket_retry);

// The manufacturer field names the maker: it contains `maker_name`, compared
// without regard to case.
bool is_maker(std::string_view manufacturer, std::string_view maker_name);

// Accepted when the maker matches and the model is exactly one of `supported_models`.
bool _check_device_model(std::string_view manufacturer, std::string_view model,
                         std::string_view maker_name,
                         const std::vector<std::string>& supported_models);

// The `supported_models` texts of a device type's object in the test
// definition file; empty when absent or not a list.
std::vector<std::string> supported_models_of(const util::Json& ui_texts,
                                             std::string_view device_type);

// The `scope_port` setting: absent, "", or a number <= 0 mean no port.
// Throws std::invalid_argument for a value that is not an integer.
std::optional<int> parse_scope_port(const util::Json& value);

}  // namespace kesta::instruments
