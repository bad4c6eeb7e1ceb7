// The background preparation draws a chart, which loads fontconfig's font
// cache; fontconfig keeps it for the life of the process and never frees it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
