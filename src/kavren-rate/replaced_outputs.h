// The outputs of a run in one pass, written before its whole input is
// checked: a regular file is written whole under a name of its own beside
// the file its name leads to, and renamed into place only once the run has
// passed and every output is on disk; standard output that is a regular
// file is written in place and cut back to where the run began should the
// run be refused; /dev/null is written as it is. A run refused or stopped
// removes its temporaries, so every file is as it was. A journaled run's
// temporaries have one name each, which the same command after a crash
// opens again to resume into, and a stop keeps.
//
// Threads: the parent's main thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "file_guard.h"
#include "output_files.h"
#include "temporary_files.h"

namespace kavren_rate {

// How a run names its temporaries: a new name each run, or a journaled
// run's one name, made new (`journaled_fresh`) or opened again to resume
// (`journaled_again`: errno ENOENT when there is none); or none, a shard's
// parts written in place (its own names in the parts folder, which no
// merge takes before its journal says it has finished).
enum class temporary_name { new_each_run, journaled_fresh, journaled_again, in_place };

struct replaced_output {
    std::string final_path;    // the regular file the name leads to
    temporary_file temporary;  // none: written in place
    bool renamed = false;
    int cut = -1;  // written in place (standard output, a shard's part): cut back to `began_at` on a refusal
    off_t began_at = 0;
};

// A folder made durable (false, with a message).
bool sync_folder(const std::string& folder);

// A temporary (temporary_files) beside the regular file `path` leads to
// (links followed, so that a link named on the command line keeps leading
// there), with the mode and, as far as may be, the owner of `held`, the
// file as the caller holds it; the path of that file in `final_path`.
// False, with a message, when it cannot be made or the name no longer
// leads to `held` ("changed while HOLDER held it").
bool open_beside(const char* path, const struct stat& held, const char* kind, const char* holder, std::string& final_path,
                 temporary_file& temporary, temporary_name naming = temporary_name::new_each_run);

// Whether a run can write this output in one pass: a regular file (or one
// it made) in a folder it can write, standard output on a regular file, or
// /dev/null. Anything else (a pipe, a terminal, a FIFO, another device, a
// file in a folder the run cannot make a file in) cannot be taken back.
bool replaceable(const guarded_file& f);

// Opens where the output's bytes go into `file.fd`: for a regular file a
// new one beside it, with its mode and owner (a descriptor of its own on
// the temporary, which put_in_place closes); for standard output and
// /dev/null the file as it stands. False, with a message.
bool open_replacement(const guarded_file& f, bool standard_output, output_file& file, replaced_output& r,
                      temporary_name naming = temporary_name::new_each_run);

// The output as it was: its temporary removed, or standard output cut
// back. For a run refused or stopped before put_in_place (a journaled
// run's stop keeps its temporaries, to resume into).
void undo_replacement(replaced_output& output);

// For a resumed journaled run refused: its temporary cut back to
// `length`, where the journal's last entry found it, and kept; standard
// output cut back to where the run began.
void cut_back_replacement(replaced_output& output, std::uint64_t length);

// The outputs, each whole and on disk (the caller made them durable), put
// in place: the report that a failed rename would leave beside other
// bills removed first, then the bills, the rejects and the report renamed,
// and their folders synced. False, with a message; a rename that fails
// leaves the temporaries not yet in place removed, or, `keep` (a journaled
// run's, whose journal says it has finished), where they are, for the
// journal's rerun to put in place.
bool put_in_place(replaced_output& report, replaced_output& bills, replaced_output& rejects, bool keep = false);

}  // namespace kavren_rate
