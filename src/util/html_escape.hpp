#pragma once

#include <string>
#include <string_view>

namespace kesta::util {

// Text made safe for HTML element content and quoted attributes.
std::string html_escape(std::string_view text);

}  // namespace kesta::util
