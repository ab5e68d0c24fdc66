// The sanitizers' options, built into every executable of the sanitized builds
// (the generated sanitizer_options.cpp of the build folder includes this file
// after defining VELOR_SANITIZE_REPORTS and VELOR_SANITIZE_SOURCE). The tests
// start the service, the user helper, the engine, the simulated tools and the
// application with environments of their own, so ASAN_OPTIONS and the like
// would not reach them; the runtimes ask these functions before they start.
//
// Every program stops at its first report, and the report goes to the build's
// report folder (the program's own standard error is often a pipe the test
// throws away): scripts/sanitize fails the run when the folder is not empty.

#include <dlfcn.h>

#define VELOR_SANITIZE_USED extern "C" __attribute__((visibility("default"), used))

VELOR_SANITIZE_USED const char* __asan_default_options() {
    return "halt_on_error=1:abort_on_error=1:detect_leaks=1:"
           "log_path=" VELOR_SANITIZE_REPORTS "/asan";
}

VELOR_SANITIZE_USED const char* __lsan_default_options() {
    return "suppressions=" VELOR_SANITIZE_SOURCE "/leaks.supp:print_suppressions=0";
}

VELOR_SANITIZE_USED const char* __ubsan_default_options() {
    return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}

#ifdef __SANITIZE_ADDRESS__
// g++ links UndefinedBehaviorSanitizer as a runtime of its own beside
// AddressSanitizer's, and next to it that runtime ignores its log_path and
// writes to standard error: its report file is set here, through its own copy
// of the setter, before main.
__attribute__((constructor)) static void velor_ubsan_report_path() {
    if (void* ubsan = ::dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD)) {
        if (auto set = reinterpret_cast<void (*)(const char*)>(::dlsym(ubsan, "__sanitizer_set_report_path")))
            set(VELOR_SANITIZE_REPORTS "/ubsan");
    }
}
#endif

VELOR_SANITIZE_USED const char* __tsan_default_options() {
    return "halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:"
           "suppressions=" VELOR_SANITIZE_SOURCE "/thread.supp:print_suppressions=0:"
           "log_path=" VELOR_SANITIZE_REPORTS "/tsan";
}
