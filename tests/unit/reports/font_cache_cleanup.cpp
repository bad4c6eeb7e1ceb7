// The simplified PDF of the report tests loads fonts; the font libraries keep
// their caches for the life of the process, which the leak checker of the
// sanitizer build is told.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcairo.so\nleak:libfontconfig.so\nleak:libpango\nleak:libglib\nleak:"
           "libgobject\n";
}
