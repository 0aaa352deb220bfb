// Linked into the operator and the test server when they are built with sanitizers: ASan,
// LeakSanitizer and TSan reports go to a file of the build's sanitizer-reports folder (report.PID;
// its stack names the program) as well as ending the process, so that the test run can fail on
// any report even where the process was started with a clean environment or its standard error
// was thrown away. GCC links UBSan as a runtime of its own that keeps its reports on standard
// error, so the sanitizer run also searches the test logs (scripts/check-sanitizer-reports.sh); a
// UBSan report still aborts the process. ASAN_OPTIONS and its kin in the environment override
// these defaults.
#include <sys/stat.h>

// TSan asks for its defaults while it is still setting itself up: code it instruments would call
// into it then and crash before main. What runs at that point is left uninstrumented.
#define NODEOS_RUNS_BEFORE_TSAN_IS_READY __attribute__((no_sanitize("thread")))

namespace {

NODEOS_RUNS_BEFORE_TSAN_IS_READY const char* with_report_folder(const char* options) {
    ::mkdir(NODEOS_SANITIZER_REPORT_DIR, 0755);
    return options;
}

}  // namespace

extern "C" {

// Called by the sanitizer runtimes before main; the names are theirs.
const char* __asan_default_options() {
    return with_report_folder("log_path=" NODEOS_SANITIZER_REPORT_DIR "/report"
                              ":abort_on_error=1:halt_on_error=1:detect_leaks=1");
}

const char* __ubsan_default_options() {
    return with_report_folder("log_path=" NODEOS_SANITIZER_REPORT_DIR "/report"
                              ":print_stacktrace=1:abort_on_error=1:halt_on_error=1");
}

NODEOS_RUNS_BEFORE_TSAN_IS_READY const char* __tsan_default_options() {
    return with_report_folder("log_path=" NODEOS_SANITIZER_REPORT_DIR "/report"
                              ":abort_on_error=1:halt_on_error=1");
}

}  // extern "C"
