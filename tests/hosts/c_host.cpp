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

namespace {

using kavren_entry = int (*)(void*);

void fill_example_block(unsigned char* block) {
    std::memset(block, 0, 577);
    auto put_be = [](unsigned char* at, unsigned long value, int width) {
        for (int i = width - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<unsigned char>(value & 0xFF);
    };
    auto put_text = [](unsigned char* at, const char* text, size_t width) {
        std::memset(at, ' ', width);
        std::memcpy(at, text, std::strlen(text));
    };
    unsigned char* t1 = block;
    put_text(t1, "ABC", 3);
    put_text(t1 + 3, "STANDARD", 12);
    put_be(t1 + 15, 1, 2);
    put_be(t1 + 17, 2, 4);
    put_be(t1 + 21, 72, 2);
    put_be(t1 + 25, 150, 2);
    unsigned char* t2 = block + 29;
    put_text(t2, "XYZ", 3);
    put_text(t2 + 3, "DATA", 12);
    put_be(t2 + 25, 999, 2);
    put_be(t2 + 27, 5, 2);
    block[145] = 2;
    const struct {
        const char* id;
        unsigned long duration;
        const char* type;
    } records[] = {{"ABC0000001", 60, "02"}, {"ABC0000002", 125, "01"}, {"ABC0000003", 30, "07"}, {"XYZ0000004", 4000, "03"}};
    for (int i = 0; i < 4; ++i) {
        unsigned char* r = block + 147 + i * 53;
        put_text(r, records[i].id, 10);
        put_text(r + 10, "", 36);
        put_be(r + 46, records[i].duration, 4);
        put_text(r + 50, records[i].type, 2);
        r[52] = ' ';
    }
    block[146] = 4;
    put_be(block + 571, 2, 2);
    put_be(block + 573, 40, 4);
}

unsigned long posted_count(const unsigned char* block) {
    return (unsigned long)block[573] << 24 | block[574] << 16 | block[575] << 8 | block[576];
}

}  // namespace

int main(int argc, char** argv) {
    cob_init(0, nullptr);
    auto* block = static_cast<unsigned char*>(cob_external_addr("COMMONMEMORY", 577));
    fill_example_block(block);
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
