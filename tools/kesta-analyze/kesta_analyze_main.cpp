// kesta-analyze: analyses saved captures through the station's own dispatch,
// without a project. Exit 0 when the analysis ran, 2 for bad arguments or
// unreadable input files.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/algorithm_processor.hpp"
#include "analysis/eth_type.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"

namespace fs = std::filesystem;
using namespace kesta;

namespace {

constexpr const char* USAGE =
    "usage: kesta-analyze --pattern PAIR_B_TM_5 --file capture.bin [--protocol IEEE]\n"
    "                     [--data-rate 10Gbps] [--linearity-method "
    "oscilloscope|spectrum_analyzer]\n"
    "                     [--algorithm NAME] [--image-dir DIR] [--format json|text]\n"
    "Droop patterns take \"A10ns file;A90ns file;picture\" or one value file as --file.\n";

struct Options {
    std::string pattern, file, protocol = "IEEE", data_rate = "10Gbps",
                               linearity_method = "oscilloscope", algorithm, image_dir = "images",
                               format = "json";
};

struct BadArguments {
    std::string reason;
};

Options parse(int argc, char** argv) {
    Options o;
    const std::map<std::string, std::string Options::*> fields = {
        {"--pattern", &Options::pattern},
        {"--file", &Options::file},
        {"--protocol", &Options::protocol},
        {"--data-rate", &Options::data_rate},
        {"--linearity-method", &Options::linearity_method},
        {"--algorithm", &Options::algorithm},
        {"--image-dir", &Options::image_dir},
        {"--format", &Options::format}};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const auto f = fields.find(arg);
        if (f == fields.end()) throw BadArguments{"unknown argument " + arg};
        if (!value) {
            if (i + 1 >= argc) throw BadArguments{arg + " needs a value"};
            value = argv[++i];
        }
        o.*(f->second) = *value;
    }
    if (o.pattern.empty()) throw BadArguments{"--pattern is required"};
    if (o.file.empty()) throw BadArguments{"--file is required"};
    if (o.format != "json" && o.format != "text")
        throw BadArguments{"--format must be json or text, not " + o.format};
    if (o.linearity_method != "oscilloscope" && o.linearity_method != "spectrum_analyzer")
        throw BadArguments{"--linearity-method must be oscilloscope or spectrum_analyzer, not " +
                           o.linearity_method};
    if (analysis::algorithms_for_pattern(o.pattern).empty())
        throw BadArguments{"unknown code pattern " + o.pattern};
    if (!o.algorithm.empty()) {
        const auto algorithms = analysis::algorithms_for_pattern(o.pattern);
        if (std::find(algorithms.begin(), algorithms.end(), o.algorithm) == algorithms.end())
            throw BadArguments{"pattern " + o.pattern + " does not compute " + o.algorithm};
    }
    return o;
}

int eth_type_of(const Options& o) {
    for (int t = 1; t <= 5; ++t) {
        static const char* protocols[] = {"", "IEEE", "MGBase-T", "MGBase-T", "NBase-T", "NBase-T"};
        static const char* rates[] = {"", "10Gbps", "5Gbps", "2.5Gbps", "5Gbps", "2.5Gbps"};
        const auto lower = [](std::string s) {
            std::transform(s.begin(), s.end(), s.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            return s;
        };
        if (lower(o.protocol) == lower(protocols[t]) && lower(o.data_rate) == lower(rates[t]))
            return t;
    }
    throw BadArguments{"no Ethernet type for protocol " + o.protocol + " at " + o.data_rate +
                       " (IEEE 10Gbps, MGBase-T or NBase-T at 5Gbps or 2.5Gbps)"};
}

void require_readable(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw BadArguments{"cannot read file " + path};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BadArguments{"cannot read file " + path};
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

void check_inputs(const Options& o) {
    if (o.file.find(';') == std::string::npos) return require_readable(o.file);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto semi = o.file.find(';', start);
        parts.push_back(trim(o.file.substr(start, semi - start)));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    if (parts.size() < 3) throw BadArguments{"a path collection needs three paths joined by ';'"};
    require_readable(parts[0]);
    require_readable(parts[1]);
}

std::string pad(std::string s, std::size_t width) {
    // widths count bytes; good enough for the ASCII names of indicators
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

void print_text(const analysis::AnalysisResults& results) {
    for (const auto& [pattern, map] : results) {
        std::cout << pattern << "\n";
        if (map.empty()) std::cout << "  (no result)\n";
        for (const auto& [name, r] : map) {
            std::cout << "  " << name;
            if (r.status) std::cout << "  [" << *r.status << "]";
            std::cout << "\n";
            std::size_t width = 4;
            for (const auto& i : r.indicators)
                width = std::max(width, i.name.size());
            for (const auto& i : r.indicators)
                std::cout << "    " << pad(i.name, width) << "  " << i.value
                          << (i.unit.empty() ? "" : " " + i.unit) << "\n";
            for (const auto& [key, path] : r.result_images)
                std::cout << "    " << pad(key, width) << "  " << path << "\n";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Logs would land in whatever folder the engineer runs from.
    util::set_log_to_file(false);
    util::set_log_to_console(false);
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::cout << USAGE;
            return 0;
        }
    }
    try {
        const Options o = parse(argc, argv);
        analysis::AnalysisContext ctx;
        ctx.eth_type = eth_type_of(o);
        ctx.rate_scale = analysis::rate_scale_for(ctx.eth_type);
        ctx.linearity_method = o.linearity_method;
        ctx.language = "en";
        ctx.image_dir = o.image_dir;
        check_inputs(o);

        const std::string letter(1, *analysis::extract_pair_letter_standalone(o.pattern));
        util::Json offline = util::Json::object();
        offline[letter][*analysis::offline_key_for_pattern(o.pattern)] = o.file;
        const analysis::PatternAlgorithmMap map = {
            {o.pattern, o.algorithm.empty() ? analysis::algorithms_for_pattern(o.pattern)
                                            : std::vector<std::string>{o.algorithm}}};
        const auto results = analysis::analyze_patterns(
            map, offline, [&] { return ctx; }, false);
        if (o.format == "json")
            std::cout << util::dump_json(analysis::to_json(results)) << "\n";
        else
            print_text(results);
        return 0;
    } catch (const BadArguments& bad) {
        std::cerr << "kesta-analyze: " << bad.reason << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "kesta-analyze: " << e.what() << "\n";
        return 1;
    }
}
