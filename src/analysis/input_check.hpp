#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "analysis/algorithm_result.hpp"

namespace kesta::analysis {

// The kind of file an algorithm reads.
enum class ExpectedInput { waveform, touchstone, trace };

// Return loss reads a Touchstone file, the two-tone tests with the spectrum
// analyzer a trace CSV, everything else a waveform capture.
ExpectedInput expected_input_for(std::string_view algorithm, std::string_view linearity_method);

// Why the configured file cannot serve as that input; absent when it can.
// Looks at the first bytes only; never throws.
std::optional<InputProblem> check_input_file(const std::optional<std::string>& path,
                                             ExpectedInput expected);

// The file with its modification time; absent when it does not exist.
std::optional<SourceFile> source_file_of(const std::optional<std::string>& path);

}  // namespace kesta::analysis
