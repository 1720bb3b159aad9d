#include "module_caller.h"

#include <dlfcn.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "module/cob_runtime.h"
#include "module_choice.h"

namespace kavren_rate {

namespace shared_block = kavren::shared_block;

namespace {

// Why the runtime could not take KAVREN from the module's file, in the
// loader's own words where it refuses the file.
void report_load_failure(const std::string& path, const char* runtime_error) {
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        std::string_view reason = why != nullptr ? why : runtime_error;
        if (reason.starts_with(path) && reason.substr(path.size()).starts_with(": ")) {
            reason.remove_prefix(path.size() + 2);
        }
        std::fprintf(stderr, "kavren-rate: %s: cannot be loaded: %.*s\n", path.c_str(),
                     static_cast<int>(reason.size()), reason.data());
    } else if (dlsym(handle, "KAVREN") == nullptr) {
        std::fprintf(stderr, "kavren-rate: %s: a library without the entry point KAVREN\n", path.c_str());
    } else {
        std::fprintf(stderr, "kavren-rate: %s: the runtime cannot load it: %s\n", path.c_str(), runtime_error);
    }
}

// Whether the code at `entry` is mapped from the module's file (its device
// and inode; the runtime may have taken KAVREN from a library loaded before,
// by COB_PRE_LOAD or LD_PRELOAD). False, with a message, when it is not.
bool entry_is_from_module(const void* entry, const found_module& module) {
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        std::fprintf(stderr, "kavren-rate: cannot tell which file KAVREN was loaded from: /proc/self/maps: %s\n",
                     std::strerror(errno));
        return false;
    }
    const auto at = reinterpret_cast<std::uintptr_t>(entry);
    std::string mapped = "no file";
    bool same = false;
    char* line = nullptr;
    std::size_t room = 0;
    while (getline(&line, &room, maps) > 0) {
        unsigned long long start = 0, end = 0, inode = 0;
        unsigned major = 0, minor = 0;
        int name_at = 0;
        if (std::sscanf(line, "%llx-%llx %*s %*s %x:%x %llu %n", &start, &end, &major, &minor, &inode, &name_at) < 5 ||
            at < start || at >= end) {
            continue;
        }
        same = inode != 0 && makedev(major, minor) == module.device && inode == module.inode;
        if (name_at > 0 && line[name_at] != '\0') {
            mapped = line + name_at;
            if (!mapped.empty() && mapped.back() == '\n') mapped.pop_back();
        }
        break;
    }
    std::free(line);
    std::fclose(maps);
    if (!same) {
        std::fprintf(stderr, "kavren-rate: the runtime took KAVREN from %s, not from %s as named: see COB_PRE_LOAD and LD_PRELOAD\n",
                     mapped.c_str(), module.path.c_str());
    }
    return same;
}

std::uint32_t posted_count(const std::uint8_t* block) {
    return static_cast<std::uint32_t>(kavren::read_number(block, shared_block::posted_count));
}

// The capture's writes: the module's report appended to the chunk's
// report as it is written, with no buffer between (the capture is
// unbuffered), and its lines taken as they land. What does not fit marks
// the report overflowed.
ssize_t capture_report(void* cookie, const char* bytes, std::size_t size) {
    auto& run = *static_cast<rating_run*>(cookie);
    put_bytes(run.capture_into->report, bytes, size);
    take_report_lines(run.call, *run.capture_into, run.record_base + run.next_record + 1, run.want_bills, false);
    return static_cast<ssize_t>(size);
}

// The call's report taken to its end, checked against the growth of
// posted_count, and the reject row of the record it stopped at from its
// error line. False, with a message, when they do not agree.
[[gnu::always_inline]] inline bool finish_call_report(rating_run& run, unsigned posted, unsigned count, chunk_result& out) {
    if (run.call.line_at < out.report.used) {  // mostly all taken as it landed
        take_report_lines(run.call, out, run.record_base + run.next_record + 1, run.want_bills, true);
    }
    if (out.report.overflow) return true;  // said by the caller
    const bool failed = run.call.error_size > 0 && posted < count;
    if (run.call.bills != posted || failed != (posted < count)) {
        std::fprintf(stderr, "kavren-rate: KAVREN posted %u of %u records but reported %u bills%s\n", posted, count,
                     run.call.bills, failed ? " and an error" : "");
        return false;
    }
    if (failed && run.want_rejects) {
        cdr_bytes row;
        if (run.pending_in_block) {
            std::memcpy(row.data(), kavren::cdr_row_at(run.block, 1 + posted), row.size());
        } else {
            row = run.pending[posted];
        }
        write_reject(out.rejects, run.record_base + run.next_record + 1 + posted, row,
                     out.report.data + run.call.error_at, run.call.error_size);
    }
    return true;
}

// One call of the module over the pending records. When the module stops
// at a record of unknown call type, the records after it stay pending for
// the next call, so that every record is billed or failed exactly once;
// where it stopped is read from the growth of posted_count.
[[gnu::always_inline]] inline bool call_module(rating_run& run, chunk_result& out) {
    const unsigned count = run.pending_count;
    // The block's rows follow each other as the chunk's do: one copy, or
    // none for rows in the block already, unless a call before left them
    // after the record it failed.
    static_assert(sizeof(cdr_bytes) == kavren::cdr_row::size);
    if (!run.pending_in_block) {
        std::memcpy(kavren::cdr_row_at(run.block, 1), run.pending->data(), count * kavren::cdr_row::size);
    } else if (run.block_first != 1) {
        std::memmove(kavren::cdr_row_at(run.block, 1), kavren::cdr_row_at(run.block, run.block_first),
                     count * kavren::cdr_row::size);
    }
    run.block_first = 1;
    kavren::store_number(run.block, shared_block::cdr_count, count);
    const std::uint32_t before = posted_count(run.block);

    // The module's report is caught on its way to the console (glibc lets a
    // program point stdout elsewhere).
    std::uint8_t status[4];
    run.capture_into = &out;
    run.call = {out.report.used, 0, 0, 0};
    stdout = run.capture;
    const int result = run.kavren(status);
    stdout = run.console;
    if (run.progress != nullptr) run.progress->fetch_add(1, std::memory_order_relaxed);
    if (result != 0) {
        std::fprintf(stderr, "kavren-rate: the runtime refused to enter KAVREN at record %llu\n",
                     static_cast<unsigned long long>(run.next_record + 1));
        return false;
    }
    const unsigned posted = kavren::postings_between(before, posted_count(run.block));
    const bool failed = posted < count;
    if (!finish_call_report(run, posted, count, out)) return false;

    const unsigned consumed = posted + (failed ? 1 : 0);
    if (run.pending_in_block) {
        run.block_first = 1 + consumed;
    } else {
        run.pending += consumed;
    }
    run.pending_count = count - consumed;
    run.next_record += consumed;
    out.billed += posted;
    out.failed += failed ? 1 : 0;
    out.calls += 1;
    if (out.report.overflow || out.bills.overflow || out.rejects.overflow) {
        std::fprintf(stderr, "kavren-rate: the report of records %llu on does not fit its buffer\n",
                     static_cast<unsigned long long>(run.next_record + 1));
        return false;
    }
    return true;
}

}  // namespace

bool start_module(const options& opts, const tariff_bytes* tariffs, unsigned tariff_count, rating_run& run) {
    const found_module& module = find_module(opts);
    if (module.path.empty()) {
        say_module_not_found(module);
        return false;
    }
    cob_init(0, nullptr);
    auto* block = static_cast<std::uint8_t*>(cob_external_addr(kavren::shared_block_name,
                                                               static_cast<int>(kavren::shared_block_size)));
    // Named with its folder (and without the extension the runtime adds),
    // the runtime loads that file, not one of the same name in the current
    // folder, which it would otherwise search first.
    const std::string entry = module.path.substr(0, module.path.size() - std::strlen(".so"));
    run.kavren = reinterpret_cast<int (*)(void*)>(cob_resolve(entry.c_str()));
    if (run.kavren == nullptr) {
        report_load_failure(module.path, cob_resolve_error());
        return false;
    }
    if (!entry_is_from_module(reinterpret_cast<const void*>(run.kavren), module)) return false;
    // posted_count starts at --posted in every worker: the module's report
    // never shows it, and a call's growth of it is read modulo its limit,
    // so the count that the run ends with is worked out from the bills.
    std::memset(block, 0, kavren::shared_block_size);
    for (unsigned t = 0; t < tariff_count; ++t) {
        std::memcpy(kavren::tariff_row_at(block, t + 1), tariffs[t].data(), kavren::tariff_row::size);
    }
    kavren::store_number(block, shared_block::tariff_count, tariff_count);
    kavren::store_number(block, shared_block::checkpoint_interval, opts.rating.checkpoint);
    kavren::store_number(block, shared_block::posted_count, opts.rating.posted);
    run.block = block;
    run.batch = opts.rating.batch;
    run.record_base = opts.range.first_record;
    run.want_bills = !opts.bills_path.empty();
    run.want_rejects = !opts.rejects_path.empty();

    run.console = stdout;
    run.capture = fopencookie(&run, "w", {nullptr, capture_report, nullptr, nullptr});
    if (run.capture == nullptr || std::setvbuf(run.capture, nullptr, _IONBF, 0) != 0) {
        std::fprintf(stderr, "kavren-rate: cannot capture the module's report: %s\n", std::strerror(errno));
        return false;
    }
    // Only the call's own thread writes to it: the module's writes need not lock it.
    __fsetlocking(run.capture, FSETLOCKING_BYCALLER);
    return true;
}

bool rate_chunk(rating_run& run, const checked_records& records, std::uint64_t first, std::uint64_t end,
                chunk_result& out) {
    static cdr_bytes rows[max_chunk_records];  // one a process, for one call at a time: not reentrant
    if (end - first > max_chunk_records) return false;
    // The spool's records come first; the rest are read again from the file.
    const spool_map& spool = records.spool;
    const std::uint64_t spooled =
        spool.segment_count == 0 ? 0
                                 : spool.segments[spool.segment_count - 1].first_record +
                                       spool.segments[spool.segment_count - 1].count;
    const std::uint64_t from_spool = first < spooled ? std::min(end, spooled) - first : 0;
    errno = 0;
    if (from_spool > 0 && !read_spooled_rows(spool, first, from_spool, rows)) {
        // A read that failed says why; one that came back short, that the spool was cut.
        std::fprintf(stderr,
                     "kavren-rate: the spool file: cannot read records %llu to %llu back: %s; rating stopped at "
                     "record %llu\n",
                     static_cast<unsigned long long>(first + 1), static_cast<unsigned long long>(first + from_spool),
                     errno != 0 ? std::strerror(errno) : "it is shorter than was written",
                     static_cast<unsigned long long>(first + 1));
        return false;
    }
    if (first + from_spool < end &&
        !read_rows_again(records.pieces, first + from_spool, end - first - from_spool, rows + from_spool)) {
        return false;
    }
    return rate_rows(run, rows, first, end, out);
}

bool rate_rows(rating_run& run, const cdr_bytes* rows, std::uint64_t first, std::uint64_t end, chunk_result& out) {
    run.next_record = first;
    run.pending_in_block = false;
    // A call at the end of each group and at the end of the chunk; a
    // failure leaves the rest of the group for the next call.
    for (std::uint64_t record = first; record < end;) {
        const std::uint64_t group_end = std::min(end, (record / run.batch + 1) * run.batch);
        run.pending = rows + (record - first);
        run.pending_count = static_cast<unsigned>(group_end - record);
        record = group_end;
        while (run.pending_count > 0) {
            if (!call_module(run, out)) return false;
        }
    }
    return true;
}

// The group of record `from` + 1, within the chunk's `end`; past it, when
// not rating, or once there are problems or a call failed, rows are put aside.
void next_group(row_feed& feed, std::uint64_t from) {
    const unsigned batch = feed.rater->batch;
    feed.group_start = from;
    feed.group_end = std::min(feed.end, (from / batch + 1) * batch);
    if (!feed.rate || from >= feed.end || feed.problems->count != 0 || feed.failed) {
        feed.run.left = 1;  // each row aside, alone
        feed.first = feed.run.next = feed.aside.data();
        return;
    }
    feed.run.left = static_cast<unsigned>(feed.group_end - from);
    feed.first = feed.run.next = kavren::cdr_row_at(feed.rater->block, 1);
}

void start_feed(row_feed& feed, rating_run& rater, chunk_result& out, const input_problems& problems,
                std::uint64_t first, std::uint64_t end, bool rate) {
    feed.rate = rate;
    feed.rater = &rater;
    feed.out = &out;
    feed.problems = &problems;
    feed.end = end;
    next_group(feed, first);
}

bool rate_held_rows(row_feed& feed) {
    if (feed.first == feed.aside.data()) {
        // A row put aside: none to rate, and the next goes aside too.
        feed.run.next = feed.aside.data();
        feed.run.left = 1;
        return !feed.failed;
    }
    rating_run& run = *feed.rater;
    if (feed.problems->count == 0 && !feed.failed) {
        run.next_record = feed.group_start;
        run.pending_in_block = true;
        run.block_first = 1;
        run.pending_count = held_rows(feed);
        while (run.pending_count > 0) {
            if (!call_module(run, *feed.out)) {
                feed.failed = true;
                break;
            }
        }
    }
    next_group(feed, feed.group_end);
    return !feed.failed;
}

}  // namespace kavren_rate
