#!/usr/bin/env bash
# Start-up cost of the engine: `Velmora --help` and `Velmora scan-processes --help` against
# /bin/true, paired: every round starts the three once each, in turn (posix_spawn and wait, from a
# small timer compiled here, so no shell start-up is counted), and load changes hit all of them
# alike. Prints the median and p90 wall time of each, the median of the per-round ratios to
# /bin/true, and the load average.
# Usage: bench/startup_bench.sh [rounds]   (the engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${VELMORA_BUILD_DIR:-$root/build}/src/main/Velmora"
rounds="${1:-500}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/paired.c" <<'EOF'
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
extern char** environ;
static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}
static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}
/* paired ROUNDS LABEL ARGV... -- LABEL ARGV... -- ...; the first command is the baseline. */
int main(int argc, char** argv) {
  int rounds = atoi(argv[1]), n = 0;
  char** cmds[8];
  const char* labels[8];
  for (int i = 2; i < argc && n < 8;) {
    labels[n] = argv[i++];
    cmds[n++] = &argv[i];
    while (i < argc && strcmp(argv[i], "--") != 0) i++;
    if (i < argc) argv[i++] = NULL;
  }
  double* t = calloc((size_t)rounds * n, sizeof(double));
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  for (int r = -20; r < rounds; r++) {
    for (int c = 0; c < n; c++) {
      pid_t pid;
      int status;
      double start = now_us();
      if (posix_spawn(&pid, cmds[c][0], &quiet, NULL, cmds[c], environ) != 0) return 1;
      waitpid(pid, &status, 0);
      if (r >= 0) t[r * n + c] = now_us() - start;
    }
  }
  double* column = calloc(rounds, sizeof(double));
  for (int c = 0; c < n; c++) {
    for (int r = 0; r < rounds; r++) column[r] = t[r * n + c];
    qsort(column, rounds, sizeof(double), by_value);
    double median = column[rounds / 2], p90 = column[rounds * 9 / 10];
    for (int r = 0; r < rounds; r++) column[r] = t[r * n + c] / t[r * n];
    qsort(column, rounds, sizeof(double), by_value);
    printf("%-32s median %7.0f µs  p90 %7.0f µs", labels[c], median, p90);
    if (c > 0) printf("  ratio to %s %.2f", labels[0], column[rounds / 2]);
    printf("\n");
  }
  return 0;
}
EOF
cc -O2 -o "$work/paired" "$work/paired.c"

echo "rounds: $rounds, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$work/paired" "$rounds" "/bin/true" /bin/true -- \
  "Velmora --help" "$engine" --help -- \
  "Velmora scan-processes --help" "$engine" scan-processes --help
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
