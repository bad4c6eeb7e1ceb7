#pragma once

#include <string>
#include <string_view>

#include "util/json_file.hpp"

namespace kesta::util {

// What the layers below the server know of the page: events go to every
// connected page or to one of them. Called on the loop only.
class PushEndpoint {
  public:
    virtual ~PushEndpoint() = default;
    virtual void emit_all(std::string_view event, const Json& data) = 0;
    virtual void emit_to(std::string_view client_id, std::string_view event, const Json& data) = 0;
};

}  // namespace kesta::util
