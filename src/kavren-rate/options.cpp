/*
 * Turns the command lines of a run and of the plan, merge and status commands into their option
 * structs, by way of CLI11. Each parser binds a local app to the caller's struct, then goes
 * through parse, which gives -1 to carry on or the exit status to end with. A run and a plan share
 * add_rating_options, so both take the same rating options with the same limits. The run's parser
 * also keeps a shard from overriding its plan, and checks for the two input files itself after the
 * parse.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include "decimal_option.h"

namespace kavren_rate {

namespace {

// An empty path is a mistake (a shell variable left unset), never "none".
const CLI::Validator a_path(
    [](const std::string& value) -> std::string { return value.empty() ? "an empty path names no file" : ""; }, "PATH");

// CLI11 takes an empty string from a validator as a pass and any other text as the error to show.
const CLI::Validator a_delimiter(
    [](const std::string& value) -> std::string {
        // Filled only because delimiter_named needs somewhere to put its answer; the option's own
        // callback stores the value that counts.
        char delimiter;
        return delimiter_named(value, delimiter) ? "" : "must be one character other than a quote or a line end, or tab";
    },
    "CHAR");

// A file or folder option, shown in the help as `shown` (its checks and the
// options it excludes are said in the words of the help instead).
CLI::Option* add_path_option(CLI::App& app, const std::string& name, std::string& target, const char* shown,
                             const std::string& description) {
    // With a_path refusing empty values, an empty target after the parse can only mean that the
    // option was not given, unless the caller had filled it beforehand.
    return app.add_option(name, target, description)->check(a_path)->option_text(shown);
}

// The options that change what a run writes, for a run and for a plan
// alike, read straight into `rating`; returned so that a shard can refuse
// them (they are its plan's).
std::vector<CLI::Option*> add_rating_options(CLI::App& app, rating_options& rating) {
    // CLI11 runs the checks of an option before its callback, so the callbacks for --format and
    // --delimiter can ignore what format_named and delimiter_named return. Both hold `rating` by
    // reference, which must outlive the parse. The default shown for --format is read from
    // `rating` here, before anything is parsed.
    return {
        app.add_option_function<std::string>(
               "--format", [&rating](const std::string& name) { format_named(name, rating.format); },
               std::string("csv (with a header line) or records (fixed-length rows), for both inputs; default: ") +
                   format_name(rating.format))
            ->check(CLI::IsMember({"csv", "records"}))
            ->option_text("csv|records"),
        add_decimal_option(app, "--checkpoint", rating.checkpoint, 0, 65535,
                           "records of a call between checkpoint lines; 0: after every record"),
        add_decimal_option(app, "--batch", rating.batch, 1, 8, "records per call of the module"),
        add_decimal_option(app, "--posted", rating.posted, 0, 99999999, "posted count before the first call"),
        app.add_option_function<std::string>(
               "--delimiter", [&rating](const std::string& name) { delimiter_named(name, rating.delimiter); },
               "CSV field separator: one character other than a quote, or tab; default: a comma")
            ->check(a_delimiter)
            ->option_text("CHAR"),
    };
}

// Shown in the help of both a run and a plan; the order told here has to follow the one
// find_module searches in.
constexpr const char* module_dir_default =
    "default: the first folder of COB_LIBRARY_PATH holding one, else beside kavren-rate, else the runtime's "
    "module folder";

// Returns -1 when the command should go on, 0 when help was shown, and exit_unusable for a usage
// error.
int parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForVersion&) {
        // Caught ahead of ParseError, its base class, which would otherwise end the program here
        // before the versions are shown.
        return -1;
    } catch (const CLI::ParseError& e) {
        // exit prints the help or the error and returns CLI11's own code, such as 106 for a
        // missing required option; all codes but 0 become exit_unusable, so that they stay within
        // the statuses a caller knows.
        const int code = app.exit(e);
        return code == 0 ? 0 : exit_unusable;
    }
    return -1;
}

}  // namespace

int parse_options(int argc, char** argv, options& opts) {
    CLI::App app{"Rates a CDR file of any length through the KAVREN module: kavren-rate --tariffs FILE --cdrs FILE;\n"
                 "or one shard of a plan, with the plan's inputs and options: kavren-rate --parts DIR --shard K."};
    app.name("kavren-rate");
    // Gathers the options a shard takes from its plan, to be excluded beside --parts below. The
    // pointers stay good because the app owns its options. A new option that changes a run's
    // inputs or outputs belongs in this list.
    std::vector<CLI::Option*> planned = {
        add_path_option(app, "--tariffs", opts.tariffs_path, "FILE", "tariff table: one to five rows; required"),
        add_path_option(app, "--cdrs", opts.cdrs_path, "FILE", "call detail records; - reads standard input; required"),
    };
    for (CLI::Option* option : add_rating_options(app, opts.rating)) {
        planned.push_back(option);
    }
    // Left out of `planned`, so a shard may still name a folder of its own, which find_module puts
    // ahead of the plan's module.
    add_path_option(app, "--module-dir", opts.module_dir, "DIR", std::string("folder holding KAVREN.so; ") + module_dir_default);
    planned.push_back(add_path_option(app, "--bills", opts.bills_path, "FILE", "CSV file of the billed records; default: none"));
    planned.push_back(
        add_path_option(app, "--rejects", opts.rejects_path, "FILE", "CSV file of the records the module failed; default: none"));
    planned.push_back(add_path_option(app, "--report", opts.report_path, "FILE",
                                      "file of the module's report and the closing line; default: standard output"));
    planned.push_back(add_path_option(app, "--journal", opts.journal_path, "FILE",
                                      "journal that makes the run restartable after a crash; default: none"));
    // This option, --jobs and --call-limit are not in `planned` either: a shard may set them for
    // the machine it runs on.
    add_decimal_option(app, "--journal-interval", opts.journal_interval_ms, 1, 3600000,
                       "milliseconds between journal entries");
    add_decimal_option(app, "--jobs", opts.jobs, 1, 256, "worker processes; default: the CPUs this process may use");
    add_decimal_option(app, "--call-limit", opts.call_limit, 1, 86400,
                       "seconds a worker may take over one module call (or loading the module, or a read of the "
                       "input) before the run stops");
    CLI::Option* parts = add_path_option(app, "--parts", opts.parts_dir, "DIR",
                                         "a plan's parts folder: rate one of its shards, with the plan's inputs, "
                                         "rating options and outputs (none of them given here)");
    // Shards count from 0, so 999999 is the last one a plan of max_shards, 1000000, can have.
    CLI::Option* shard =
        add_decimal_option(app, "--shard", opts.shard, 0, 999999, "the shard to rate, with --parts: $SLURM_ARRAY_TASK_ID");
    // Needed both ways: --parts alone would not say which shard, and --shard alone would not say
    // of which plan.
    parts->needs(shard);
    shard->needs(parts);
    // A shard's inputs, options and outputs are its plan's.
    for (CLI::Option* option : planned) parts->excludes(option);
    // --version needs none of the required options: it ends the parse.
    app.set_version_flag("--version", [&opts] {
        // Set before CLI11 throws CallForVersion, which it does once this callback returns; parse
        // then gives -1 and the caller finds `version` set. The empty string is the text CLI11
        // would have printed.
        opts.version = true;
        return std::string();
    }, "show the versions of kavren-rate and the runtime, and the module a run would load");
    app.footer("Commands (each with its own --help):\n"
               "  kavren-rate plan    cuts a CDR file into shards, each rated by kavren-rate --parts DIR --shard K\n"
               "  kavren-rate merge   joins a plan's finished shards into the outputs of one run\n"
               "  kavren-rate status  shows each shard of a plan: finished, running, failed or not started\n"
               "\n"
               "Every option, the formats and the exit statuses: man kavren-rate once installed, or\n"
               "man -l build/kavren-rate.1 from the top of a checkout that built it.");
    if (const int status = parse(app, argc, argv); status >= 0) return status;
    // The two inputs cannot be marked required in CLI11, since a shard must leave them out, so
    // they are checked here. With both missing, the message names --tariffs only.
    if (!opts.version && opts.parts_dir.empty() && (opts.tariffs_path.empty() || opts.cdrs_path.empty())) {
        std::fprintf(stderr, "%s is required\nRun with --help for more information.\n",
                     opts.tariffs_path.empty() ? "--tariffs" : "--cdrs");
        return exit_unusable;
    }
    return -1;
}

// A plan has no shard form, so its inputs, the number of shards and the parts folder are plainly
// required, and CLI11 reports a missing one itself.
int parse_plan_options(int argc, char** argv, plan_options& opts) {
    CLI::App app{"Cuts a CDR file into shards of whole --batch groups, each rated by `kavren-rate --parts DIR --shard K`."};
    app.name("kavren-rate plan");
    add_path_option(app, "--tariffs", opts.tariffs_path, "FILE", "tariff table: one to five rows; required")->required();
    add_path_option(app, "--cdrs", opts.cdrs_path, "FILE", "call detail records: a file every shard can read; required")
        ->required();
    add_rating_options(app, opts.rating);
    add_path_option(app, "--module-dir", opts.module_dir, "DIR",
                    std::string("folder holding the KAVREN.so every shard must load; ") + module_dir_default);
    // The upper limit keeps each shard's number within the range --shard accepts.
    add_decimal_option(app, "--shards", opts.shards, 1, max_shards, "number of shards; required")->required();
    add_path_option(app, "--parts", opts.parts_dir, "DIR", "folder for the plan and the shards' parts; required")->required();
    add_decimal_option(app, "--jobs", opts.jobs, 1, 256, "worker processes; default: the CPUs this process may use");
    return parse(app, argc, argv);
}

// Only the parts folder is required; an output path left empty means that output was not asked
// for.
int parse_merge_options(int argc, char** argv, merge_options& opts) {
    CLI::App app{"Joins a plan's finished shards into the outputs of one run over the whole file."};
    app.name("kavren-rate merge");
    add_path_option(app, "--parts", opts.parts_dir, "DIR", "the plan's parts folder; required")->required();
    add_path_option(app, "--report", opts.report_path, "FILE",
                    "the whole report, closing line included; default: only the closing line, on standard output");
    add_path_option(app, "--bills", opts.bills_path, "FILE", "the whole bills file; default: not joined");
    add_path_option(app, "--rejects", opts.rejects_path, "FILE", "the whole rejects file; default: not joined");
    return parse(app, argc, argv);
}

// Returns as parse does: -1 to go on, else the exit status.
int parse_status_options(int argc, char** argv, status_options& opts) {
    CLI::App app{"Says of each shard of a plan whether it has finished, is running, failed or has not started, "
                 "reading the plan and each journal's last entry only, and locking nothing a shard needs."};
    app.name("kavren-rate status");
    add_path_option(app, "--parts", opts.parts_dir, "DIR", "the plan's parts folder; required")->required();
    return parse(app, argc, argv);
}

}  // namespace kavren_rate
