#pragma once

#include <filesystem>

namespace kesta::reports {

// True for a whole PDF: it begins with its header, its last kilobyte holds the
// trailer ("startxref" and "%%EOF"), and its cross-reference table reads
// without repair. What a full disk or a converter that was cut off leaves
// behind fails. Blocking.
bool pdf_complete(const std::filesystem::path& pdf);

}  // namespace kesta::reports
