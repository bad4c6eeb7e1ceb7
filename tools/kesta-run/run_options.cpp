/*
 * Turns the command line into a RunOptions, the help text or one line of error. Each entry of the
 * option table has a callback that checks one value and stores it in a local RunOptions; an empty
 * return means accepted, other text is the complaint. Rules that span several options are checked
 * after parsing, each only while no error is set, so the first problem found is the one reported.
 * The options are handed over only when all of that has passed.
 */
#include "kesta-run/run_options.hpp"

#include <algorithm>
#include <charconv>

#include "config/config_values.hpp"
#include "util/command_line.hpp"
#include "util/text.hpp"

namespace kesta::run {

namespace {

// Only the synopsis; the help for each option sits in the table in read_run_options, so a changed
// option may need an edit in both places.
constexpr std::string_view SUMMARY =
    "(--station URL | --lab) [--items ID,ID,... | --all | --failed] "
    "[--protocol P --data-rate R] [--repeat N] [--choice append|override|skip] "
    "[--prompt auto|stdin|COMMAND] [--report DIR] [--format text|json|junit] [--timeout S]";

// Gives the flag for the message about conflicting selections. as_set has no flag and is never
// pushed to the list the message is built from, so the empty text does not show up there.
std::string selection_name(Selection s) {
    switch (s) {
        case Selection::items:
            return "--items";
        case Selection::all:
            return "--all";
        case Selection::failed:
            return "--failed";
        case Selection::as_set:
            break;
    }
    return "";
}

// Parts are trimmed and blank ones dropped: "3, 4,,5" gives 3, 4 and 5, while "," gives an empty
// list, which --items then refuses. Order and duplicates are kept.
std::vector<std::string> split_ids(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view part : util::split(text, ',')) {
        const std::string id(util::trim(part));
        if (!id.empty()) out.push_back(id);
    }
    return out;
}

}  // namespace

// The callbacks in the table capture this function's locals by reference, so the table must not
// outlive the call.
OptionsRead read_run_options(const std::vector<std::string>& args,
                             const std::optional<std::string>& token_env) {
    RunOptions o;
    // The environment's token goes in before parsing, so that a --token on the command line
    // overwrites it.
    if (token_env) o.token = *token_env;
    std::vector<Selection> selections;
    bool station_given = false;
    // o.selection remembers just the last flag, so each one is also listed for the conflict check
    // after parsing. The empty return lets a callback pass the result straight on as "accepted".
    const auto select = [&](Selection s) {
        selections.push_back(s);
        o.selection = s;
        return std::string();
    };
    std::vector<util::Option> table{
        {"--station", "URL", "a running station, http://HOST:PORT",
         [&](std::string_view v) {
             if (v.rfind("http://", 0) != 0 || v.size() <= 7)
                 return std::string("needs http://HOST:PORT");
             o.station = std::string(v);
             station_given = true;
             return std::string();
         }},
        {"--lab", "", "start a simulated lab and a station of its own, removed afterwards",
         [&](std::string_view) {
             o.lab = true;
             return std::string();
         }},
        {"--token", "TOKEN", "the station token of a station on another host (or KESTA_TOKEN)",
         [&](std::string_view v) {
             o.token = std::string(v);
             return std::string();
         }},
        {"--items", "ID,ID,...", "test these items (a group's id takes all its items)",
         [&](std::string_view v) {
             o.items = split_ids(v);
             if (o.items.empty()) return std::string("needs at least one item id");
             return select(Selection::items);
         }},
        {"--all", "", "test every item", [&](std::string_view) { return select(Selection::all); }},
        {"--failed", "", "test the items whose results failed",
         [&](std::string_view) { return select(Selection::failed); }},
        {"--protocol", "P", "IEEE, MGBase-T or NBase-T (with --data-rate)",
         [&](std::string_view v) {
             // Kept as typed for now: a protocol can be judged only together with its data rate,
             // and the two may come in either order.
             o.protocol = std::string(v);
             return std::string();
         }},
        {"--data-rate", "R", "10Gbps, 5Gbps or 2.5Gbps (with --protocol)",
         [&](std::string_view v) {
             o.data_rate = std::string(v);
             return std::string();
         }},
        {"--repeat", "N", "trials per step, 1 to 999 (the station's setting is restored after)",
         [&](std::string_view v) {
             int n = 0;
             const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
             // The end check refuses trailing text: "12x" parses as 12 but stops at the x. A
             // number too large for int sets ec, so it is refused as well.
             if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 999)
                 return std::string("needs a whole number from 1 to 999");
             o.repeat = n;
             return std::string();
         }},
        {"--choice", "C", "items that already have results: append (default), override or skip",
         [&](std::string_view v) {
             if (v != "append" && v != "override" && v != "skip")
                 return std::string("takes append, override or skip");
             o.choice = std::string(v);
             return std::string();
         }},
        {"--prompt", "P",
         "at an operator prompt: auto (go on, default), stdin (wait for Enter) or a command "
         "run with the step in its environment",
         [&](std::string_view v) {
             // Any text other than auto and stdin counts as a command, so a blank value is the one
             // thing that can be refused here.
             if (util::trim(v).empty()) return std::string("needs auto, stdin or a command");
             o.prompt = std::string(v);
             return std::string();
         }},
        {"--report", "DIR", "copy Report.html, Report.pdf and results.json into DIR",
         [&](std::string_view v) {
             if (v.empty()) return std::string("needs a folder");
             o.report_dir = std::string(v);
             return std::string();
         }},
        {"--format", "F", "the summary on standard output: text (default), json or junit",
         [&](std::string_view v) {
             if (v == "text")
                 o.format = OutputFormat::text;
             else if (v == "json")
                 o.format = OutputFormat::json;
             else if (v == "junit")
                 o.format = OutputFormat::junit;
             else
                 return std::string("takes text, json or junit");
             return std::string();
         }},
        {"--timeout", "S", "the longest the whole run may take, in seconds (default 3600)",
         [&](std::string_view v) {
             double s = 0;
             const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
             // Written as !(s > 0) instead of s <= 0 so that "nan", which from_chars accepts, is
             // refused too: a comparison with NaN is false.
             if (ec != std::errc() || end != v.data() + v.size() || !(s > 0))
                 return std::string("needs a number of seconds above 0");
             o.timeout_s = s;
             return std::string();
         }},
        {"--resources", "DIR",
         "with --lab: the Resources folder to install (default: the one above kesta-run)",
         [&](std::string_view v) {
             o.resources = std::string(v);
             return std::string();
         }},
    };

    OptionsRead out;
    const util::CommandLineRead read = util::read_command_line(args, table);
    // Help wins over any error in the same command line, and the caller gets no options with it.
    if (read.help) {
        out.help = util::usage_text("kesta-run", SUMMARY, table);
        return out;
    }
    if (read.error) out.error = util::usage_error_text(*read.error);
    // The two flags are equal when both or neither were given; exactly one of --lab and --station
    // is required.
    if (out.error.empty() && o.lab == station_given)
        out.error =
            o.lab ? "--lab and --station exclude each other" : "give --station URL or --lab";
    if (out.error.empty()) {
        // Sorting and removing duplicates lets a repeated flag such as --all --all count once. Two
        // different flags leave two entries, named in the order of the enum: --failed --items 3
        // reports "--items and --failed exclude each other".
        std::sort(selections.begin(), selections.end());
        selections.erase(std::unique(selections.begin(), selections.end()), selections.end());
        if (selections.size() > 1)
            out.error = selection_name(selections[0]) + " and " + selection_name(selections[1]) +
                        " exclude each other";
    }
    // True when just one of the two is empty; an empty value counts as not given.
    if (out.error.empty() && o.protocol.empty() != o.data_rate.empty())
        out.error = "--protocol and --data-rate go together";
    if (out.error.empty() && !o.protocol.empty()) {
        const auto& known = config::KNOWN_COMBINATIONS;
        // Protocol and rate must match within the same entry, ignoring case. Two values that are
        // each known can still form an unknown pair, which is why the message below lists whole
        // pairs.
        const auto found =
            std::find_if(known.begin(), known.end(), [&](const config::Combination& c) {
                return util::ascii_lower(c.protocol) == util::ascii_lower(o.protocol) &&
                       util::ascii_lower(c.data_rate) == util::ascii_lower(o.data_rate);
            });
        if (found == known.end()) {
            std::string pairs;
            for (const auto& c : known)
                pairs += (pairs.empty() ? "" : ", ") + std::string(c.protocol) + " " +
                         std::string(c.data_rate);
            out.error = "unknown protocol and data rate " + o.protocol + " " + o.data_rate +
                        " (known: " + pairs + ")";
        } else {
            // The table's spelling replaces the typed one, so "ieee" goes on as the entry writes
            // it and later code need not ignore case.
            o.protocol = std::string(found->protocol);
            o.data_rate = std::string(found->data_rate);
        }
    }
    if (out.error.empty() && !o.resources.empty() && !o.lab)
        out.error = "--resources goes with --lab";
    // Filled last and only without an error, so a caller can take the presence of options as
    // success.
    if (out.error.empty()) out.options = std::move(o);
    return out;
}

}  // namespace kesta::run
