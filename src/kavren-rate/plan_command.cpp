#include "plan_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "file_guard.h"
#include "first_pass.h"
#include "module_choice.h"
#include "parts_folder.h"
#include "plan_walk.h"
#include "run_binding.h"
#include "plan_file.h"
#include "stop_signals.h"
#include "stream_digest.h"
#include "task_table.h"

namespace kavren_rate {

namespace {

// A plan refused: the parts folder as it was.
int refused(parts_folder& folder) {
    release_parts_folder(folder, false);
    return exit_unusable;
}

}  // namespace

int plan(const plan_options& given) {
    if (given.cdrs_path == "-") {
        std::fprintf(stderr, "kavren-rate: plan: --cdrs must be a file every shard can read, not standard input\n");
        return exit_unusable;
    }
    // A plan is text, a field a line: no path it names may hold a line end.
    for (const std::string* path : {&given.tariffs_path, &given.cdrs_path, &given.parts_dir, &given.module_dir}) {
        if (path->find_first_of("\n\r") != std::string::npos) {
            std::fprintf(stderr, "kavren-rate: plan: a path with a line end cannot go in a plan\n");
            return exit_unusable;
        }
    }
    // Every path by its absolute form, so that a shard may run in any folder.
    options opts;
    std::error_code error;
    opts.tariffs_path = std::filesystem::absolute(given.tariffs_path, error).string();
    opts.cdrs_path = std::filesystem::absolute(given.cdrs_path, error).string();
    if (!given.module_dir.empty()) opts.module_dir = std::filesystem::absolute(given.module_dir, error).string();
    opts.rating = given.rating;
    if (!check_module(opts)) return exit_unusable;
    const std::string module_path = std::filesystem::absolute(module_to_load(opts), error).lexically_normal().string();
    if (module_path.find_first_of("\n\r") != std::string::npos) {
        std::fprintf(stderr, "kavren-rate: plan: a path with a line end cannot go in a plan\n");
        return exit_unusable;
    }

    // The parts folder, held from here until the plan is in it: a second
    // plan into it is refused, and so is a folder whose file system refuses
    // locks, before anything is walked or written.
    // A stop from here removes what the plan made: the folder, its lock,
    // the plan's temporary.
    stop_at_once({}, "before the plan was in place; nothing changed");
    parts_folder folder;
    if (!hold_parts_folder(given.parts_dir, folder)) return exit_unusable;
    enum { plan_tariffs, plan_cdrs, plan_file_count };
    guarded_file files[plan_file_count];
    files[plan_tariffs] = named_file("--tariffs", opts.tariffs_path.c_str(), false);
    files[plan_cdrs] = named_file("--cdrs", opts.cdrs_path.c_str(), false);
    if (!check_files(files, false) || !lock_files(files)) return refused(folder);
    struct stat cdrs_status;
    if (files[plan_cdrs].fd < 0 || fstat(files[plan_cdrs].fd, &cdrs_status) != 0 || !S_ISREG(cdrs_status.st_mode)) {
        std::fprintf(stderr, "kavren-rate: %s: a plan needs a regular file, read by every shard at its own offsets\n",
                     opts.cdrs_path.c_str());
        return refused(folder);
    }
    shard_plan plan;
    plan.tariffs_path = opts.tariffs_path;
    plan.cdrs_path = opts.cdrs_path;
    plan.tariffs_named = given.tariffs_path;
    plan.cdrs_named = given.cdrs_path;
    plan.cdrs_device = static_cast<std::uint64_t>(cdrs_status.st_dev);
    plan.cdrs_inode = static_cast<std::uint64_t>(cdrs_status.st_ino);
    plan.cdrs_modified[0] = cdrs_status.st_mtim.tv_sec;
    plan.cdrs_modified[1] = cdrs_status.st_mtim.tv_nsec;
    plan.rating = given.rating;
    plan.module_path = module_path;
    plan.shards.resize(given.shards);
    input_digest module, tariffs;
    struct stat st;
    if (!digest_module_or_say(plan.module_path, module)) return refused(folder);
    if (lseek(files[plan_tariffs].fd, 0, SEEK_SET) != 0 || fstat(files[plan_tariffs].fd, &st) != 0 ||
        !digest_file(files[plan_tariffs].fd, static_cast<std::uint64_t>(st.st_size), tariffs)) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", opts.tariffs_path.c_str(), std::strerror(errno));
        return refused(folder);
    }

    // The walk, by workers that share the file's pieces, up to the size the
    // file had when its status was taken.
    process_work work;
    work.in.opts = &opts;
    work.in.cdrs_fd = fcntl(files[plan_cdrs].fd, F_DUPFD_CLOEXEC, 0);
    work.in.cdrs_sized = true;
    work.in.cdrs_size = static_cast<std::uint64_t>(cdrs_status.st_size);
    work.in.cdrs_status = cdrs_status;
    crew c;
    if (!start_workers(c, workers_for(given.jobs), 64, work, files)) return refused(folder);
    const bool walked = walk_plan(c, work.in, plan);
    stop_crew(c, !walked);
    // What was walked is the file as it was only if it is so still.
    if (!walked || say_if_changed(work.in)) return refused(folder);
    plan.module_digest[0] = module.value(0), plan.module_digest[1] = module.value(1);
    plan.tariffs_digest[0] = tariffs.value(0), plan.tariffs_digest[1] = tariffs.value(1);
    bool same = false;
    if (!write_plan(folder, plan, same)) return refused(folder);
    stop_at_once({}, "with the plan in place");
    release_parts_folder(folder, true);
    std::printf("kavren-rate: plan: %llu records in %u shards of whole groups of %u; rate them as --array=0-%u\n",
                static_cast<unsigned long long>(plan.records), given.shards, given.rating.batch, given.shards - 1);
    return std::fflush(stdout) == 0 ? exit_all_billed : exit_unusable;
}

}  // namespace kavren_rate
