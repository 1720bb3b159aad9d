// The module a run loads: found once (--module-dir, COB_LIBRARY_PATH,
// beside this program, the runtime's module folder), checked to be a
// library, digested as a journal or a plan binds it, and described by
// --version. Calling it is module_caller's.
#pragma once

#include <sys/types.h>

#include <string>

#include "options.h"
#include "stream_digest.h"

namespace kavren_rate {

// The module a run loads, as found at the run's start: its path, and the
// device and inode of the file there then; or no path, and the folders
// searched.
struct found_module {
    bool looked = false;
    std::string path;
    std::string searched;  // "DIR (what named it), ..." in the order searched
    bool planned = false;  // a shard's: the folder its plan names, the one searched
    dev_t device = 0;
    ino_t inode = 0;
};

// The module `opts` names, searched for once a process (workers inherit
// what the parent found), so a file that appears or goes during the run
// changes nothing.
const found_module& find_module(const options& opts);

// The message for a run with no module: every folder searched, in order.
void say_module_not_found(const found_module& module);

// The KAVREN.so a run loads: in the folder --module-dir names, else the
// first folder of COB_LIBRARY_PATH that holds one, else the one built beside
// this program, else the runtime's module folder; a KAVREN.so in the current
// folder only where one of those names it. Found once, by the parent before
// any worker is forked, so that every process loads the file the journal
// binds. Empty when no folder searched holds one.
std::string module_to_load(const options& opts);

// False, with a message, when a run has no module to load: no folder holds
// KAVREN.so (the message names each folder searched, in order), or the file
// cannot be read or is not a library.
bool check_module(const options& opts);

// Digests the module's bytes, as a journal binds them: false, with errno
// set, when the file cannot be read whole.
bool digest_module(const std::string& path, input_digest& digest);

// kavren-rate --version: this program's version, the runtime's, and the
// module a run would load, with its path and digest. The exit status: 0, or
// 2 when a run would find no module to load.
int show_version(const options& opts);

}  // namespace kavren_rate
