// A COMMONMEMORY image for tests, filled field by field with its own
// big-endian writer so that the module's decoding is checked, not reused.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace kavren_test {

// Values for one 29-byte tariff row. included_minutes takes four bytes in the block and the other
// numbers two, so a rate or charge above 65535 loses its upper bits when stored.
struct tariff {
    std::string code;
    unsigned base_rate = 0;
    std::uint32_t included_minutes = 0;
    unsigned overage_rate = 0;
    unsigned surcharge_rate = 0;
    unsigned flat_charge = 0;
    unsigned volume_rate = 0;
    std::string text = "TARIFF TEXT";
};

// Values for one 53-byte record row. The three texts differ from each other, so a field read from
// the wrong offset shows up.
struct cdr {
    std::string id;
    std::uint32_t duration = 0;
    std::string call_type;
    char surcharge_flag = ' ';
    std::string text_b = "B-TEXT";
    std::string text_c = "C-TEXT";
    std::string text_d = "D-TEXT";
};

// Fills from the last byte back to the first, dropping bits that do not fit the width: 4000 in
// four bytes becomes 00 00 0F A0.
inline void put_be(std::uint8_t* at, std::uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
        at[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

// Inverse of put_be for widths up to eight: 0F A0 gives 15 * 256 + 160 = 4000.
inline std::uint64_t get_be(const std::uint8_t* at, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | at[i];
    return value;
}

// Blanks the whole field first, so short text is padded with spaces; longer text is cut at the
// width, and no terminator is written.
inline void put_text(std::uint8_t* at, const std::string& text, std::size_t width) {
    std::memset(at, ' ', width);
    std::memcpy(at, text.data(), text.size() < width ? text.size() : width);
}

// Five tariff rows fill bytes 0 to 144, the two counts follow, and eight record rows fill 147 to
// 570. Bytes not set stay zero, not spaces.
struct test_block {
    std::array<std::uint8_t, 577> bytes{};

    // Rows count from 1 and are not checked: tariffs go from 1 to 5, records from 1 to 8. Record
    // row 2 starts at 147 + 53 = 200.
    std::uint8_t* tariff_at(unsigned row) { return bytes.data() + (row - 1) * 29; }
    std::uint8_t* cdr_at(unsigned row) { return bytes.data() + 147 + (row - 1) * 53; }

    void set_tariff(unsigned row, const tariff& t) {
        std::uint8_t* r = tariff_at(row);
        put_text(r, t.code, 3);
        put_text(r + 3, t.text, 12);
        put_be(r + 15, t.base_rate, 2);
        put_be(r + 17, t.included_minutes, 4);
        put_be(r + 21, t.overage_rate, 2);
        put_be(r + 23, t.surcharge_rate, 2);
        put_be(r + 25, t.flat_charge, 2);
        put_be(r + 27, t.volume_rate, 2);
    }
    void set_cdr(unsigned row, const cdr& c) {
        std::uint8_t* r = cdr_at(row);
        put_text(r, c.id, 10);
        put_text(r + 10, c.text_b, 11);
        put_text(r + 21, c.text_c, 11);
        put_text(r + 32, c.text_d, 14);
        put_be(r + 46, c.duration, 4);
        put_text(r + 50, c.call_type, 2);
        r[52] = static_cast<std::uint8_t>(c.surcharge_flag);
    }
    // Filling a row does not count it, so the counts are set separately and may differ from the
    // rows filled.
    void set_tariff_count(unsigned n) { bytes[145] = static_cast<std::uint8_t>(n); }
    void set_cdr_count(unsigned n) { bytes[146] = static_cast<std::uint8_t>(n); }
    void set_checkpoint_interval(unsigned n) { put_be(bytes.data() + 571, n, 2); }
    void set_posted_count(std::uint32_t n) { put_be(bytes.data() + 573, n, 4); }
    std::uint32_t posted_count() const { return static_cast<std::uint32_t>(get_be(bytes.data() + 573, 4)); }
};

// The batch of the module's documented example: two tariffs, four records,
// a checkpoint every two records and 40 records posted before.
inline test_block example_block() {
    test_block b;
    b.set_tariff(1, {.code = "ABC", .base_rate = 1, .included_minutes = 2, .overage_rate = 72, .flat_charge = 150});
    b.set_tariff(2, {.code = "XYZ", .flat_charge = 999, .volume_rate = 5});
    b.set_tariff_count(2);
    b.set_cdr(1, {.id = "ABC0000001", .duration = 60, .call_type = "02"});
    b.set_cdr(2, {.id = "ABC0000002", .duration = 125, .call_type = "01"});
    b.set_cdr(3, {.id = "ABC0000003", .duration = 30, .call_type = "07"});
    b.set_cdr(4, {.id = "XYZ0000004", .duration = 4000, .call_type = "03"});
    b.set_cdr_count(4);
    b.set_checkpoint_interval(2);
    b.set_posted_count(40);
    return b;
}

// The total is 150 + 480 = 630. Type 07 ends the batch, so the fourth record has no line.
inline const char example_report[] =
    "KAVREN: tariff=02 cdrs=04 processing...\n"
    "BILL: ABC0000001 TYPE:02 DUR:000000060 TOTAL:000000150\n"
    "BILL: ABC0000002 TYPE:01 DUR:000000125 TOTAL:000000480\n"
    "COMMIT: 00000002 recs\n"
    "ERROR: type=07\n"
    "KAVREN: billed=000000002 errors=000000001 total=000000000000630\n";

}  // namespace kavren_test
