#pragma once

#include <filesystem>

namespace kesta::reports {

// Writes "Page k of N" centred at the foot of every page of the PDF, in
// place, whichever writer made it (the converters offer no numbering of
// their own here: the Debian wkhtmltopdf has no footers). The text sits in
// the bottom 0.3 in margin all writers leave. False (logged) when the file
// cannot be read or rewritten; it is then left as it was. Blocking.
bool stamp_page_numbers(const std::filesystem::path& pdf);

}  // namespace kesta::reports
