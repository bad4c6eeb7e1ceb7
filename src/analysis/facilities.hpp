#pragma once

#include <cstddef>
#include <vector>

namespace kesta::analysis {

// Work that the first analysis of a process would otherwise pay for, done
// ahead of it. Safe beside running analyses: plans and charts are made under
// their own locks.

// The FFT lengths the measurements use at any data rate.
std::vector<std::size_t> common_fft_lengths();

// Makes the FFT plans of those lengths. Throws on failure.
void prepare_signal_processing();

// Opens the chart library's first stream (driver, cairo, fonts with Chinese
// glyphs) by drawing a small chart to a temporary file. Throws on failure.
void prepare_plotting();

}  // namespace kesta::analysis
