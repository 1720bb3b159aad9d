# Sourced by the tests that compare a program's standard error: the GnuCOBOL
# runtime of some releases warns at start-up about the libraries it was built
# against (Debian 13's: "Warning: program compiled against libxml 212 using
# older 209", with the runtime's "libcob: " before it, once or more, when a
# worker's runtime warns of something else at the same time, or that
# prefix alone on a line of its own where a worker's start was cut short).
# Such lines are the distribution's, not the program's, so a test drops
# them, and only them, before it compares; users still see them.

# drop_runtime_warnings FILE: FILE without the runtime's start-up warnings
drop_runtime_warnings() {
  sed -E -e '/^(libcob: )*Warning: program compiled against [A-Za-z0-9_.-]+ [0-9.]+ using older [0-9.]+$/d' \
    -e '/^(libcob: )+$/d' "$1"
}
