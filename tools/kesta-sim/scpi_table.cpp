/*
 * Compiles SCPI header patterns into lists of nodes and matches incoming headers against them.
 * add() expands bracketed nodes into separate entries and stores each node's short and long form
 * in upper case. find() cuts a header up the same way and returns the first entry that fits, with
 * the suffixes filled in and the arguments left empty. The handler pointer it returns points into
 * entries_, so a later add() can invalidate it.
 */
#include "kesta-sim/scpi_table.hpp"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::sim {

namespace {

// One leading colon is dropped, so ":WAV:YINC" and "WAV:YINC" give the same nodes.
std::vector<std::string_view> split_nodes(std::string_view header) {
    if (!header.empty() && header.front() == ':') header.remove_prefix(1);
    return util::split(header, ':');
}

}  // namespace

void ScpiTable::add(std::string_view pattern, ScpiHandler handler) {
    // An optional node ("[:SENSe]") gives the pattern with and without it.
    const std::size_t open = pattern.find('[');
    // Only the first bracket pair is resolved here; the recursive calls take the next ones, so a
    // pattern with two optional nodes ends up as four entries.
    if (open != std::string_view::npos) {
        const std::size_t close = pattern.find(']', open);
        if (close == std::string_view::npos) throw std::invalid_argument("unclosed [ in pattern");
        std::string with(pattern.substr(0, open));
        with.append(pattern.substr(open + 1, close - open - 1)).append(pattern.substr(close + 1));
        std::string without(pattern.substr(0, open));
        without.append(pattern.substr(close + 1));
        const std::size_t first = entries_.size();
        add(with, handler);
        add(without, std::move(handler));
        // The recursive calls stored the expanded texts. Putting the bracketed pattern back lets
        // patterns() show it as it was added.
        for (std::size_t i = first; i < entries_.size(); ++i)
            entries_[i].pattern = std::string(pattern);
        return;
    }
    Entry entry;
    entry.pattern = std::string(pattern);
    entry.handler = std::move(handler);
    if (!pattern.empty() && pattern.back() == '?') {
        entry.query = true;
        pattern.remove_suffix(1);
    }
    for (std::string_view text : split_nodes(pattern)) {
        Node node;
        if (!text.empty() && text.back() == '#') {
            node.suffix = true;
            text.remove_suffix(1);
        }
        // The short form ends before the first lower-case letter: "WAVeform" gives "WAV" and
        // "WAVEFORM". A node without lower-case letters gets two equal forms.
        std::size_t n = 0;
        while (n < text.size() && !std::islower(static_cast<unsigned char>(text[n])))
            ++n;
        node.short_form = util::ascii_upper(text.substr(0, n));
        node.long_form = util::ascii_upper(text);
        entry.nodes.push_back(std::move(node));
    }
    entries_.push_back(std::move(entry));
}

std::optional<std::pair<const ScpiHandler*, ScpiCall>> ScpiTable::find(
    std::string_view header) const {
    bool query = false;
    if (!header.empty() && header.back() == '?') {
        query = true;
        header.remove_suffix(1);
    }
    const auto nodes = split_nodes(header);
    for (const Entry& entry : entries_) {
        if (entry.query != query || entry.nodes.size() != nodes.size()) continue;
        ScpiCall call;
        bool match = true;
        for (std::size_t i = 0; i < nodes.size() && match; ++i) {
            std::string word = util::ascii_upper(nodes[i]);
            const Node& node = entry.nodes[i];
            if (node.suffix) {
                // "CHAN2" is split into "CHAN" and 2, and a bare "CHAN" counts as 1. At most four
                // digits are converted, which keeps stoi within the range of int.
                std::size_t digits = word.size();
                while (digits > 0 && std::isdigit(static_cast<unsigned char>(word[digits - 1]))) {
                    --digits;
                }
                int suffix = 1;
                if (digits < word.size() && word.size() - digits <= 4) {
                    suffix = std::stoi(word.substr(digits));
                }
                word.resize(digits);
                call.suffixes.push_back(suffix);
            }
            match = word == node.short_form || word == node.long_form;
        }
        if (match) return std::make_pair(&entry.handler, std::move(call));
    }
    return std::nullopt;
}

std::vector<std::string> ScpiTable::patterns() const {
    std::vector<std::string> out;
    // The expansions of one pattern lie next to each other, so comparing with the last one written
    // folds them together.
    for (const Entry& e : entries_)
        if (out.empty() || out.back() != e.pattern) out.push_back(e.pattern);
    return out;
}

std::optional<double> parse_number(std::string_view text) {
    const auto value = util::parse_decimal(text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

// Nodes are only upper-cased, not shortened: ":chan1:scal?" gives "CHAN1:SCAL?", while a long form
// stays long.
std::string canonical_header(std::string_view header) {
    std::string out;
    for (std::string_view node : split_nodes(header)) {
        if (!out.empty()) out += ':';
        out += util::ascii_upper(node);
    }
    return out;
}

}  // namespace kesta::sim
