// Calls KAVREN through the runtime many times with a cancel every so often,
// and reports the process's resident memory after 10,000 calls and at the
// end. Fails when the memory has grown by more than a small margin: a leak
// of even a few bytes a call shows up over 90,000 calls.
//   soak-host CALLS CANCEL_EVERY [--no-memory-check]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libcob.h>

namespace {

long resident_kib() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(status);
    return kib;
}

// Eight records over all three charge models and an unknown call type,
// a checkpoint every four.
void fill_block(unsigned char* block) {
    std::memset(block, ' ', 577);
    const unsigned char tariff[29] = {'S', 'O', 'K', 'P', 'L', 'A', 'N', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                             0,   1,   0,   0,   0,   2,   0,   3,   0,   2,   0,   150, 0,   4};
    std::memcpy(block, tariff, sizeof tariff);
    block[145] = 1;
    block[146] = 8;
    const char* types[] = {"01", "02", "03", "01", "02", "03", "01", "09"};
    for (int i = 0; i < 8; ++i) {
        unsigned char* r = block + 147 + i * 53;
        std::memcpy(r, "SOK000000", 9);
        r[9] = static_cast<unsigned char>('1' + i);
        r[46] = 0, r[47] = 0, r[48] = static_cast<unsigned char>(i), r[49] = 200;
        std::memcpy(r + 50, types[i], 2);
        r[52] = i % 2 ? 'Y' : ' ';
    }
    block[571] = 0, block[572] = 4;
    std::memset(block + 573, 0, 4);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: soak-host CALLS CANCEL_EVERY [--no-memory-check]\n");
        return 2;
    }
    const long calls = std::atol(argv[1]);
    const long cancel_every = std::atol(argv[2]);
    const bool check_memory = !(argc > 3 && std::strcmp(argv[3], "--no-memory-check") == 0);
    cob_init(0, nullptr);
    auto* block = static_cast<unsigned char*>(cob_external_addr("COMMONMEMORY", 577));
    fill_block(block);
    long cancels = 0, rss_early = -1;
    for (long call = 1; call <= calls; ++call) {
        auto entry = reinterpret_cast<int (*)(void*)>(cob_resolve("KAVREN"));
        if (entry == nullptr) {
            std::fprintf(stderr, "soak-host: %s\n", cob_resolve_error());
            return 2;
        }
        unsigned char status[4] = {1, 1, 1, 1};
        if (entry(status) != 0 || std::memcmp(status, "\0\0\0\0", 4) != 0) {
            std::fprintf(stderr, "soak-host: call %ld: bad result or status\n", call);
            return 1;
        }
        if (call % cancel_every == 0) {
            cob_cancel("KAVREN");
            ++cancels;
        }
        if (call == 10000) rss_early = resident_kib();
    }
    const long rss_end = resident_kib();
    // Seven records posted per call, kept to eight digits.
    const unsigned long posted = static_cast<unsigned long>(block[573]) << 24 | block[574] << 16 | block[575] << 8 | block[576];
    std::fprintf(stderr, "soak-host: calls=%ld cancels=%ld posted=%lu rss_kib_at_10000=%ld rss_kib_at_end=%ld\n", calls,
                 cancels, posted, rss_early, rss_end);
    cob_tidy();
    if (posted != static_cast<unsigned long>(calls * 7 % 100000000)) {
        std::fprintf(stderr, "soak-host: posted count should be %ld\n", calls * 7 % 100000000);
        return 1;
    }
    constexpr long margin_kib = 256;
    if (check_memory && rss_early > 0 && rss_end - rss_early > margin_kib) {
        std::fprintf(stderr, "soak-host: resident memory grew by %ld KiB\n", rss_end - rss_early);
        return 1;
    }
    return 0;
}
