/*
 * Process entry that hands the command line to the standalone server.
 */
#include "host/server_entry.hpp"

int main(int argc, char** argv) {
    return kesta::host::run_main(argc, argv);
}
