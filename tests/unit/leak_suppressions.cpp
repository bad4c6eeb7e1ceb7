// Charts, the simulated screen and the report's PDF load fonts; fontconfig,
// cairo and pango (over glib) keep their caches for the life of the process
// and never free them, and so does OpenSSL its state of a worker thread still
// alive at exit (a report's digest): the leak checker of the sanitizer build
// would fail every such test on memory not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libpango\nleak:libglib\nleak:"
           "libgobject\nleak:libcrypto.so\n";
}
