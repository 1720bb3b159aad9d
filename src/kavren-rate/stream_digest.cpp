#include "stream_digest.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "io.h"

namespace kavren_rate {

namespace {

// The stream's words are taken little-endian whatever the machine, so that a
// digest, and a journal bound by it, is the same on every byte order: SIZE
// bytes, the rest of the word zero.
std::uint64_t little_endian_word(const std::uint8_t* bytes, std::size_t size) {
    std::uint8_t word[8] = {};
    std::memcpy(word, bytes, size);
    std::uint64_t w;
    std::memcpy(&w, word, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

}  // namespace

void input_digest::add(const void* bytes, std::size_t size) {
    // Eight bytes at a time into two multiply-rotate lanes; the bytes of an
    // incomplete word wait in `partial`, so the result does not depend on
    // how the stream was cut into reads; value() folds them in.
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    auto mix = [this](const std::uint8_t* word) {
        const std::uint64_t w = little_endian_word(word, 8);
        std::uint64_t& lane = lanes[(length >> 3) & 1];
        lane = (lane ^ w) * 0x9FB21C651E98DF25u;
        lane ^= lane >> 31;
    };
    while (size > 0) {
        const std::size_t used = length & 7;
        if (used == 0 && size >= 8) {
            mix(at);
            at += 8;
            size -= 8;
            length += 8;
            continue;
        }
        const std::size_t take = std::min<std::size_t>(8 - used, size);
        std::memcpy(partial + used, at, take);
        at += take;
        size -= take;
        if (used + take == 8) mix(partial);
        length += take;
    }
}

void input_digest::add_number(std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    add(bytes, sizeof bytes);
}

std::uint64_t input_digest::value(unsigned lane) const {
    const std::uint64_t tail = little_endian_word(partial, length & 7);
    std::uint64_t v = (lanes[lane] ^ tail ^ length) * 0xC4CEB9FE1A85EC53u;
    return v ^ (v >> 29);
}

bool digest_file(int fd, std::uint64_t length, input_digest& digest) {
    static char block[1 << 20];
    for (std::uint64_t at = 0; at < length;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, sizeof block));
        errno = 0;
        if (!read_at(fd, block, want, at)) return false;
        digest.add(block, want);
        at += want;
    }
    return true;
}

}  // namespace kavren_rate
