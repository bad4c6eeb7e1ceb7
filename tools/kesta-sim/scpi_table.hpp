#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesta::sim {

// What a matched command hands its handler: the numeric suffixes of the
// header's nodes ("CHAN2" gives 2) and the argument text after the header.
struct ScpiCall {
    std::vector<int> suffixes;
    std::string arguments;
};

// A reply is sent without its termination; no reply for a plain command.
using ScpiHandler = std::function<std::optional<std::string>(const ScpiCall&)>;

// SCPI headers written the usual way: upper case marks the short form
// ("WAVeform:YINCrement?" matches "WAV:YINC?" and the long form, in any
// case); "#" after a node takes a numeric suffix ("CHANnel#:SCALe"); a
// node in brackets may be left out ("[:SENSe]:FREQuency:CENTer").
class ScpiTable {
  public:
    void add(std::string_view pattern, ScpiHandler handler);
    // The handler and call of the first entry matching the header, if any.
    std::optional<std::pair<const ScpiHandler*, ScpiCall>> find(std::string_view header) const;
    // Every pattern as added ("CHANnel#:SCALe?"), once each, in order.
    std::vector<std::string> patterns() const;

  private:
    struct Node {
        std::string short_form;  // upper case
        std::string long_form;   // upper case
        bool suffix = false;
    };
    struct Entry {
        std::string pattern;
        std::vector<Node> nodes;
        bool query = false;
        ScpiHandler handler;
    };
    std::vector<Entry> entries_;
};

// The header of one command in its canonical short form ("CHAN1:SCAL?"),
// for settings that are stored without a table entry.
std::string canonical_header(std::string_view header);

// A finite decimal number as the station reads one (util::parse_decimal);
// absent for anything else.
std::optional<double> parse_number(std::string_view text);

}  // namespace kesta::sim
