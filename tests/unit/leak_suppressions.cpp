// Charts and the simulated screen load fonts; fontconfig and cairo keep their
// caches for the life of the process and never free them, so the leak checker
// of the sanitizer build would fail every test that draws on memory not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libcairo.so\n";
}
