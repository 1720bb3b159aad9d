#include "stream_digest.h"

// The whole of XXH3 compiled here, so that its state's layout is the one
// this file was built with (no ABI of a shared library's state to trust)
// and its loop is inlined.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io.h"

namespace kavren_rate {

static_assert(sizeof(XXH3_state_t) <= digest_state_room && alignof(XXH3_state_t) <= 64,
              "digest_state_room must hold libxxhash's XXH3 state");

namespace {

XXH3_state_t* state_of(input_digest& d) { return reinterpret_cast<XXH3_state_t*>(d.state); }
const XXH3_state_t* state_of(const input_digest& d) { return reinterpret_cast<const XXH3_state_t*>(d.state); }

}  // namespace

input_digest::input_digest() { XXH3_128bits_reset(state_of(*this)); }

void input_digest::add(const void* bytes, std::size_t size) {
    if (size != 0) XXH3_128bits_update(state_of(*this), bytes, size);
}

void input_digest::add_number(std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    add(bytes, sizeof bytes);
}

std::uint64_t input_digest::value(unsigned lane) const {
    // The canonical form is big-endian whatever the machine: its words,
    // read most significant byte first, are the digest's halves.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_of(*this)));
    std::uint64_t half = 0;
    for (unsigned i = 0; i < 8; ++i) half = half << 8 | canonical.digest[8 * (lane & 1) + i];
    return half;
}

bool digest_file(int fd, std::uint64_t length, input_digest& digest) { return digest_range(fd, 0, length, digest); }

bool digest_range(int fd, std::uint64_t from, std::uint64_t to, input_digest& digest) {
    // A block of the caller's stack, so that several threads may digest at
    // once; 64 KiB read fastest from the page cache (larger blocks leave
    // the CPU's cache before they are digested).
    char block[1 << 16];
    for (std::uint64_t at = from; at < to;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, sizeof block));
        errno = 0;
        if (!read_at(fd, block, want, at)) return false;
        digest.add(block, want);
        at += want;
    }
    return true;
}

}  // namespace kavren_rate
