// The block of dialect-host.cbl, filled as bytes at the block's offsets
// instead of by the copybook's field names: what every dialect's host must
// reproduce. Shows the block through KAVDUMP, calls KAVREN, shows it again.
#include <cstdio>
#include <cstring>

#include <libcob.h>

#include "test_block.h"

namespace {

using kavren_test::put_be;
using kavren_test::put_text;

void fill_block(std::uint8_t* block) {
    const char* tariff_codes[5] = {"AAA", "BBB", "CCC", "DDD", "EEE"};
    for (unsigned i = 1; i <= 5; ++i) {
        std::uint8_t* row = block + (i - 1) * 29;
        put_text(row, tariff_codes[i - 1], 3);
        put_text(row + 3, "TARIFF ROW", 12);
        put_be(row + 15, i * 256 + 1, 2);
        put_be(row + 17, 16909060 + i, 4);
        put_be(row + 21, i * 256 + 2, 2);
        put_be(row + 23, i * 256 + 3, 2);
        put_be(row + 25, i * 256 + 4, 2);
        put_be(row + 27, i * 256 + 5, 2);
    }
    block[145] = 5;
    // prefix, call type and surcharge flag of records 1 to 8
    const char* keys = "AAA01YBBB01NCCC02 DDD03 EEE01YZZZ03 AAA02 BBB07 ";
    for (unsigned i = 1; i <= 8; ++i) {
        std::uint8_t* row = block + 147 + (i - 1) * 53;
        const char* key = keys + (i - 1) * 6;
        char id[11];
        std::snprintf(id, sizeof id, "%.3s     %02u", key, i);
        put_text(row, id, 10);
        put_text(row + 10, "TEXT B", 11);
        put_text(row + 21, "TEXT C", 11);
        put_text(row + 32, "TEXT D", 14);
        put_be(row + 46, i * 16777216u + 65536 + 512 + i, 4);
        std::memcpy(row + 50, key + 3, 2);
        row[52] = static_cast<std::uint8_t>(key[5]);
    }
    block[146] = 8;
    put_be(block + 571, 3, 2);
    put_be(block + 573, 99999998, 4);
}

void dump_block() {
    char name[20];
    put_text(reinterpret_cast<std::uint8_t*>(name), "BLOCK", sizeof name);
    void* args[1] = {name};
    cob_call("KAVDUMP", 1, args);
}

}  // namespace

int main() {
    cob_init(0, nullptr);
    fill_block(static_cast<std::uint8_t*>(cob_external_addr("COMMONMEMORY", 577)));
    dump_block();
    unsigned char status[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    void* args[1] = {status};
    cob_call("KAVREN", 1, args);
    dump_block();
    cob_tidy();
    return 0;
}
