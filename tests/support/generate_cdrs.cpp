// Writes N generated CDRs for load runs against the example tariffs, as CSV
// with a header or as fixed-length records: all three charge models,
// prefixes with and without a tariff, and one record of unknown call type in
// every 1000 (the 500th, 1500th, ...).
//   generate-cdrs N [csv|records]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/shared_block.h"

int main(int argc, char** argv) {
    if (argc < 2 || (argc > 2 && std::strcmp(argv[2], "csv") != 0 && std::strcmp(argv[2], "records") != 0)) {
        std::fprintf(stderr, "usage: generate-cdrs N [csv|records]\n");
        return 2;
    }
    const unsigned long long count = std::strtoull(argv[1], nullptr, 10);
    const bool records = argc > 2 && std::strcmp(argv[2], "records") == 0;
    static char buffer[1 << 20];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    const char* prefixes[5] = {"MOB", "FIX", "INT", "DAT", "ROA"};
    if (!records) std::fputs("id,duration,call_type,surcharge_flag\n", stdout);
    unsigned long long seed = 12345;
    for (unsigned long long i = 1; i <= count; ++i) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        char type[3];
        std::snprintf(type, sizeof type, "%02llu", i % 3 + 1);
        if (i % 1000 == 500) std::memcpy(type, "07", 2);
        const bool surcharge = seed % 4 == 0;
        char id[11];
        std::snprintf(id, sizeof id, "%s%07llu", prefixes[i % 5], i % 10000000);
        const auto duration = static_cast<std::uint32_t>(seed % 7200);
        if (records) {
            namespace cdr_row = kavren::cdr_row;
            std::uint8_t row[cdr_row::size];
            kavren::clear_cdr_row(row);
            std::memcpy(row + cdr_row::id_offset, id, cdr_row::id_width);
            kavren::store_number(row, cdr_row::duration, duration);
            std::memcpy(row + cdr_row::call_type_offset, type, cdr_row::call_type_width);
            if (surcharge) row[cdr_row::surcharge_flag_offset] = 'Y';
            std::fwrite(row, 1, sizeof row, stdout);
        } else {
            std::printf("%s,%u,%s,%s\n", id, duration, type, surcharge ? "Y" : "");
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
