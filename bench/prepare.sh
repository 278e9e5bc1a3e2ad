# Sourced by the benchmark scripts (bash, set -euo pipefail): the build they measure, a scratch
# folder and the CPU time of a command.

# bench_build BUILD [NEEDED... -- TARGET...]
# When a NEEDED file (relative to BUILD) is missing: configures BUILD as a RelWithDebInfo build
# unless it is one already configured, and builds the TARGETs there. Then sets $build to BUILD's
# absolute path and says so when it is a sanitizer build (its figures are not the product's).
bench_build() {
  local dir=$1 missing=0
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    [ -e "$dir/$1" ] || missing=1
    shift
  done
  [ $# -gt 0 ] && shift
  if [ "$missing" = 1 ]; then
    [ -f "$dir/CMakeCache.txt" ] ||
      cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
    cmake --build "$dir" -j6 --target "$@" > /dev/null
  fi
  build=$(cd "$dir" && pwd)
  if grep -q '^VYN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "note: $build is a sanitizer build; its figures are not the product's"
  fi
}

# bench_work [PARENT] [NAME]
# Sets $work to a new folder NAME-XXXXXX (default vyn-bench) in PARENT (default /tmp), removed
# when the script exits.
bench_work() {
  work=$(mktemp -d "${1:-/tmp}/${2:-vyn-bench}-XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# cpu_of COMMAND...
# Prints the user + system seconds of COMMAND; its output goes to $work/last.out.
cpu_of() {
  local TIMEFORMAT='%U %S'
  local t
  t=$( { time "$@" > "$work/last.out" 2>&1; } 2>&1 )
  awk '{ printf "%.4f\n", $1 + $2 }' <<< "$t"
}
