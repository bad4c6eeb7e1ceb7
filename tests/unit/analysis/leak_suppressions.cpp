// fontconfig keeps its font cache for the life of the process and never
// frees it; every chart loads it, so the leak checker would fail every
// chart test on memory that is not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
