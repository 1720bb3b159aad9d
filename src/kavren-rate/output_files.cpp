#include "output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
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
    std::uint64_t pending = 0;  // bytes queued and not yet written
    int error = 0;  // the first failed write's; the writes after it are given up
};

namespace {

// The writer thread: writes the queue in order, for ever.
void write_queued(background_writer* b) {
    std::unique_lock<std::mutex> hold(b->lock);
    for (;;) {
        b->work.wait(hold, [&] { return !b->queue.empty(); });
        const queued_write job = b->queue.front();
        b->queue.pop_front();
        b->busy = true;
        const bool failed = b->error != 0;
        hold.unlock();
        const int error = failed ? 0 : write_all(b->fd, job.bytes, job.size);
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
    if (file.failed) return;
    if (const int error = write_all(file.fd, bytes, size); error != 0) {
        file.failed = true;
        file.error = error;
    }
}

}  // namespace

void buffer_output(output_file& file) { file.buffer.resize(output_buffer_size); }

bool write_in_background(output_file& file) {
    if (file.fd < 0 || file.background != nullptr) return true;
    drain(file);
    auto* const b = new background_writer;
    b->fd = file.fd;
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
        return file.length - b->pending;
    }
    return file.length - file.used;
}

bool drain(output_file& file) {
    if (background_writer* const b = file.background; b != nullptr) {
        std::unique_lock<std::mutex> hold(b->lock);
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
        std::lock_guard<std::mutex> hold(b->lock);
        take_thread_error(b, file);
        if (file.failed || size == 0) return;
        add_use(use);
        b->queue.push_back({bytes, size, use});
        b->pending += size;
        b->work.notify_one();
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

bool make_durable(output_file& file) {
    if (file.fd < 0) return true;
    if (drain(file) && fsync(file.fd) != 0) {
        file.failed = true;
        file.error = errno;
    }
    return !file.failed;
}

bool close_output(output_file& file) {
    if (file.fd < 0) return true;
    drain(file);
    if (close(file.fd) != 0 && !file.failed) {
        file.failed = true;
        file.error = errno;
    }
    file.fd = -1;
    return !file.failed;
}

bool report_write_failure(const output_file& file) {
    if (!file.failed) return false;
    std::fprintf(stderr, "kavren-rate: %s: cannot write: %s\n", file.path, std::strerror(file.error));
    return true;
}

bool open_output(output_file& file, const char* header, bool resume, std::uint64_t resume_length) {
    if (file.path == nullptr) return true;
    if (file.fd < 0) {
        file.fd = open(file.path, O_WRONLY | O_CREAT | (resume ? 0 : O_TRUNC), 0644);
    } else if (struct stat held; !resume && fstat(file.fd, &held) == 0 && S_ISREG(held.st_mode) && ftruncate(file.fd, 0) != 0) {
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
