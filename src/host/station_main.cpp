#include <cstdlib>
#include <cstring>
#include <iostream>

#include "host/server_entry.hpp"

int main(int argc, char** argv) {
    const char* child = std::getenv(kesta::host::SERVER_CHILD_ENV);
    if (child && std::strcmp(child, "1") == 0) return kesta::host::run_server(argc, argv);
    std::cerr << "kesta-station: the desktop launcher is not part of this build yet\n";
    return 1;
}
