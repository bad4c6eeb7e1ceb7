#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kesta::run {

enum class Selection {
    as_set,  // the station's own selection
    items,   // --items
    all,     // --all
    failed,  // --failed: the items whose results say FAIL
};

enum class OutputFormat { text, json, junit };

// What one kesta-run is asked to do, read from its command line.
struct RunOptions {
    std::string station;  // http://HOST:PORT; empty with --lab
    bool lab = false;
    std::string token;  // --token, else KESTA_TOKEN
    Selection selection = Selection::as_set;
    std::vector<std::string> items;   // ids (leaves or groups) as text
    std::string protocol, data_rate;  // both or neither, as the station spells them
    std::optional<int> repeat;        // 1..999
    std::string choice = "append";    // for items that already have results
    std::string prompt = "auto";      // auto, stdin or a command
    std::string report_dir;           // empty: no copies
    OutputFormat format = OutputFormat::text;
    double timeout_s = 3600;
    std::string resources;  // --lab: the Resources folder to install
};

struct OptionsRead {
    std::optional<RunOptions> options;  // absent with help or an error
    std::string help;                   // the help text when asked for
    std::string error;                  // one line
};

// `token_env` is KESTA_TOKEN's value when set.
OptionsRead read_run_options(const std::vector<std::string>& args,
                             const std::optional<std::string>& token_env);

}  // namespace kesta::run
