// A stand-in KAVREN.so with a charge of its own (a record's duration modulo
// 1000, plus 7): kavren-rate run over it must write bills that follow this
// module, showing that it takes every total from the module's report. It
// speaks the real module's console lines and posts as it does.
#include <cstdio>
#include <cstring>

#include <libcob.h>

#include "test_block.h"

extern "C" __attribute__((visibility("default"))) int KAVREN(void* status) {
    auto* block = static_cast<std::uint8_t*>(cob_external_addr("COMMONMEMORY", 577));
    const unsigned cdrs = block[146];
    std::printf("KAVREN: tariff=%02u cdrs=%02u processing...\n", block[145], cdrs);
    unsigned billed = 0, errors = 0;
    unsigned long long total = 0;
    for (unsigned i = 0; i < cdrs && i < 8; ++i) {
        const std::uint8_t* row = block + 147 + i * 53;
        const char* type = reinterpret_cast<const char*>(row + 50);
        if (std::memcmp(type, "01", 2) != 0 && std::memcmp(type, "02", 2) != 0 && std::memcmp(type, "03", 2) != 0) {
            std::printf("ERROR: type=%.2s\n", type);
            ++errors;
            break;
        }
        const auto duration = static_cast<unsigned>(kavren_test::get_be(row + 46, 4));
        const unsigned charge = duration % 1000 + 7;
        std::printf("BILL: %.10s TYPE:%.2s DUR:%09u TOTAL:%09u\n", reinterpret_cast<const char*>(row), type,
                    duration % 1000000000, charge);
        kavren_test::put_be(block + 573, (kavren_test::get_be(block + 573, 4) + 1) % 100000000, 4);
        ++billed;
        total += charge;
    }
    std::printf("KAVREN: billed=%09u errors=%09u total=%015llu\n", billed, errors, total);
    std::fflush(stdout);
    if (status != nullptr) std::memset(status, 0, 4);
    return 0;
}
