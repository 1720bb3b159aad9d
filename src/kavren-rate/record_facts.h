// What the module does to a record without a word, said once at the end of
// a run or a merge from the counts its journal point keeps.
//
// Threads: the parent's main thread.
#pragma once

#include "journal.h"

namespace kavren_rate {

// How many records had a duration past nine digits, which the module takes
// whole, and how many it billed with row 1's tariff because their ids begin
// with no tariff's code (nothing of either when there were none).
void say_record_facts(const run_point& counts);

}  // namespace kavren_rate
