#include "shard_plan.h"

#include <cstdio>

namespace kavren_rate {

bool shard_options(const shard_plan& plan, options& opts) {
    if (opts.shard < 0 || static_cast<std::size_t>(opts.shard) >= plan.shards.size()) {
        std::fprintf(stderr, "kavren-rate: --shard %d: the plan in %s has shards 0 to %zu\n", opts.shard,
                     opts.parts_dir.c_str(), plan.shards.size() - 1);
        return false;
    }
    const auto k = static_cast<unsigned>(opts.shard);
    opts.tariffs_path = plan.tariffs_path;
    opts.cdrs_path = plan.cdrs_path;
    opts.rating = plan.rating;
    opts.range = plan.shards[k];
    // The module the plan was made with, by its absolute path, unless the
    // shard names a folder (its bytes must be the same all the same).
    if (opts.module_dir.empty()) opts.planned_module = plan.module_path;
    opts.report_path = part_path(opts.parts_dir, k, "report");
    opts.bills_path = part_path(opts.parts_dir, k, "bills");
    opts.rejects_path = part_path(opts.parts_dir, k, "rejects");
    opts.journal_path = part_path(opts.parts_dir, k, "journal");
    return true;
}

bool plan_shard_options(options& opts) {
    shard_plan plan;
    return read_plan_shard(opts.parts_dir, opts.shard, plan) && shard_options(plan, opts);
}

}  // namespace kavren_rate
