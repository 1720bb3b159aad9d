#include "output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "io.h"
#include "stop_signals.h"

namespace kavren_rate {

constexpr std::size_t output_buffer_size = 1 << 20;

struct queued_write {
    const char* bytes;
    std::size_t size;
    slot_use use;
};

// Never destroyed: its thread waits on it until the process ends.
struct background_writer {
    int fd = -1;
    std::mutex lock;
    std::condition_variable work, idle;
    std::deque<queued_write> queue;
    bool busy = false;
    // The thread waits for work; it is woken once a few writes are queued
    // (or when someone waits for them), not for each, so that a chunk costs
    // it no wake of its own.
    bool asleep = false;
    unsigned held_back = 0;  // writes queued since it went to sleep
    std::uint64_t pending = 0;  // bytes handed and not written: queued, or given up after a failed write
    int error = 0;  // the first failed write's; the writes after it are given up

    // The file's space, reserved ahead of the thread (the caller's alone):
    // from the file's offset where the next queued byte lands up to
    // `reserved_to`; `started_at` is where this run's first byte landed.
    bool reserving = false;
    std::uint64_t started_at = 0;
    std::uint64_t queued_to = 0;
    std::uint64_t reserved_to = 0;

    // A new file that will replace another (the thread's alone): its
    // writeback started every few MiB as it is written, so that the sync
    // before it is put in place has little left to do.
    bool write_back = false;
    std::uint64_t written_to = 0;
    std::uint64_t kicked_to = 0;
};

namespace {

// The writes gathered before a sleeping writer thread is woken.
constexpr unsigned writes_a_wake = 4;

// Wakes the thread for what is queued (the caller holds its lock).
void wake_writer(background_writer* b) {
    if (!b->asleep || b->queue.empty()) return;
    b->asleep = false;
    b->held_back = 0;
    b->work.notify_one();
}

// A step of a reservation: as much as the run has written to the file, at
// least the first step and at most the last.
constexpr std::uint64_t reserve_step_first = 1 << 20;
constexpr std::uint64_t reserve_step_most = 64 << 20;
// Space is reserved only while the file system keeps this much free beside
// it, so that near a full disk every file meets it as without reserving,
// and the journal's few blocks are never short for a reservation's sake.
constexpr std::uint64_t reserve_free_least = std::uint64_t{1} << 30;

// The files whose space is reserved, so that what is left of it when the
// process ends, however the run ends, is released. The caller's alone.
background_writer* reserving_files[8];
unsigned reserving_count = 0;
bool reserving_given_up = false;  // the disk is near full: for every file

// Gives back what is reserved past the file's end, once its thread has
// written all it was given (file systems keep blocks reserved past a
// file's length until it is cut there). The thread cannot start a write
// meanwhile: it takes the lock first. At the process's end the thread is
// waited for a while only; a file left as it is keeps its length, as after
// a crash.
void release_reserve(background_writer* b, bool at_exit) {
    if (!b->reserving || b->reserved_to <= b->queued_to) return;
    std::unique_lock<std::mutex> hold(b->lock);
    const auto idle = [&] { return b->queue.empty() && !b->busy; };
    wake_writer(b);
    if (!at_exit) {
        b->idle.wait(hold, idle);
    } else if (!b->idle.wait_for(hold, std::chrono::seconds(1), idle)) {
        return;
    }
    if (struct stat st; fstat(b->fd, &st) == 0 && ftruncate(b->fd, st.st_size) == 0) b->reserved_to = b->queued_to;
}

void release_every_reserve() {
    for (unsigned i = 0; i < reserving_count; ++i) release_reserve(reserving_files[i], true);
}

void give_up_reserving() {
    for (unsigned i = 0; i < reserving_count; ++i) release_reserve(reserving_files[i], false);
    for (unsigned i = 0; i < reserving_count; ++i) reserving_files[i]->reserving = false;
    reserving_given_up = true;
}

// Reserving starts for a file of its own (a regular file, written at its
// offset by this process alone: not appended to, not standard error's too).
void start_reserving(background_writer* b) {
    struct stat st, err;
    const off_t at = lseek(b->fd, 0, SEEK_CUR);
    const int flags = fcntl(b->fd, F_GETFL);
    if (reserving_given_up || reserving_count == std::size(reserving_files) || at < 0 || flags < 0 ||
        (flags & O_APPEND) != 0 || fstat(b->fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (fstat(STDERR_FILENO, &err) == 0 && err.st_dev == st.st_dev && err.st_ino == st.st_ino)) {
        return;
    }
    if (reserving_count == 0) std::atexit(release_every_reserve);
    reserving_files[reserving_count++] = b;
    b->reserving = true;
    b->started_at = b->queued_to = b->reserved_to = static_cast<std::uint64_t>(at);
}

// Keeps at least half a step reserved past the queued bytes. A file system
// that cannot reserve, or a disk near full, leaves the writes as they would be.
void reserve_ahead(background_writer* b) {
    if (!b->reserving) return;
    const std::uint64_t step = std::clamp(b->queued_to - b->started_at, reserve_step_first, reserve_step_most);
    if (b->reserved_to >= b->queued_to + step / 2) return;
    struct statvfs disk;
    if (fstatvfs(b->fd, &disk) != 0 ||
        static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < reserve_free_least + step) {
        return give_up_reserving();
    }
    const std::uint64_t from = std::max(b->reserved_to, b->queued_to);
    if (fallocate(b->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(step)) != 0) {
        if (errno == ENOSPC) return give_up_reserving();
        b->reserving = false;  // not on this file system, or not on this file
        return;
    }
    b->reserved_to = from + step;
}

constexpr std::uint64_t writeback_stride = std::uint64_t{16} << 20;

// After `size` bytes more are written: the writeback of the last stride
// started, for a file that will replace another. Runs in the writer thread.
void start_writeback(background_writer* b, std::size_t size) {
    b->written_to += size;
    if (!b->write_back || b->written_to - b->kicked_to < writeback_stride) return;
    sync_file_range(b->fd, static_cast<off_t>(b->kicked_to), static_cast<off_t>(b->written_to - b->kicked_to),
                    SYNC_FILE_RANGE_WRITE);
    b->kicked_to = b->written_to;
}

// The writer thread: writes the queue in order, for ever.
void write_queued(background_writer* b) {
    std::unique_lock<std::mutex> hold(b->lock);
    for (;;) {
        if (b->queue.empty()) {
            b->asleep = true;
            b->held_back = 0;
            b->work.wait(hold, [&] { return !b->asleep; });
        }
        const queued_write job = b->queue.front();
        b->queue.pop_front();
        b->busy = true;
        const bool failed = b->error != 0;
        hold.unlock();
        const int error = failed ? 0 : write_all(b->fd, job.bytes, job.size);
        if (error == 0 && !failed) start_writeback(b, job.size);
        drop_use(job.use);
        hold.lock();
        if (error != 0) b->error = error;
        if (error == 0 && !failed) b->pending -= job.size;
        b->busy = false;
        if (b->queue.empty()) b->idle.notify_all();
    }
}

// A failed write of the thread's is the file's failure.
void take_thread_error(const background_writer* b, output_file& file) {
    if (b->error != 0 && !file.failed) {
        file.failed = true;
        file.error = b->error;
    }
}

void write_now(output_file& file, const char* bytes, std::size_t size) {
    if (file.failed) {
        file.lost += size;
        return;
    }
    if (const int error = write_all(file.fd, bytes, size); error != 0) {
        file.failed = true;
        file.error = error;
        file.lost += size;
    }
}

}  // namespace

void buffer_output(output_file& file) { file.buffer.resize(output_buffer_size); }

bool write_in_background(output_file& file) {
    if (file.fd < 0 || file.background != nullptr) return true;
    drain(file);
    auto* const b = new background_writer;
    b->fd = file.fd;
    start_reserving(b);
    if (const off_t at = lseek(file.fd, 0, SEEK_CUR); file.beside_old && at >= 0) {
        b->write_back = true;
        b->written_to = b->kicked_to = static_cast<std::uint64_t>(at);
    }
    // The thread never takes a stop signal: the parent's main thread does,
    // so that its waits end.
    hold_stop_signals();
    try {
        std::thread(write_queued, b).detach();
    } catch (const std::system_error& e) {
        release_stop_signals();
        delete b;
        errno = e.code().value();
        return false;
    } catch (const std::bad_alloc&) {  // the thread's own state, under a memory limit
        release_stop_signals();
        delete b;
        errno = ENOMEM;
        return false;
    }
    release_stop_signals();
    file.background = b;
    return true;
}

bool drain_unless_stopped(output_file& file, double grace) {
    background_writer* const b = file.background;
    if (b == nullptr) return drain(file);
    std::unique_lock<std::mutex> hold(b->lock);
    const auto done = [&] { return b->queue.empty() && !b->busy; };
    wake_writer(b);
    auto deadline = std::chrono::steady_clock::time_point::max();
    while (!done()) {
        if (stop_signal() != 0 && deadline == std::chrono::steady_clock::time_point::max()) {
            deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                               std::chrono::duration<double>(grace));
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        b->idle.wait_for(hold, std::chrono::milliseconds(50), done);
    }
    take_thread_error(b, file);
    return !file.failed;
}

std::uint64_t written_length(const output_file& file) {
    if (background_writer* const b = file.background; b != nullptr) {
        std::lock_guard<std::mutex> hold(b->lock);
        return file.length - b->pending - file.lost;
    }
    return file.length - file.used - file.lost;
}

bool drain(output_file& file) {
    if (background_writer* const b = file.background; b != nullptr) {
        std::unique_lock<std::mutex> hold(b->lock);
        wake_writer(b);
        b->idle.wait(hold, [&] { return b->queue.empty() && !b->busy; });
        take_thread_error(b, file);
        return !file.failed;
    }
    if (file.used > 0) write_now(file, file.buffer.data(), file.used);
    file.used = 0;
    return !file.failed;
}

void write_out(output_file& file, const char* bytes, std::size_t size, slot_use use) {
    file.length += size;
    if (file.bound) file.content.add(bytes, size);
    if (background_writer* const b = file.background; b != nullptr) {
        {
            std::lock_guard<std::mutex> hold(b->lock);
            take_thread_error(b, file);
            if (file.failed) b->pending += size;  // given up: never written
            if (file.failed || size == 0) return;
            add_use(use);
            b->queue.push_back({bytes, size, use});
            b->pending += size;
            if (++b->held_back >= writes_a_wake) wake_writer(b);
        }
        b->queued_to += size;
        reserve_ahead(b);
        return;
    }
    const std::size_t capacity = file.buffer.size();
    if (file.used + size > capacity) drain(file);
    if (size >= capacity / 4) {
        // Large: straight from where it is.
        drain(file);
        write_now(file, bytes, size);
    } else {
        std::memcpy(file.buffer.data() + file.used, bytes, size);
        file.used += size;
    }
}

void hurry_writer(output_file& file) {
    if (background_writer* const b = file.background; b != nullptr) {
        std::lock_guard<std::mutex> hold(b->lock);
        wake_writer(b);
    }
}

bool make_durable(output_file& file) {
    if (file.fd < 0) return true;
    if (drain(file) && fsync(file.fd) != 0) {
        file.failed = true;
        file.error = errno;
    }
    return !file.failed;
}

bool make_durable_if_regular(output_file& file) {
    if (file.fd < 0) return true;
    if (drain(file)) {
        if (const int error = sync_if_regular_file(file.fd); error != 0) {
            file.failed = true;
            file.error = error;
        }
    }
    return !file.failed;
}

bool close_output(output_file& file) {
    if (file.fd < 0) return true;
    drain(file);
    if (background_writer* const b = file.background; b != nullptr) {
        release_reserve(b, false);
        b->reserving = false;
    }
    if (close(file.fd) != 0 && !file.failed) {
        file.failed = true;
        file.error = errno;
    }
    file.fd = -1;
    return !file.failed;
}

bool say_write_failure(const output_file& file) {
    if (!file.failed) return false;
    std::fprintf(stderr, "kavren-rate: %s: cannot write: %s%s\n", file.path, std::strerror(file.error),
                 file.error != ENOSPC || !file.beside_old ? ""
                 : file.bound ? "; the disk needs room for the old and the new outputs at once"
                              : "; the disk needs room for the old and the new outputs at once; nothing changed");
    return true;
}

bool open_output(output_file& file, const char* header, bool resume, std::uint64_t resume_length) {
    if (file.path == nullptr) return true;
    if (file.fd < 0) {
        file.fd = open(file.path, O_WRONLY | O_CREAT | (resume ? 0 : O_TRUNC), 0644);
    } else if (struct stat held; !resume && fstat(file.fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_size > 0 &&
                                 ftruncate(file.fd, 0) != 0) {
        // An empty file is left as it is: ext4 takes a file cut to nothing
        // for one being replaced, and flushes all of it when it is closed,
        // which would hold the run's end for as long as the disk takes.
        std::fprintf(stderr, "kavren-rate: %s: cannot empty: %s\n", file.path, std::strerror(errno));
        return false;
    }
    if (file.fd < 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot open: %s\n", file.path, std::strerror(errno));
        return false;
    }
    buffer_output(file);
    if (!resume) {
        write_out(file, header, std::strlen(header));
        return true;
    }
    struct stat st;
    if (fstat(file.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < resume_length) {
        std::fprintf(stderr, "kavren-rate: %s: shorter than the journal recorded; cannot resume\n", file.path);
        return false;
    }
    if (ftruncate(file.fd, static_cast<off_t>(resume_length)) != 0 || lseek(file.fd, 0, SEEK_END) < 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot cut back: %s\n", file.path, std::strerror(errno));
        return false;
    }
    file.length = resume_length;
    return true;
}

}  // namespace kavren_rate
