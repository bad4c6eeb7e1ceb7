// The simplified PDF of the report tests loads fonts; the font libraries keep
// their caches for the life of the process, which the leak checker of the
// sanitizer build is told. So does OpenSSL's state of a worker thread that
// took a digest for a report and is still alive when the checker runs.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcairo.so\nleak:libfontconfig.so\nleak:libpango\nleak:libglib\nleak:"
           "libgobject\nleak:libcrypto.so\n";
}
