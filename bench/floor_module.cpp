// KAVFLOOR: the least a call of a rating module can cost. It writes the
// report that the benchmark rendered beforehand, in one write, and flushes:
// no module enter or leave, no rating, no formatting.
#include <cstdio>
#include <cstring>

#include <libcob.h>

namespace {

// Length (4 bytes, native order) and bytes of the report to write.
constexpr int report_block_size = 4096;
const unsigned char* report_block = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) int KAVFLOOR(void* status) {
    if (report_block == nullptr) {
        report_block = static_cast<const unsigned char*>(cob_external_addr("FLOORREPORT", report_block_size));
    }
    unsigned length;
    std::memcpy(&length, report_block, sizeof length);
    std::fwrite(report_block + sizeof length, 1, length, stdout);
    std::fflush(stdout);
    if (status != nullptr) std::memset(status, 0, 4);
    return 0;
}
