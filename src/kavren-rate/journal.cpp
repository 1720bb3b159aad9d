#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "io.h"

namespace kavren_rate {

namespace {

// The last byte of the magic is the layout's version: "1" journals had no
// digests of the outputs, "2" bound neither the module nor the report, "3"
// had the hand-made digest and no counts of the run that wrote an entry, "4"
// no count of the records billed with row 1 for want of a tariff of their
// own, "5" had every run's outputs written in place (a whole run's now go to
// temporaries, renamed once it has finished).
constexpr char magic[8] = {'K', 'A', 'V', 'J', 'R', 'N', 'L', '6'};
// magic, the digest of all that is bound (2 words), each binding's digest
// (2 words each), the module path's length (its low 32 bits; bit 32 says
// that the run writes its outputs under temporary names) and its room, the
// check word.
constexpr std::size_t bindings_at = 24;
constexpr std::size_t module_path_at = bindings_at + 16 * binding_count + 8;
constexpr std::size_t header_check_at = module_path_at + module_path_room;
constexpr std::size_t header_size = header_check_at + 8;
constexpr std::size_t entry_words = 18;
constexpr std::size_t entry_size = 8 * (entry_words + 1);  // the words, check
constexpr std::uint64_t in_temporaries_bit = std::uint64_t{1} << 32;

// Words on disk are little-endian whatever the machine.
void put_word(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_word(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
    return value;
}

// A check word over the bytes before it, seeded with the run's digest, so
// that an entry of another journal does not pass either.
std::uint64_t check_word(const std::uint64_t digest[2], const std::uint8_t* bytes, std::size_t size) {
    input_digest d;
    d.add_number(digest[0]);
    d.add_number(digest[1]);
    d.add(bytes, size);
    return d.value(0) ^ (d.value(1) * 0x9E3779B97F4A7C15u);
}

void encode_entry(const std::uint64_t digest[2], const run_point& p, std::uint8_t (&out)[entry_size]) {
    const std::uint64_t words[entry_words] = {
        p.records_done,      p.bills_length,      p.rejects_length,    p.billed,
        p.failed,            p.calls,             p.posted_count | std::uint64_t{p.finished} << 32,
        p.bills_digest[0],   p.bills_digest[1],   p.rejects_digest[0], p.rejects_digest[1],
        p.report_length,     p.report_digest[0],  p.report_digest[1], p.long_durations,
        p.run_started,       p.run_first_record,  p.unmatched_ids};
    for (std::size_t i = 0; i < entry_words; ++i) put_word(out + 8 * i, words[i]);
    put_word(out + 8 * entry_words, check_word(digest, out, 8 * entry_words));
}

bool decode_entry(const std::uint64_t digest[2], const std::uint8_t (&in)[entry_size], run_point& p) {
    if (get_word(in + 8 * entry_words) != check_word(digest, in, 8 * entry_words)) return false;
    p.records_done = get_word(in);
    p.bills_length = get_word(in + 8);
    p.rejects_length = get_word(in + 16);
    p.billed = get_word(in + 24);
    p.failed = get_word(in + 32);
    p.calls = get_word(in + 40);
    const std::uint64_t last = get_word(in + 48);
    p.posted_count = static_cast<std::uint32_t>(last);
    p.finished = static_cast<std::uint32_t>(last >> 32);
    p.bills_digest[0] = get_word(in + 56);
    p.bills_digest[1] = get_word(in + 64);
    p.rejects_digest[0] = get_word(in + 72);
    p.rejects_digest[1] = get_word(in + 80);
    p.report_length = get_word(in + 88);
    p.report_digest[0] = get_word(in + 96);
    p.report_digest[1] = get_word(in + 104);
    p.long_durations = get_word(in + 112);
    p.run_started = get_word(in + 120);
    p.run_first_record = get_word(in + 128);
    p.unmatched_ids = get_word(in + 136);
    return true;
}

// The folder's entry for a new journal must reach the disk too.
void sync_folder_of(const char* path) { fsync_folder(folder_of(path).c_str()); }

journal_state refuse(journal& j, const char* why) {
    std::fprintf(stderr, "kavren-rate: %s: %s; nothing changed\n", j.path, why);
    close(j.fd);
    j.fd = -1;
    return journal_state::unusable;
}

// A journal of another kavren-rate's layout: only the version that wrote
// it can resume it.
journal_state refuse_other_layout(journal& j, std::uint8_t version) {
    const bool older = version < static_cast<std::uint8_t>(magic[7]);
    std::fprintf(stderr, "kavren-rate: %s: a journal of %s kavren-rate (%.7s%c); finish it with that version or remove it\n",
                 j.path, older ? "an older" : "a newer", magic, static_cast<char>(version));
    close(j.fd);
    j.fd = -1;
    return journal_state::unusable;
}

// The header that a run bound by `j.bound` writes.
void encode_header(const journal& j, std::uint8_t (&out)[header_size]) {
    std::memset(out, 0, header_size);
    std::memcpy(out, magic, sizeof magic);
    put_word(out + 8, j.digest[0]);
    put_word(out + 16, j.digest[1]);
    for (unsigned b = 0; b < binding_count; ++b) {
        put_word(out + bindings_at + 16 * b, j.bound.digests[b][0]);
        put_word(out + bindings_at + 16 * b + 8, j.bound.digests[b][1]);
    }
    const std::size_t path_size = std::min(j.bound.module_path.size(), module_path_room);
    put_word(out + module_path_at - 8, path_size | (j.in_temporaries ? in_temporaries_bit : 0));
    std::memcpy(out + module_path_at, j.bound.module_path.data(), path_size);
    put_word(out + header_check_at, check_word(j.digest, out, header_check_at));
}

// Why a header that checks under its own digest is not this run's: the
// first binding that differs.
journal_state refuse_other_run(journal& j, const std::uint8_t (&header)[header_size]) {
    for (unsigned b = 0; b < binding_count; ++b) {
        const std::uint64_t stored[2] = {get_word(header + bindings_at + 16 * b), get_word(header + bindings_at + 16 * b + 8)};
        if (stored[0] == j.bound.digests[b][0] && stored[1] == j.bound.digests[b][1]) continue;
        std::string why;
        if (b == bound_module) {
            const std::size_t size =
                std::min<std::uint64_t>(get_word(header + module_path_at - 8) & 0xFFFFFFFFu, module_path_room);
            why = "written with another module (the journal's: ";
            why.append(reinterpret_cast<const char*>(header + module_path_at), size);
            why += "; this run's: " + j.bound.module_path + ", whose bytes differ)";
        } else if (b == bound_tariffs || b == bound_cdrs) {
            why = std::string("written for another ") + binding_name(static_cast<binding>(b)) + " file";
        } else if (b == bound_bills || b == bound_rejects || b == bound_report) {
            why = std::string("written for another ") + binding_name(static_cast<binding>(b)) +
                  " (a path is bound as it is spelt)";
        } else {
            why = std::string("written for another ") + binding_name(static_cast<binding>(b));
        }
        return refuse(j, why.c_str());
    }
    return refuse(j, "written for other inputs or options");
}

}  // namespace

const char* binding_name(binding b) {
    switch (b) {
        case bound_tariffs: return "--tariffs";
        case bound_cdrs: return "--cdrs";
        case bound_module: return "module";
        case bound_format: return "--format";
        case bound_delimiter: return "--delimiter";
        case bound_checkpoint: return "--checkpoint";
        case bound_batch: return "--batch";
        case bound_posted: return "--posted";
        case bound_bills: return "--bills";
        case bound_rejects: return "--rejects";
        case bound_report: return "--report";
        case binding_count: break;
    }
    return "?";
}

namespace {

// The journal read: its header checked, then every entry up to the first
// that is torn or does not check, or (`last_only`) the last whole entry
// that checks, found from the end.
journal_state read_journal(journal& j, const run_binding& binding, bool last_only) {
    j.bound = binding;
    input_digest all;
    for (const auto& digest : binding.digests) {
        all.add_number(digest[0]);
        all.add_number(digest[1]);
    }
    j.digest[0] = all.value(0);
    j.digest[1] = all.value(1);
    if (j.fd < 0) j.fd = open(j.path, O_RDWR | O_CREAT, 0644);
    struct stat st;
    if (j.fd < 0 || fstat(j.fd, &st) != 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot open the journal: %s\n", j.path, std::strerror(errno));
        return journal_state::unusable;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint8_t header[header_size] = {};
    const std::size_t got = size < header_size ? static_cast<std::size_t>(size) : header_size;
    if (pread(j.fd, header, got, 0) != static_cast<ssize_t>(got)) return refuse(j, "cannot read the journal");
    if (got >= sizeof magic && std::memcmp(header, magic, sizeof magic - 1) == 0 && header[7] != magic[7] &&
        header[7] >= '0' && header[7] <= '9') {
        return refuse_other_layout(j, header[7]);
    }
    if (std::memcmp(header, magic, got < sizeof magic ? got : sizeof magic) != 0) return refuse(j, "not a kavren-rate journal");

    j.end = header_size;
    j.last = run_point{};
    if (size >= header_size) {
        if (get_word(header + header_check_at) != check_word(j.digest, header, header_check_at)) {
            // A header that checks under its own stored digest belongs to
            // another run; one that does not is damaged.
            const std::uint64_t stored[2] = {get_word(header + 8), get_word(header + 16)};
            if (get_word(header + header_check_at) == check_word(stored, header, header_check_at)) {
                return refuse_other_run(j, header);
            }
            return refuse(j, "damaged journal header");
        }
        j.in_temporaries = (get_word(header + module_path_at - 8) & in_temporaries_bit) != 0;
        // The entries, up to the first that is torn or does not check.
        bool any = false;
        std::uint8_t entry[entry_size];
        // Or the last whole one that checks, a few reads from the end
        // whatever the journal's length.
        std::uint64_t at = header_size + (size - header_size) / entry_size * entry_size;
        while (last_only && !any && at > header_size) {
            at -= entry_size;
            any = pread(j.fd, entry, entry_size, static_cast<off_t>(at)) == entry_size &&
                  decode_entry(j.digest, entry, j.last);
            j.end = at + entry_size;
        }
        while (!last_only && j.end + entry_size <= size &&
               pread(j.fd, entry, entry_size, static_cast<off_t>(j.end)) == entry_size &&
               decode_entry(j.digest, entry, j.last)) {
            j.end += entry_size;
            any = true;
        }
        if (any) return j.last.finished != 0 ? journal_state::finished : journal_state::resume;
    }
    // A new journal, or one whose header or first entry never reached the disk.
    j.end = 0;
    return journal_state::fresh;
}

}  // namespace

journal_state open_journal(journal& j, const run_binding& binding) { return read_journal(j, binding, false); }

int journal_road(int fd) {
    struct stat st;
    std::uint8_t header[header_size];
    if (fd < 0 || fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < header_size + entry_size ||
        pread(fd, header, header_size, 0) != static_cast<ssize_t>(header_size) ||
        std::memcmp(header, magic, sizeof magic) != 0) {
        return -1;
    }
    return (get_word(header + module_path_at - 8) & in_temporaries_bit) != 0 ? 1 : 0;
}

journal_state read_journal_end(journal& j, const run_binding& binding) { return read_journal(j, binding, true); }

bool start_journal(journal& j, journal_state state) {
    if (state == journal_state::resume) {
        if (ftruncate(j.fd, static_cast<off_t>(j.end)) == 0) return true;
        std::fprintf(stderr, "kavren-rate: %s: cannot cut off a torn entry: %s\n", j.path, std::strerror(errno));
        return false;
    }
    std::uint8_t header[header_size];
    encode_header(j, header);
    if (ftruncate(j.fd, 0) != 0 || pwrite_all(j.fd, header, header_size, 0) != 0 || fsync(j.fd) != 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot write the journal: %s\n", j.path, std::strerror(errno));
        return false;
    }
    sync_folder_of(j.path);
    j.end = header_size;
    j.last = run_point{};
    return true;
}

namespace {

// The journal's end as this run wrote it. One fstat and one read of the
// last entry (or the header): a few microseconds an entry.
bool as_this_run_left_it(const journal& j) {
    struct stat st;
    if (fstat(j.fd, &st) != 0) return true;  // the entry's own write says what is wrong
    if (static_cast<std::uint64_t>(st.st_size) != j.end) return false;
    const auto same = [&j](const std::uint8_t* expected, std::size_t size) {
        std::uint8_t found[header_size];
        return pread(j.fd, found, size, static_cast<off_t>(j.end - size)) != static_cast<ssize_t>(size) ||
               std::memcmp(found, expected, size) == 0;
    };
    if (j.end >= header_size + entry_size) {
        std::uint8_t entry[entry_size];
        encode_entry(j.digest, j.last, entry);
        return same(entry, entry_size);
    }
    std::uint8_t header[header_size];
    encode_header(j, header);
    return same(header, header_size);
}

}  // namespace

bool append_entry(journal& j, const run_point& point) {
    if (!as_this_run_left_it(j)) {
        j.written_by_another = true;
        errno = 0;
        return false;
    }
    std::uint8_t entry[entry_size];
    encode_entry(j.digest, point, entry);
    if (pwrite_all(j.fd, entry, entry_size, j.end) != 0 || fdatasync(j.fd) != 0) return false;
    j.end += entry_size;
    j.last = point;
    return true;
}

}  // namespace kavren_rate
