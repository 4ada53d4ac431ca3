/* A small program that leaks on purpose: every tick it keeps one 4 KiB block from
 * remember_request() and one 1000-byte block from cache_entry(), and frees the rest. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void* kept[4096];
static int kept_count;

__attribute__((noinline)) static void remember_request(void) {
  char* block = malloc(4096);
  memset(block, 'r', 4096);
  if (kept_count < 4096) kept[kept_count++] = block;
}

__attribute__((noinline)) static void cache_entry(void) {
  char* block = calloc(10, 100);
  if (kept_count < 4096) kept[kept_count++] = block;
}

__attribute__((noinline)) static void scratch_work(void) {
  for (int i = 0; i < 50; ++i) {
    char* tmp = malloc(256 + i);
    memset(tmp, 0, 256 + i);
    free(tmp);
  }
}

int main(int argc, char** argv) {
  int ticks = argc > 1 ? atoi(argv[1]) : 40;
  for (int t = 0; t < ticks; ++t) {
    remember_request();
    cache_entry();
    scratch_work();
    usleep(200 * 1000);
  }
  return 0;
}
