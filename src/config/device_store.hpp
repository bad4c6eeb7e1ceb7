#pragma once

#include <string>

#include "util/json_file.hpp"

namespace kesta::config {

class ConfigStore;

// Identities of the instruments that took part in a test, kept in
// project/config/device.json. Nothing is held in memory: every call reads the file.

// All sixteen keys (scope, vna, rsa, awg × manufacturer, model, serial, version) with "".
util::Json default_device_info();

// The stored value as parsed (keys neither added nor checked), or the
// default object when the file is missing or unreadable.
util::Json load_device_info(const ConfigStore& store);

// Sets the given keys (existing ones keep their place, new ones go last)
// and replaces the file. False on any fault, the file then left as it was;
// a file that holds something other than an object is never overwritten.
bool save_device_info(const ConfigStore& store, const util::Json& fields);

bool save_scope_info(const ConfigStore& store, const std::string& manufacturer = "",
                     const std::string& model = "", const std::string& serial = "",
                     const std::string& version = "");
bool save_vna_info(const ConfigStore& store, const std::string& manufacturer = "",
                   const std::string& model = "", const std::string& serial = "",
                   const std::string& version = "");
bool save_rsa_info(const ConfigStore& store, const std::string& manufacturer = "",
                   const std::string& model = "", const std::string& serial = "",
                   const std::string& version = "");
bool save_awg_info(const ConfigStore& store, const std::string& manufacturer = "",
                   const std::string& model = "", const std::string& serial = "",
                   const std::string& version = "");

// Empties all sixteen keys; keys of other names stay.
bool clear_device_info(const ConfigStore& store);

}  // namespace kesta::config
