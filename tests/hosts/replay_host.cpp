// Replays blocks through KAVREN as the runtime resolves it, so that one
// machine's output can be compared with another's byte for byte. Each file
// holds the 577 bytes of COMMONMEMORY, then one byte per step, as the module
// fuzzer's seeds do: 0 call, 1 call with a null status, 2 to 4 cancel (at
// most 16 steps; a file with none is one call). After each step the host
// prints the step, its result and status bytes, and the whole block in hex,
// below the module's own report. With --mutations N each block is also
// replayed N times more with eight of its bytes changed, the same bytes on
// every machine. A file shorter than a block is named and skipped.
//   replay-host [--mutations N] [--] FILE...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libcob.h>

namespace {

constexpr std::size_t block_size = 577;
using kavren_entry = int (*)(void*);

// A fixed sequence, so that every machine changes the same bytes.
std::uint32_t next_random(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

bool replay(unsigned char* block, const unsigned char* steps, std::size_t step_count) {
    const unsigned char one_call = 0;
    if (step_count == 0) {
        steps = &one_call;
        step_count = 1;
    }
    for (std::size_t i = 0; i < step_count && i < 16; ++i) {
        const int step = steps[i] % 5;
        unsigned char status[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        int result = 0;
        std::fflush(stdout);
        if (step <= 1) {
            auto entry = reinterpret_cast<kavren_entry>(cob_resolve("KAVREN"));
            if (entry == nullptr) {
                std::fprintf(stderr, "replay-host: %s\n", cob_resolve_error());
                return false;
            }
            result = entry(step == 0 ? status : nullptr);
        } else {
            cob_cancel("KAVREN");
        }
        std::fflush(stdout);
        std::printf("STEP %zu %s result=%d status=%02X%02X%02X%02X\n", i, step <= 1 ? "call" : "cancel", result,
                    status[0], status[1], status[2], status[3]);
        for (std::size_t at = 0; at < block_size; ++at)
            std::printf("%02X%s", block[at], at % 32 == 31 || at + 1 == block_size ? "\n" : "");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    long mutations = 0;
    if (argc > 2 && std::strcmp(argv[1], "--mutations") == 0) {
        mutations = std::atol(argv[2]);
        first = 3;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    cob_init(0, nullptr);
    auto* block = static_cast<unsigned char*>(cob_external_addr("COMMONMEMORY", block_size));
    std::uint32_t state = 0x4B415652u;
    for (int i = first; i < argc; ++i) {
        static unsigned char data[block_size + 4096];
        FILE* in = std::fopen(argv[i], "rb");
        if (in == nullptr) {
            std::fprintf(stderr, "replay-host: cannot open %s\n", argv[i]);
            return 2;
        }
        const std::size_t size = std::fread(data, 1, sizeof data, in);
        std::fclose(in);
        if (size < block_size) {  // a seed of another kind: shown, not replayed
            std::printf("SHORT %s %zu\n", argv[i], size);
            continue;
        }
        for (long m = 0; m <= mutations; ++m) {
            std::memcpy(block, data, block_size);
            for (int k = 0; m > 0 && k < 8; ++k) {
                const std::uint32_t r = next_random(state);
                block[r % block_size] = static_cast<unsigned char>(r >> 24);
            }
            std::printf("BLOCK %s %ld\n", argv[i], m);
            if (!replay(block, data + block_size, size - block_size)) return 2;
        }
    }
    std::fflush(stdout);
    cob_tidy();
    return 0;
}
