// The journal of a restartable kavren-rate run: what a restart finds after
// entries, a torn or damaged last entry, a finished run, another run's
// digest, a journal of another layout, or a file that is no journal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "journal.h"

namespace {

using kavren_rate::input_digest;
using kavren_rate::journal;
using kavren_rate::journal_state;
using kavren_rate::run_binding;
using kavren_rate::run_point;

constexpr std::size_t header_size = 1240;  // with the binding table and the module's path
constexpr std::size_t entry_size = 152;

input_digest digest_of(const std::string& text) {
    input_digest d;
    d.add_text(text);
    return d;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/kavren-journal-test-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        unlink(name);  // open_journal creates it
        path = name;
    }
    void TearDown() override { unlink(path.c_str()); }

    // A run whose CDR file is `input`, rated with `module` (the rest bound as
    // for any run).
    static run_binding binding_of(const std::string& input, const std::string& module) {
        run_binding binding;
        const input_digest cdrs = digest_of(input), module_bytes = digest_of(module);
        binding.digests[kavren_rate::bound_cdrs][0] = cdrs.value(0);
        binding.digests[kavren_rate::bound_cdrs][1] = cdrs.value(1);
        binding.digests[kavren_rate::bound_module][0] = module_bytes.value(0);
        binding.digests[kavren_rate::bound_module][1] = module_bytes.value(1);
        binding.module_path = "/usr/lib/KAVREN.so";
        return binding;
    }
    journal_state open_with(const std::string& input, journal& j, const std::string& module = "KAVREN 1.1") {
        j.path = path.c_str();
        return kavren_rate::open_journal(j, binding_of(input, module));
    }
    // As status reads a journal another process may write: read-only, its
    // last entry found from the end.
    journal_state read_end_with(const std::string& input, journal& j) {
        j.path = path.c_str();
        j.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return kavren_rate::read_journal_end(j, binding_of(input, "KAVREN 1.1"));
    }
    // A run of `input` that recorded points 1..entries, then was cut off.
    void run_with_entries(const std::string& input, int entries) {
        journal j;
        ASSERT_EQ(open_with(input, j), journal_state::fresh);
        ASSERT_TRUE(kavren_rate::start_journal(j, journal_state::fresh));
        for (int i = 1; i <= entries; ++i) {
            run_point p;
            p.records_done = 1000u * i;
            p.bills_length = 50u * i;
            p.posted_count = 99999990u + i;
            p.bills_digest[0] = 7000u + i;
            p.rejects_digest[1] = 9000u + i;
            p.long_durations = 2u;
            p.unmatched_ids = 3u;
            p.run_started = 1767225600u + i;  // 2026-01-01 and a few seconds
            p.run_first_record = 1000u;
            ASSERT_TRUE(kavren_rate::append_entry(j, p));
        }
        close(j.fd);
    }
    void append_bytes(const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << bytes;
    }

    std::string path;
};

TEST_F(JournalTest, RestartResumesFromTheLastEntry) {
    run_with_entries("day 1", 3);
    journal j;
    ASSERT_EQ(open_with("day 1", j), journal_state::resume);
    EXPECT_EQ(j.last.records_done, 3000u);
    EXPECT_EQ(j.last.bills_length, 150u);
    EXPECT_EQ(j.last.posted_count, 99999993u);
    EXPECT_EQ(j.last.bills_digest[0], 7000u + 3);
    EXPECT_EQ(j.last.rejects_digest[1], 9000u + 3);
    EXPECT_EQ(j.last.long_durations, 2u);
    EXPECT_EQ(j.last.unmatched_ids, 3u);
    EXPECT_EQ(j.last.run_started, 1767225603u);
    EXPECT_EQ(j.last.run_first_record, 1000u);
    close(j.fd);
}

TEST_F(JournalTest, TornOrDamagedLastEntryIsIgnored) {
    struct damage_case {
        const char* what;
        int flip_offset;  // from the end of the file; 0: append a torn entry
    } cases[] = {{"torn entry appended", 0}, {"last entry damaged", 10}, {"last check word damaged", 1}};
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        run_with_entries("day 1", 3);
        if (c.flip_offset == 0) {
            append_bytes(std::string(40, '\x5A'));
        } else {
            std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
            f.seekg(-c.flip_offset, std::ios::end);
            const char byte = static_cast<char>(f.get() ^ 0x01);
            f.seekp(-c.flip_offset, std::ios::end);
            f.put(byte);
        }
        journal j;
        const std::size_t damaged_size = contents(path).size();
        journal end;
        ASSERT_EQ(read_end_with("day 1", end), journal_state::resume);
        EXPECT_EQ(end.last.records_done, c.flip_offset == 0 ? 3000u : 2000u);
        EXPECT_EQ(end.last.run_started, c.flip_offset == 0 ? 1767225603u : 1767225602u);
        close(end.fd);
        ASSERT_EQ(open_with("day 1", j), journal_state::resume);
        EXPECT_EQ(j.last.records_done, c.flip_offset == 0 ? 3000u : 2000u);
        // reading it changes nothing; once the run goes on, the bad tail is
        // cut off, so that new entries follow good ones
        EXPECT_EQ(contents(path).size(), damaged_size);
        ASSERT_TRUE(kavren_rate::start_journal(j, journal_state::resume));
        close(j.fd);
        EXPECT_EQ(contents(path).size(), header_size + (c.flip_offset == 0 ? 3u : 2u) * entry_size);
    }
}

TEST_F(JournalTest, ReadingWritesNothingUntilTheRunStarts) {
    journal j;
    ASSERT_EQ(open_with("day 1", j), journal_state::fresh);
    EXPECT_EQ(contents(path), "");  // a run refused after this leaves no header behind
    ASSERT_TRUE(kavren_rate::start_journal(j, journal_state::fresh));
    close(j.fd);
    EXPECT_EQ(contents(path).size(), header_size);
}

TEST_F(JournalTest, HeaderWithoutEntriesStartsAfresh) {
    run_with_entries("day 1", 0);
    journal j;
    EXPECT_EQ(open_with("day 1", j), journal_state::fresh);
    close(j.fd);
}

TEST_F(JournalTest, FinishedRunIsReportedWithItsStatus) {
    journal j;
    ASSERT_EQ(open_with("day 1", j), journal_state::fresh);
    ASSERT_TRUE(kavren_rate::start_journal(j, journal_state::fresh));
    run_point p;
    p.records_done = 36;
    p.finished = 1 + 1;
    ASSERT_TRUE(kavren_rate::append_entry(j, p));
    close(j.fd);
    journal again;
    ASSERT_EQ(open_with("day 1", again), journal_state::finished);
    EXPECT_EQ(again.last.finished - 1, 1u);
    close(again.fd);
}

TEST_F(JournalTest, OtherRunsAndOtherFilesAreRefusedUnchanged) {
    run_with_entries("day 1", 2);
    const std::string before = contents(path);
    journal j;
    EXPECT_EQ(open_with("day 2", j), journal_state::unusable);
    EXPECT_EQ(contents(path), before);
    journal m;
    EXPECT_EQ(open_with("day 1", m, "KAVREN 1.2"), journal_state::unusable);  // another module
    EXPECT_EQ(contents(path), before);

    // journals of the earlier layouts (no digests of the outputs; no
    // module; the hand-made digest; outputs written in place), made here
    // from this one's bytes, and of a later one: refused by what they are,
    // unchanged
    for (const char version : {'1', '2', '3', '4', '5', '7'}) {
        SCOPED_TRACE(version);
        std::string other = before;
        other[7] = version;
        unlink(path.c_str());
        append_bytes(other);
        journal o;
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_with("day 1", o), journal_state::unusable);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "kavren-rate: " + path + ": a journal of " + (version < '6' ? "an older" : "a newer") +
                            " kavren-rate (KAVJRNL" + version + "); finish it with that version or remove it\n");
        EXPECT_EQ(contents(path), other);
    }

    unlink(path.c_str());
    append_bytes("id,duration,call_type,surcharge_flag\n");
    journal k;
    EXPECT_EQ(open_with("day 1", k), journal_state::unusable);
    EXPECT_EQ(contents(path), "id,duration,call_type,surcharge_flag\n");
}

// A journal is one file format on every byte order. These bytes were
// written on x86-64 (little-endian) by run_with_entries("day 1", 2), in the
// layout of XXH3-128 digests and entries that name the run that wrote them
// and count the records billed with row 1 for want of a tariff of their own
// (a 1,240-byte header, entries of 152 bytes), given here as the words that
// are not zero: a big-endian build must resume from them, and must write
// them itself.
TEST_F(JournalTest, JournalOfAnotherByteOrderResumes) {
    const struct {
        std::size_t at;
        const char* hex;
    } written_on_x86_64[] = {
        {0, "4b41564a524e4c36499f0a7e43d6d49f82da9fa0c4b182da"},
        {40, "5972db1a2b86eede6cb6ea8d67ab09ec7e81ccb96142de5ea40b35bf46918104"},
        {200, "12000000000000002f7573722f6c69622f4b415652454e2e736f000000000000"},
        {1232, "6f0960dc9b520743e8030000000000003200000000000000"},
        {1288, "f7e0f50500000000591b000000000000"},
        {1320, "2923000000000000"},
        {1352, "020000000000000001b9556900000000e8030000000000000300000000000000"},
        {1384, "02c6bdc6afc877c0d0070000000000006400000000000000"},
        {1440, "f8e0f505000000005a1b000000000000"},
        {1472, "2a23000000000000"},
        {1504, "020000000000000002b9556900000000e8030000000000000300000000000000"},
        {1536, "b9364ab76b75250f"},
    };
    std::string bytes(header_size + 2 * entry_size, '\0');
    for (const auto& words : written_on_x86_64) {
        for (std::size_t i = 0; words.hex[2 * i] != '\0'; ++i)
            bytes[words.at + i] = static_cast<char>(std::stoi(std::string(words.hex + 2 * i, 2), nullptr, 16));
    }

    append_bytes(bytes);
    journal j;
    ASSERT_EQ(open_with("day 1", j), journal_state::resume);
    EXPECT_EQ(j.last.records_done, 2000u);
    EXPECT_EQ(j.last.bills_length, 100u);
    EXPECT_EQ(j.last.posted_count, 99999992u);
    EXPECT_EQ(j.last.bills_digest[0], 7002u);
    EXPECT_EQ(j.last.rejects_digest[1], 9002u);
    EXPECT_EQ(j.last.long_durations, 2u);
    EXPECT_EQ(j.last.unmatched_ids, 3u);
    EXPECT_EQ(j.last.run_started, 1767225602u);
    EXPECT_EQ(j.last.run_first_record, 1000u);
    close(j.fd);

    unlink(path.c_str());
    run_with_entries("day 1", 2);
    EXPECT_EQ(contents(path), bytes);
}

}  // namespace
