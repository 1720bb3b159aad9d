// The block of dialect-host.cbl, filled as bytes at the block's offsets
// instead of by the copybook's field names: what every dialect's host must
// reproduce. Shows the block through KAVDUMP, calls KAVREN, shows it again.
#include <cstdio>
#include <cstring>

#include <libcob.h>

#include "test_block.h"

namespace {

kavren_test::test_block dialect_block() {
    kavren_test::test_block b;
    const char* tariff_codes[5] = {"AAA", "BBB", "CCC", "DDD", "EEE"};
    for (unsigned i = 1; i <= 5; ++i) {
        b.set_tariff(i, {.code = tariff_codes[i - 1],
                         .base_rate = i * 256 + 1,
                         .included_minutes = 16909060 + i,
                         .overage_rate = i * 256 + 2,
                         .surcharge_rate = i * 256 + 3,
                         .flat_charge = i * 256 + 4,
                         .volume_rate = i * 256 + 5,
                         .text = "TARIFF ROW"});
    }
    b.set_tariff_count(5);
    // prefix, call type and surcharge flag of records 1 to 8
    const char* keys = "AAA01YBBB01NCCC02 DDD03 EEE01YZZZ03 AAA02 BBB07 ";
    for (unsigned i = 1; i <= 8; ++i) {
        const char* key = keys + (i - 1) * 6;
        char id[11];
        std::snprintf(id, sizeof id, "%.3s     %02u", key, i);
        b.set_cdr(i, {.id = id,
                      .duration = i * 16777216u + 65536 + 512 + i,
                      .call_type = std::string(key + 3, 2),
                      .surcharge_flag = key[5],
                      .text_b = "TEXT B",
                      .text_c = "TEXT C",
                      .text_d = "TEXT D"});
    }
    b.set_cdr_count(8);
    b.set_checkpoint_interval(3);
    b.set_posted_count(99999998);
    return b;
}

void dump_block() {
    char name[20];
    kavren_test::put_text(reinterpret_cast<std::uint8_t*>(name), "BLOCK", sizeof name);
    void* args[1] = {name};
    cob_call("KAVDUMP", 1, args);
}

}  // namespace

int main() {
    cob_init(0, nullptr);
    const kavren_test::test_block block = dialect_block();
    std::memcpy(cob_external_addr("COMMONMEMORY", 577), block.bytes.data(), block.bytes.size());
    dump_block();
    unsigned char status[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    void* args[1] = {status};
    cob_call("KAVREN", 1, args);
    dump_block();
    cob_tidy();
    return 0;
}
