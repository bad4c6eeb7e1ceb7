/*
 * Runs the server if the variable named by SERVER_CHILD_ENV is exactly "1", otherwise the
 * launcher.
 */
#include <cstdlib>
#include <cstring>

#include "host/launcher.hpp"
#include "host/server_entry.hpp"

int main(int argc, char** argv) {
    const char* child = std::getenv(kesta::host::SERVER_CHILD_ENV);
    if (child && std::strcmp(child, "1") == 0) return kesta::host::run_server(argc, argv);
    return kesta::host::run_launcher(argc, argv);
}
