/* Allocation-heavy workload for the sampler's benchmark.
 *
 *   leakwatch_workload run N      N allocations over four call sites, 95 % freed at once,
 *                                 the rest at the end; waits for a line on stdin first when
 *                                 stdin is a pipe; prints the loop's time in seconds
 *   leakwatch_workload stacks N   after a line on stdin, leaks one block on each of N x N x N
 *                                 distinct stacks, prints "ready", waits for stdin to close
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

__attribute__((noinline)) void* site_small(size_t n) { return malloc(n); }
__attribute__((noinline)) void* site_zeroed(size_t n) { return calloc(1, n); }
__attribute__((noinline)) void* site_large(size_t n) { return malloc(n * 16); }
__attribute__((noinline)) void* site_grow(size_t n) { return realloc(malloc(16), n); }

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int run(long total) {
  struct stat st;
  if (fstat(0, &st) == 0 && S_ISFIFO(st.st_mode)) {
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL) return 1;
  }
  void** kept = malloc(sizeof(void*) * (size_t)(total / 20 + 1));
  long nkept = 0;
  const double start = now();
  for (long i = 0; i < total; i++) {
    void* p;
    switch (i % 4) {
      case 0: p = site_small(24 + (size_t)(i % 100)); break;
      case 1: p = site_zeroed(128); break;
      case 2: p = site_large(64); break;
      default: p = site_grow(200); break;
    }
    if (i % 20 == 0) {
      kept[nkept++] = p;
    } else {
      free(p);
    }
  }
  const double elapsed = now() - start;
  for (long i = 0; i < nkept; i++) free(kept[i]);
  free(kept);
  printf("%.6f\n", elapsed);
  return 0;
}

static void* volatile sink;

/* Three recursions of independent depth give a distinct stack per (i, j, k). */
__attribute__((noinline)) void leaf_depth(int k) {
  if (k > 0) {
    leaf_depth(k - 1);
    __asm__ volatile("" ::: "memory");
    return;
  }
  void** block = malloc(32);
  *block = (void*)sink;
  sink = block;
}
__attribute__((noinline)) void middle_depth(int j, int k) {
  if (j > 0) {
    middle_depth(j - 1, k);
    __asm__ volatile("" ::: "memory");
    return;
  }
  leaf_depth(k);
}
__attribute__((noinline)) void outer_depth(int i, int j, int k) {
  if (i > 0) {
    outer_depth(i - 1, j, k);
    __asm__ volatile("" ::: "memory");
    return;
  }
  middle_depth(j, k);
}

static int stacks(int n) {
  char buf[64];
  if (fgets(buf, sizeof buf, stdin) == NULL) return 1;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      for (int k = 0; k < n; k++) outer_depth(i, j, k);
  printf("ready\n");
  fflush(stdout);
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "run") == 0) return run(atol(argv[2]));
  if (argc >= 3 && strcmp(argv[1], "stacks") == 0) return stacks(atoi(argv[2]));
  fprintf(stderr, "usage: leakwatch_workload run N | stacks N\n");
  return 2;
}
