#pragma once

#include <string_view>

namespace kesta::config {

inline constexpr std::string_view VERSION = "00.01.01";

// Build switch: the server runs on the oscilloscope itself and reaches it at 127.0.0.1.
inline constexpr bool KESTA_OS_MODE = false;

// Trials kept per test item in the result cache.
inline constexpr int MAX_CACHED_RECORDS = 25;

// Project files, relative to the installation directory (BASE_DIR).
inline constexpr std::string_view PROJECT_DIR = "project";
inline constexpr std::string_view PROJECT_CONFIG_DIR = "project/config";
inline constexpr std::string_view PROJECT_REPORT_DIR = "project/report";
inline constexpr std::string_view PROJECT_REPORT_DATA_DIR = "project/report/data";
inline constexpr std::string_view PROJECT_WAVEFORM_DIR = "project/waveform";
inline constexpr std::string_view PROJECT_MARKER_FILE = "project/10GBASE-T.project";
inline constexpr std::string_view CONFIG_FILE = "project/config/config.json";
inline constexpr std::string_view ITEMS_FILE = "project/config/items.json";
inline constexpr std::string_view ITEMS_BACKUP_FILE = "project/config/items.json.backup";
inline constexpr std::string_view OFFLINE_DATA_FILE = "project/config/offline.json";
inline constexpr std::string_view REPORT_SETTINGS_FILE = "project/config/report_settings.json";
inline constexpr std::string_view DEVICE_FILE = "project/config/device.json";
inline constexpr std::string_view RUN_FILE = "project/config/run.json";
inline constexpr std::string_view REPORT_HTML_FILE = "project/report/Report.html";
inline constexpr std::string_view TEST_RESULTS_CACHE_FILE =
    "project/config/test_results_cache.json";
inline constexpr std::string_view RSA_PARAMETERS_FILE = "project/config/rsa_parameters.txt";
inline constexpr std::string_view PORT_FILE = "project/config/ethernet_test_port.txt";
// The test under way, so that a start after a crash can go on with it.
inline constexpr std::string_view RUN_RECORD_FILE = "project/config/test_in_progress.json";
// The secret other hosts present; it belongs to this installation and never
// leaves in a project export.
inline constexpr std::string_view STATION_TOKEN_FILE = "project/config/station_token.txt";
// The browser profile of the station's chromium window: the installation's,
// like the token; no export carries it, and a reset or an import keeps it.
inline constexpr std::string_view WINDOW_PROFILE_DIR = "project/.window_profile";

// Read-only resources shipped beside the program.
inline constexpr std::string_view RESOURCES_DIR = "Resources";
inline constexpr std::string_view UI_TEXTS_FILE = "Resources/ui_texts.json";
inline constexpr std::string_view RESOURCES_CONFIG_FILE = "Resources/config.json";
inline constexpr std::string_view REPORT_DICTIONARY_DIR = "Resources/reportDictionary";
inline constexpr std::string_view LOGS_DIR = "logs";
inline constexpr std::string_view PERFORMANCE_LOG_FILE = "performance.log";

inline constexpr std::string_view DEFAULT_CONNECTION_IMAGE_URL =
    "/Resources/images/connection_default.png";
inline constexpr std::string_view DEFAULT_RSA_CONNECTION_IMAGE_URL =
    "/Resources/images/rsa_connection_default.png";
inline constexpr std::string_view DEFAULT_MULTI_PAIR_CONNECTION_IMAGE_URL =
    "/Resources/images/multi_pair_connection_default.png";
inline constexpr std::string_view DEFAULT_WAVEFORM_IMAGE_URL =
    "/Resources/images/waveform_default.png";

// Recorded with every spectrum-analyzer trace file.
inline constexpr double RSA_CENTER_FREQ = 200000000.0;  // Hz
inline constexpr double RSA_SPAN = 400000000.0;         // Hz
inline constexpr int RSA_POINTS = 10000;

// First port tried by each server entry when the resources configuration names none.
inline constexpr int DEFAULT_SERVER_PORT_STANDALONE = 7000;
inline constexpr int DEFAULT_SERVER_PORT_CHILD = 5000;

// Defaults of resources-configuration settings (keys in the comments).
inline constexpr std::string_view DEFAULT_MAKER_NAME = "KESTA";      // maker_name
inline constexpr std::string_view DEFAULT_RSA_IP = "192.168.1.101";  // default_rsa_ip
inline constexpr std::string_view DEFAULT_AWG_IP = "192.168.1.102";  // default_awg_ip
inline constexpr int DEFAULT_VXI11_PORTMAPPER_PORT = 111;            // vxi11_portmapper_port

// The disturber amplitude scripts write until the station computes another (V).
inline constexpr double DEFAULT_AWG_VOLTAGE = 0.3;

}  // namespace kesta::config
