// KAVDUMP: a test module that shows COMMONMEMORY as the runtime holds it,
// so that a COBOL host compiled in any dialect can show its layout without
// DISPLAY (whose number format and target differ between dialects).
//
//   CALL "KAVDUMP" USING name      name is a PIC X(20) item
//
// With the name "BLOCK" it prints every byte of the block in hex, a row or
// a run of fields to a line. With any other name it prints where the block's
// non-zero bytes lie: the host clears the block, sets one field to a value
// whose bytes are all non-zero, and the span found is that field's offset
// and width; a number's bytes in hex show the byte order.
#include <cstdio>
#include <cstring>

#include <libcob.h>

namespace {

constexpr int block_size = 577;
constexpr int name_width = 20;

void print_hex(const unsigned char* bytes, int from, int width) {
    for (int i = from; i < from + width; ++i) std::printf("%02X", bytes[i]);
}

void print_block(const unsigned char* block) {
    for (int row = 0; row < 5; ++row) {
        std::printf("TARIFF %d ", row + 1);
        print_hex(block, row * 29, 29);
        std::printf("\n");
    }
    std::printf("COUNTS ");
    print_hex(block, 145, 2);
    std::printf("\n");
    for (int row = 0; row < 8; ++row) {
        std::printf("CDR %d ", row + 1);
        print_hex(block, 147 + row * 53, 53);
        std::printf("\n");
    }
    std::printf("CHECKPOINT-INTERVAL ");
    print_hex(block, 571, 2);
    std::printf(" POSTED-COUNT ");
    print_hex(block, 573, 4);
    std::printf("\n");
}

void print_span(const unsigned char* block, const char* name, int name_length) {
    int first = 0;
    while (first < block_size && block[first] == 0) ++first;
    int last = block_size - 1;
    while (last > first && block[last] == 0) --last;
    if (first == block_size) {
        std::printf("%-20.*s none\n", name_length, name);
        return;
    }
    const int width = last - first + 1;
    std::printf("%-20.*s %03d %03d", name_length, name, first, width);
    if (width <= 4) {  // a number: its bytes show the byte order
        std::printf(" ");
        print_hex(block, first, width);
    }
    std::printf("\n");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int KAVDUMP(const char* name) {
    auto* block = static_cast<unsigned char*>(cob_external_addr("COMMONMEMORY", block_size));
    int length = name_width;
    while (length > 0 && name[length - 1] == ' ') --length;
    if (length == 5 && std::memcmp(name, "BLOCK", 5) == 0)
        print_block(block);
    else
        print_span(block, name, length);
    std::fflush(stdout);
    return 0;
}
