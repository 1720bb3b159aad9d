// The records of a CSV piece counted from its line ends, sixteen bytes at
// a time where no quote or CR stands, must be counted as a byte at a time:
// the same records, line ends and stop, for any target and any `enough`,
// whatever the bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "record_edges.h"

namespace {

using namespace kavren_rate;

struct counted {
    bool read = false;
    record_count count;
    bool operator==(const counted& other) const {
        return read == other.read && count.records == other.count.records &&
               count.line_ends == other.count.line_ends && count.stop == other.count.stop;
    }
};

counted count_in(int fd, std::uint64_t begin, std::uint64_t end, std::uint64_t size, char delimiter,
                 std::uint64_t target, std::uint64_t enough, bool by_blocks) {
    counted got;
    got.read = count_records(fd, begin, end, size, delimiter, target, got.count, enough, by_blocks);
    return got;
}

TEST(RecordEdges, RecordsCountTheSameByBlocksAndByBytes) {
    std::mt19937 random(20261221);
    const char* const pieces[] = {"FIX0000001,2206,02,Y", ",", "\n", "\n", "\n", "\r\n", "\r", " ", "  ", "\t",
                                  "\"", "\"\"", "x", "0123456789abcdef", "\n\n", " \n", "\t\n", "A\n"};
    for (int file = 0; file < 3000; ++file) {
        // Plain lines between the pieces, so that blocks of them are counted at once.
        std::string text;
        const int count = static_cast<int>(random() % 80);
        for (int i = 0; i < count; ++i) {
            text += pieces[random() % std::size(pieces)];
            if (random() % 8 == 0) text += std::string(random() % 90, 'p') + "\n";
        }
        std::FILE* f = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fflush(f);
        const int fd = fileno(f);
        const std::uint64_t size = text.size();
        for (const char delimiter : {',', '\t'}) {
            for (const std::uint64_t target : {every_record, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{5}}) {
                for (const std::uint64_t enough : {every_record, std::uint64_t{0}, size / 3, size / 2}) {
                    for (const std::uint64_t end : {size, size - size / 4}) {
                        const counted by_bytes = count_in(fd, 0, end, size, delimiter, target, enough, false);
                        ASSERT_EQ(count_in(fd, 0, end, size, delimiter, target, enough, true), by_bytes)
                            << "file " << file << " target " << target << " enough " << enough << " end " << end;
                    }
                }
            }
        }
        std::fclose(f);
    }
}

// A file of the usual lines, as most are: most of its bytes go sixteen at
// a time, with a record ending at every place of a block.
TEST(RecordEdges, UsualLinesCountTheSameByBlocksAndByBytes) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += std::string(static_cast<std::size_t>(i % 11), 'A') + "," + std::to_string(i) + ",0" +
                std::to_string(i % 4) + "," + (i % 3 == 0 ? "Y" : "") + (i % 97 == 0 ? "\n  \n" : "\n");
    }
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    const int fd = fileno(f);
    for (const std::uint64_t target : {every_record, std::uint64_t{1}, std::uint64_t{17}, std::uint64_t{1999}}) {
        for (std::uint64_t enough = 0; enough < 400; enough += 7) {
            const counted by_bytes = count_in(fd, 0, text.size(), text.size(), ',', target, enough, false);
            ASSERT_EQ(count_in(fd, 0, text.size(), text.size(), ',', target, enough, true), by_bytes)
                << "target " << target << " enough " << enough;
        }
    }
    const counted all = count_in(fd, 0, text.size(), text.size(), ',', every_record, every_record, true);
    EXPECT_EQ(all.count.records, 2000u);
    std::fclose(f);
}

}  // namespace
