// Charts of the station's analysis and the simulated screen's text load
// fonts; fontconfig and cairo keep their caches for the life of the process,
// which the leak checker of the sanitizer build is told.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libcairo.so\n";
}
