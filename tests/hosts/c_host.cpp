// A C++ host that reaches KAVREN through the runtime's resolver, as a C
// program linked with libcob would. Each argument is one step:
//   call        direct call with a status item (preset to FF bytes)
//   call-null   direct call with a null status
//   cob-call-0  the runtime's cob_call with no argument
//   cob-call-1  the runtime's cob_call with the status item
//   cancel      the runtime's cob_cancel
// After each step it prints the result, the status bytes and POSTED-COUNT,
// on standard output, or on standard error after --status-to-stderr. With
// --closed-pipe standard output becomes a pipe whose reader has gone, with
// SIGPIPE ignored, as under a batch job whose output consumer died.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <libcob.h>

#include "test_block.h"

namespace {

using kavren_entry = int (*)(void*);

unsigned long posted_count(const unsigned char* block) {
    return (unsigned long)block[573] << 24 | block[574] << 16 | block[575] << 8 | block[576];
}

}  // namespace

int main(int argc, char** argv) {
    cob_init(0, nullptr);
    auto* block = static_cast<unsigned char*>(cob_external_addr("COMMONMEMORY", 577));
    const kavren_test::test_block example = kavren_test::example_block();
    std::memcpy(block, example.bytes.data(), example.bytes.size());
    FILE* report = stdout;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--status-to-stderr") == 0) report = stderr;
        if (std::strcmp(argv[i], "--closed-pipe") == 0) {
            int ends[2];
            if (pipe(ends) != 0) return 2;
            close(ends[0]);
            dup2(ends[1], STDOUT_FILENO);
            close(ends[1]);
            std::signal(SIGPIPE, SIG_IGN);
        }
    }
    for (; i < argc; ++i) {
        unsigned char status[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        int result = 0;
        if (std::strcmp(argv[i], "cancel") == 0) {
            cob_cancel("KAVREN");
        } else if (std::strncmp(argv[i], "cob-call-", 9) == 0) {
            void* args[1] = {status};
            result = cob_call("KAVREN", argv[i][9] - '0', args);
        } else {
            auto entry = reinterpret_cast<kavren_entry>(cob_resolve("KAVREN"));
            if (entry == nullptr) {
                std::fprintf(stderr, "c_host: %s\n", cob_resolve_error());
                return 2;
            }
            result = entry(std::strcmp(argv[i], "call-null") == 0 ? nullptr : status);
        }
        std::fprintf(report, "HOST: %s result=%d status=%02X%02X%02X%02X posted=%lu\n", argv[i], result, status[0],
                     status[1], status[2], status[3], posted_count(block));
        std::fflush(report);
    }
    cob_tidy();
    return 0;
}
