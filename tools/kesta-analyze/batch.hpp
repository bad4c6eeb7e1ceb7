#pragma once

#include <filesystem>
#include <iosfwd>

namespace kesta::analyze {

struct BatchOptions {
    std::filesystem::path manifest;
    unsigned jobs = 1;                           // analyses at once
    std::filesystem::path image_dir = "images";  // one folder per entry below it
    bool draw_images = true;
};

// Analyses every manifest entry, `jobs` at a time, and writes one JSON line
// per entry to `out` in the manifest's order, each as soon as the entries
// before it are written. `progress`, when given, gets a line that is
// rewritten after every entry. Exit status: 0 when every entry got its line
// (a refused entry's line names its reason), 2 when the manifest cannot be
// used (the reason goes to `err`). Throws when a line could not be kept,
// after the other workers have finished.
int run_batch(const BatchOptions& options, std::ostream& out, std::ostream& err,
              std::ostream* progress);

}  // namespace kesta::analyze
