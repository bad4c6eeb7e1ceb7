#pragma once

namespace kesta::host {

// The standalone server entry (`main` of kesta-server): default port 7000,
// option --port. Answers the process exit status.
int run_main(int argc, char** argv);

// The server-process entry of the desktop launcher: default port 5000,
// option --lang. Failures are logged and it returns normally.
int run_server(int argc, char** argv);

// Set by the launcher in the environment of its server child.
inline constexpr const char* SERVER_CHILD_ENV = "KESTA_SERVER_CHILD";

}  // namespace kesta::host
