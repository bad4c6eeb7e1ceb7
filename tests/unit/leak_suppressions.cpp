// Charts, the simulated screen and the simplified PDF load fonts; the font
// libraries keep their caches for the life of the process and never free them,
// and so does OpenSSL the state of a worker thread still alive when the checker
// runs, so the leak checker of the sanitizer build would fail every test that
// draws or takes a digest, on memory not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libpango\nleak:libglib\nleak:"
           "libgobject\nleak:libcrypto.so\n";
}
