// kesta-analyze: analyses saved captures through the station's own dispatch,
// without a project: one capture named on the command line, or every entry
// of a manifest in one process, several at a time. Exit 0 when the analysis
// ran, 2 for bad arguments, unreadable input files or an unusable manifest.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kesta-analyze/batch.hpp"
#include "kesta-analyze/request.hpp"
#include "util/command_line.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"

using namespace kesta;

namespace {

// Printed on standard output for --help only; bad arguments get a single line on standard error
// instead.
constexpr const char* USAGE =
    "usage: kesta-analyze --pattern PAIR_B_TM_5 --file capture.bin [--protocol IEEE]\n"
    "                     [--data-rate 10Gbps] [--linearity-method "
    "oscilloscope|spectrum_analyzer]\n"
    "                     [--algorithm NAME] [--image-dir DIR] [--no-images]\n"
    "                     [--format json|text]\n"
    "       kesta-analyze --manifest captures.json [-j N] [--image-dir DIR] [--no-images]\n"
    "Droop patterns take \"A10ns file;A90ns file;picture\" or one value file as --file.\n"
    "A manifest is a JSON array of {\"id\", \"pattern\", \"file\", and optionally \"protocol\",\n"
    "\"data_rate\", \"linearity_method\", \"algorithm\"}, paths relative to its folder. One\n"
    "JSON line per entry, in its order: {\"id\", \"pattern\", \"results\"} or {\"id\",\n"
    "\"pattern\", \"error\"}. Images go to DIR/<id>/; N defaults to the number of cores.\n";

struct Options {
    analyze::Request request;
    // jobs stays text until jobs_of reads it, so that empty can mean "not given".
    std::string image_dir = "images", format = "json", manifest, jobs;
    bool no_images = false;
};

// Not derived from std::exception, so main needs a handler of its own for it, and that handler is
// what separates exit status 2 from 1.
struct BadArguments {
    std::string reason;
};

// Absent for --help.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    // Names of the value options in the order they were applied, kept so that those a manifest run
    // does not accept can be refused by name.
    std::vector<std::string> given;
    // Builds an option that stores its value in field and notes its name. The callback refers to o
    // and given, so the table must not outlive this call. It returns no error; values are checked
    // after the whole line is read, when it is known whether a manifest was named.
    const auto text = [&given](const char* name, std::string& field) {
        return util::Option{name, "VALUE", "", [&given, &field, name](std::string_view value) {
                                field = std::string(value);
                                given.emplace_back(name);
                                return std::string();
                            }};
    };
    const std::vector<util::Option> table{
        text("--pattern", o.request.pattern),
        text("--file", o.request.file),
        text("--protocol", o.request.protocol),
        text("--data-rate", o.request.data_rate),
        text("--linearity-method", o.request.linearity_method),
        text("--algorithm", o.request.algorithm),
        text("--image-dir", o.image_dir),
        text("--format", o.format),
        text("--manifest", o.manifest),
        text("--jobs", o.jobs),
        text("-j", o.jobs),
        {"--no-images", "", "",
         [&o](std::string_view) {
             // Not noted in given, which is why --no-images is accepted with a manifest too.
             o.no_images = true;
             return std::string();
         }},
    };
    const util::CommandLineRead read = util::read_command_line(argc, argv, table);
    // Help comes before the checks below, so it works without the required options.
    if (read.help) return std::nullopt;
    if (read.error) throw BadArguments{util::tool_usage_error_text(*read.error)};
    if (!o.manifest.empty()) {
        // With a manifest the pattern, file and analysis settings come from its entries. Here
        // --manifest m.json --format text is refused, naming --format, and the checks for a single
        // capture are skipped.
        for (const auto& arg : given)
            if (arg != "--manifest" && arg != "--jobs" && arg != "-j" && arg != "--image-dir")
                throw BadArguments{arg + " is not used with --manifest (it belongs to an entry)"};
        return o;
    }
    if (!o.jobs.empty()) throw BadArguments{"-j needs --manifest"};
    if (o.request.pattern.empty()) throw BadArguments{"--pattern is required"};
    if (o.request.file.empty()) throw BadArguments{"--file is required"};
    if (o.format != "json" && o.format != "text")
        throw BadArguments{"--format must be json or text, not " + o.format};
    return o;
}

unsigned jobs_of(const std::string& text) {
    // hardware_concurrency() may return 0 when the number of cores is unknown, hence the lower
    // bound of 1.
    if (text.empty()) return std::max(1u, std::thread::hardware_concurrency());
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be consumed: "4x" stops at the x and is refused, and so are "0", "1025",
    // a leading sign and a number too large for unsigned.
    if (ec != std::errc{} || end != text.data() + text.size() || n < 1 || n > 1024)
        throw BadArguments{"-j needs a number of analyses from 1 to 1024, not " + text};
    return n;
}

std::string pad(std::string s, std::size_t width) {
    // widths count bytes; good enough for the ASCII names of indicators
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

void print_text(const std::string& pattern, const analysis::AlgorithmMap& map) {
    std::cout << pattern << "\n";
    if (map.empty()) std::cout << "  (no result)\n";
    for (const auto& [name, r] : map) {
        std::cout << "  " << name;
        if (r.status) std::cout << "  [" << *r.status << "]";
        std::cout << "\n";
        // The column fits the longest indicator name and is at least 4 wide. Image keys and the
        // note labels are not measured, so a longer one pushes its own text to the right.
        std::size_t width = 4;
        for (const auto& i : r.indicators)
            width = std::max(width, i.name.size());
        for (const auto& i : r.indicators)
            std::cout << "    " << pad(i.name, width) << "  " << i.value
                      << (i.unit.empty() ? "" : " " + i.unit) << "\n";
        for (const auto& [key, path] : r.result_images)
            std::cout << "    " << pad(key, width) << "  " << path << "\n";
        // Writes one line from the parts that are set, for example "input  kind (not judged):
        // detail [path]".
        const auto note = [&](const char* label, const analysis::InputProblem& p) {
            std::cout << "    " << pad(label, width) << "  " << p.kind
                      << (p.no_verdict ? " (not judged)" : "")
                      << (p.detail.empty() ? "" : ": " + p.detail)
                      << (p.path.empty() ? "" : " [" + p.path + "]") << "\n";
        };
        if (r.input_problem) note("input", *r.input_problem);
        if (r.image_problem) note("image", *r.image_problem);
    }
}

int analyse_one(const Options& o) {
    auto prepared = analyze::prepare(o.request, o.image_dir, !o.no_images);
    // A refused request counts as a bad argument, so it ends with status 2 like an error on the
    // command line. An exception from the analysis itself passes on to main and gives 1.
    if (const auto* refused = std::get_if<analyze::Refusal>(&prepared))
        throw BadArguments{refused->reason};
    const auto map = analyze::run(std::get<analyze::Job>(prepared));
    if (o.format == "json") {
        util::Json out = util::Json::object();
        // The result is wrapped in an object keyed by the pattern as it was given on the command
        // line.
        out[o.request.pattern] = analysis::to_json(map);
        std::cout << util::dump_json(out) << "\n";
    } else {
        print_text(o.request.pattern, map);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Logs would land in whatever folder the engineer runs from.
    util::set_log_to_file(false);
    util::set_log_to_console(false);
    try {
        const std::optional<Options> read = parse(argc, argv);
        if (!read) {
            std::cout << USAGE;
            return 0;
        }
        const Options& o = *read;
        if (o.manifest.empty()) return analyse_one(o);
        analyze::BatchOptions batch;
        batch.manifest = o.manifest;
        // May throw BadArguments, so a bad -j is reported before the manifest is opened.
        batch.jobs = jobs_of(o.jobs);
        batch.image_dir = o.image_dir;
        batch.draw_images = !o.no_images;
        // Progress rewrites its line in place, which only makes sense on a terminal; with standard
        // error redirected to a file or pipe a null pointer turns it off.
        return analyze::run_batch(batch, std::cout, std::cerr,
                                  ::isatty(STDERR_FILENO) ? &std::cerr : nullptr);
    } catch (const BadArguments& bad) {
        std::cerr << "kesta-analyze: " << bad.reason << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "kesta-analyze: " << e.what() << "\n";
        // Covers failures while running, such as a batch that could not keep one of its lines.
        return 1;
    }
}
