// Charts, the report's PDF and the simulated screen load fonts; the font
// libraries keep their caches for the life of the process and never free them.
// So does OpenSSL's state of a worker thread that took a report's digest and is
// still alive when the checker runs. None of it is our memory.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcairo.so\nleak:libfontconfig.so\nleak:libpango\nleak:libglib\n"
           "leak:libgobject\nleak:libcrypto.so\n";
}
