#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kesta-sim/bench.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "util/json_file.hpp"

namespace kesta::sim {

// The whole simulated lab: the bench (device, fixture, disturber) and the
// four instruments on it, with the control line protocol the tests and the
// demo use to play operator.
class SimLab {
  public:
    SimLab(const std::map<std::string, Identity>& identities, std::uint64_t seed);

    std::shared_ptr<SimInstrument> instrument(const std::string& kind) const;
    SimScope& scope() { return *scope_; }
    SimVna& vna() { return *vna_; }
    SimRsa& rsa() { return *rsa_; }
    SimAwg& awg() { return *awg_; }
    Bench& bench() { return *bench_; }

    // One control command, one reply line: "OK", "ERR <reason>" or, for
    // STATE?, the state as one JSON line.
    //   MODE <pattern>[,<pattern>]      test mode and fixture from the pattern(s)
    //   FIXTURE <pair>=<dp>,<dn>        cables of a pair ("CH3" or 3)
    //   FIXTURE <pair>=<channel>        a differential probe
    //   IMPAIR <pair|all>:<name>=<value>
    //   RATE <data rate>[,<protocol>]
    //   STOP <kind>  CONTINUE <kind>    the instrument hangs, then works on
    //   GENERATOR <volts>|OFF           the generator set by hand (45 MHz, 50 ohm)
    //   STATE?  RESET
    std::string control(std::string_view line);
    util::Json state() const;

    // Follows the station as an operator would: its current step's patterns
    // and its channel settings (the answers of /load_run_data and /get_config).
    void follow(const util::Json& run_data, const util::Json& config);

  private:
    std::string set_fixture(std::string_view argument);
    std::string impair(std::string_view argument);

    std::shared_ptr<Bench> bench_;
    std::shared_ptr<SimScope> scope_;
    std::shared_ptr<SimVna> vna_;
    std::shared_ptr<SimRsa> rsa_;
    std::shared_ptr<SimAwg> awg_;
    std::string followed_;  // patterns and settings last applied from the station
};

// "CH3" or "3" gives 3; absent unless 1..4.
std::optional<int> parse_channel(std::string_view text);

}  // namespace kesta::sim
