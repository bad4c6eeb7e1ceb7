#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesta-sim/scpi_table.hpp"

namespace kesta::sim {

struct Identity {
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::string version;
};

// One simulated instrument: its identity, the settings written to it and a
// command table. Kinds add their own commands in their constructor.
class SimInstrument {
  public:
    SimInstrument(std::string kind, Identity identity);
    virtual ~SimInstrument() = default;

    const std::string& kind() const { return kind_; }
    // The identity reply; a raw text replaces the four fields (for faulty replies).
    void set_identity_text(std::string text) { identity_text_ = std::move(text); }
    std::string identity_text() const;

    // Executes one message (commands separated by ";"): the reply, or
    // nothing when no command in it is a query.
    std::optional<std::string> execute(std::string_view message);

    std::optional<std::string> setting(const std::string& header) const;
    // Every command received, in order, for tests and the demo log.
    const std::vector<std::string>& history() const { return history_; }

  protected:
    ScpiTable table_;
    std::map<std::string, std::string> settings_;

  private:
    std::optional<std::string> execute_one(std::string_view command);

    std::string kind_;
    Identity identity_;
    std::optional<std::string> identity_text_;
    std::vector<std::string> history_;
};

class SimScope : public SimInstrument {
  public:
    explicit SimScope(Identity identity);
    // The samples of the next ":WAV:DATA?" block, as 16-bit codes.
    void set_waveform_codes(std::vector<std::uint16_t> codes) { codes_ = std::move(codes); }

  private:
    std::vector<std::uint16_t> codes_;
};

class SimVna : public SimInstrument {
  public:
    explicit SimVna(Identity identity);
};

class SimRsa : public SimInstrument {
  public:
    explicit SimRsa(Identity identity);
};

class SimAwg : public SimInstrument {
  public:
    explicit SimAwg(Identity identity);
};

}  // namespace kesta::sim
