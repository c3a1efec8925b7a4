// Built-in sanitizer settings for every program of a sanitizer build
// (NAS_SANITIZE): the agent, the test binaries, the simulator.
//
// The end-to-end tests start the agent with an environment of their own, so
// ASAN_OPTIONS and the like never reach it; these defaults do. Every finding
// stops the process (a report lost among thousands of lines must not pass),
// and reports go to files under the build tree instead of standard error,
// where they would disturb tests that read the agent's log line by line:
// `make test-asan` / `make test-tsan` fail when any report file appears.
// Variables in the environment still override these.
//
// Suppressions name third-party code only; each says why.
#ifndef NAS_SANITIZER_REPORTS
#error "NAS_SANITIZER_REPORTS: the report file prefix, set by CMakeLists.txt"
#endif

extern "C" {

__attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:"
         "check_initialization_order=1:strict_init_order=1:"
         "log_path=" NAS_SANITIZER_REPORTS;
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:log_path=" NAS_SANITIZER_REPORTS;
}

__attribute__((used, visibility("default"))) const char* __lsan_default_options() {
  return "log_path=" NAS_SANITIZER_REPORTS;
}

__attribute__((used, visibility("default"))) const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:history_size=4:"
         "log_path=" NAS_SANITIZER_REPORTS;
}

__attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "";
}

__attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
  // Debian's cpp-httplib is a compiled library built without ThreadSanitizer:
  // its server's worker threads hand connections to one another through
  // synchronisation the tool cannot see, and it reports races between two of
  // those threads in the library's own code. It serves the tests' fake peers
  // only; the agent never links it.
  //
  // Debian's OpenSSL is not built with it either, so the reference counts
  // that order the end of a shared TLS session (libcurl shares sessions
  // between the client's handles) are atomics it cannot see. It then reports
  // an OpenSSL stack that one connection's thread copied (OPENSSL_sk_dup)
  // and another freed later, on dropping the last reference, as a race:
  // both accesses inside libcrypto, under libcurl's calls.
  return "race:libcpp-httplib.so\n"
         "race:OPENSSL_sk_dup\n";
}

}  // extern "C"
