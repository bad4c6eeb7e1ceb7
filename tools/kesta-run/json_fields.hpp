#pragma once

#include <string>

#include "util/json_file.hpp"

namespace kesta::run {

// Reading the station's answers, which may lack a field or give it another
// type: a text field's text ("" when missing, null or no text); an id, as
// the station compares ids, as text; an integer field, also given as text.
std::string text_of(const util::Json& record, const char* key);
std::string id_text(const util::Json& id);
int int_of(const util::Json& record, const char* key, int fallback = 0);

}  // namespace kesta::run
