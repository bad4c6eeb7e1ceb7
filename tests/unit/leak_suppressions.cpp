// Charts, the report's PDF and the simulated screen load fonts; the font and
// drawing libraries keep their caches for the life of the process and never
// free them, and OpenSSL keeps the state of a worker thread still alive at
// exit. The leak checker of the sanitizer build would otherwise fail every
// test that draws or takes a digest on memory not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libpango\nleak:libglib\nleak:"
           "libgobject\nleak:libcrypto.so\n";
}
