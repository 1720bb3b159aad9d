// The GnuCOBOL runtime's header, with the C declarations it assumes.
#pragma once

#include <cstddef>
#include <cstdio>

#include <libcob.h>
