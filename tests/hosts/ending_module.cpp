// A stand-in KAVREN.so that ends its process on purpose: it hands every
// call to the real module (KAVREN_REAL_MODULE, a path), so that its bills
// are the real ones, until the call chosen by KAVREN_END_AT_CALL (counted
// in each process that loads it), where it ends as KAVREN_END says:
//   stop-run  STOP RUN with return code 0 (cob_stop_run(0))
//   exit      exit(3)
//   crash     SIGSEGV
//   hang      waits for ever in the call
//   hold      waits in the call while the file KAVREN_HOLD names is there
//             (a gate the test opens by removing it), then goes on; with
//             KAVREN_HOLD unset it goes on at once, its mark made
// or, with KAVREN_END=load-exit, load-crash or load-hang (waits for ever),
// as it is loaded. It says so on standard error first, as a module's or
// runtime's last words would.
// With KAVREN_END=lose-bill the report of that call comes without its last
// bill line, and the process goes on.
// With KAVREN_END unset it is the real module, and a rerun with it resumes
// a run it ended. KAVREN_END_MARK names a file made when the call ends.
// With KAVREN_REPORT=pieces every call's report reaches standard output in
// pieces of one to seven bytes, each flushed, as a module that prints its
// report bit by bit would.
// KAVREN_CALL_PAUSE (microseconds) makes every call that much slower, so
// that a run lasts long enough to be caught mid-way.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libcob.h>

namespace {

const char* ending() {
    const char* end = std::getenv("KAVREN_END");
    return end != nullptr ? end : "";
}

[[noreturn]] void crash() {
    std::signal(SIGSEGV, SIG_DFL);  // the runtime's handler would end it its own way
    std::raise(SIGSEGV);
    std::abort();
}

__attribute__((constructor)) void at_load() {
    if (std::strcmp(ending(), "load-exit") == 0) {
        std::fprintf(stderr, "ending-module: exit(3) while loading\n");
        std::exit(3);
    }
    if (std::strcmp(ending(), "load-crash") == 0) {
        std::fprintf(stderr, "ending-module: SIGSEGV while loading\n");
        crash();
    }
    if (std::strcmp(ending(), "load-hang") == 0) {
        std::fprintf(stderr, "ending-module: hanging while loading\n");
        for (;;) pause();
    }
}

unsigned long calls = 0;

// The real module's call with its report caught on the way, then written
// as KAVREN_REPORT and `lose_bill` say.
int call_reworded(int (*real)(void*), void* status, bool lose_bill) {
    char* report = nullptr;
    std::size_t size = 0;
    std::FILE* const console = stdout;
    std::FILE* const caught = open_memstream(&report, &size);
    if (caught == nullptr) std::abort();
    stdout = caught;
    const int result = real(status);
    std::fclose(caught);
    stdout = console;
    if (lose_bill) {
        // The last "BILL: " line that starts a line goes.
        for (std::size_t at = size; at-- > 0;) {
            if ((at == 0 || report[at - 1] == '\n') && std::strncmp(report + at, "BILL: ", 6) == 0) {
                const char* const end = static_cast<const char*>(std::memchr(report + at, '\n', size - at));
                const std::size_t line = end != nullptr ? static_cast<std::size_t>(end - (report + at)) + 1 : size - at;
                std::memmove(report + at, report + at + line, size - at - line);
                size -= line;
                break;
            }
        }
    }
    const char* pieces = std::getenv("KAVREN_REPORT");
    const bool in_pieces = pieces != nullptr && std::strcmp(pieces, "pieces") == 0;
    for (std::size_t at = 0, piece = 1; at < size; at += piece, piece = piece % 7 + 1) {
        if (!in_pieces) piece = size;
        std::fwrite(report + at, 1, std::min(piece, size - at), stdout);
        std::fflush(stdout);
    }
    std::free(report);
    return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int KAVREN(void* status) {
    static int (*real)(void*) = nullptr;
    if (real == nullptr) {
        const char* path = std::getenv("KAVREN_REAL_MODULE");
        void* handle = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (handle != nullptr) real = reinterpret_cast<int (*)(void*)>(dlsym(handle, "KAVREN"));
        if (real == nullptr) {
            std::fprintf(stderr, "ending-module: no real module at KAVREN_REAL_MODULE: %s\n", dlerror());
            std::abort();
        }
    }
    static const char* pause_us = std::getenv("KAVREN_CALL_PAUSE");
    if (pause_us != nullptr) usleep(static_cast<useconds_t>(std::strtoul(pause_us, nullptr, 10)));
    const char* at = std::getenv("KAVREN_END_AT_CALL");
    const bool this_call = ++calls == (at != nullptr ? std::strtoul(at, nullptr, 10) : 0);
    const bool lose_bill = this_call && std::strcmp(ending(), "lose-bill") == 0;
    if (lose_bill || std::getenv("KAVREN_REPORT") != nullptr) return call_reworded(real, status, lose_bill);
    if (this_call) {
        const char* end = ending();
        std::fprintf(stderr, "ending-module: %s at call %lu\n", end, calls);
        // KAVREN_END_MARK, when set, names a file made as the call ends, for
        // a test to know that the process has got there.
        if (const char* mark = std::getenv("KAVREN_END_MARK"); mark != nullptr) {
            if (std::FILE* made = std::fopen(mark, "w"); made != nullptr) std::fclose(made);
        }
        if (std::strcmp(end, "stop-run") == 0) cob_stop_run(0);
        if (std::strcmp(end, "exit") == 0) std::exit(3);
        if (std::strcmp(end, "crash") == 0) crash();
        if (std::strcmp(end, "hang") == 0) {
            for (;;) pause();
        }
        if (std::strcmp(end, "hold") == 0) {
            const char* gate = std::getenv("KAVREN_HOLD");
            struct stat seen {};
            while (gate != nullptr && stat(gate, &seen) == 0) usleep(20000);
        }
    }
    return real(status);
}
