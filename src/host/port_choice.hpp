#pragma once

#include <optional>
#include <string_view>

namespace kesta::host {

// True when the listing (output of `ss -tuln` or `netstat -an`) has a line
// that shows `port` listening: the line holds ":<port> " and the mark
// ("LISTEN", or "LISTENING" on Windows).
bool listing_shows_listening(std::string_view listing, int port, std::string_view mark = "LISTEN");

// No process listens on the port according to the system's socket listing;
// a listing that cannot be obtained lets the port pass. Blocking (up to 5 s).
bool check_port_available_system(int port);

// Nothing accepts a TCP connection on 127.0.0.1:port within 0.3 s.
bool check_port_available(int port);

// The first port of first .. first+attempts-1 that passes both checks.
std::optional<int> get_available_port(int first, int attempts = 10);

// The whole choice: the first port when either check passes, else the search.
std::optional<int> choose_port(int first);

}  // namespace kesta::host
