#pragma once

#include "instruments/instrument.hpp"

namespace kesta::instruments {

// The function generator: its commands are the scripts' (channelized
// :SOURce<n>/:OUTPut<n> forms, the load set to 50 ohm); the station adds
// only what every instrument has.
class Generator : public Instrument {
  public:
    explicit Generator(std::shared_ptr<visa::Session> session)
        : Instrument(std::move(session), config::InstrumentKind::Generator) {}
};

}  // namespace kesta::instruments
