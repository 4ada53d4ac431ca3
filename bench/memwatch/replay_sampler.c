/* A sampler for the memory task's benchmark: writes the report text of the file
 * replay_output beside it to standard output at once, as a sampler that has just ended
 * its intervals would have, notes the time it ends (CLOCK_REALTIME nanoseconds) in
 * replay_end beside it, and exits 0. Its command line is ignored. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int beside(const char* name, char* path, size_t size) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  char* slash = strrchr(self, '/');
  if (slash == NULL) return -1;
  *slash = '\0';
  return snprintf(path, size, "%s/%s", self, name) < (int)size ? 0 : -1;
}

int main(void) {
  char path[PATH_MAX];
  if (beside("replay_output", path, sizeof path) != 0) return 1;
  FILE* in = fopen(path, "rb");
  if (in == NULL) return 1;
  char block[65536];
  for (size_t n; (n = fread(block, 1, sizeof block, in)) > 0;) {
    if (fwrite(block, 1, n, stdout) != n) return 1;
  }
  fclose(in);
  if (fflush(stdout) != 0) return 1;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (beside("replay_end", path, sizeof path) != 0) return 1;
  FILE* end = fopen(path, "w");
  if (end == NULL) return 1;
  fprintf(end, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  return fclose(end) == 0 ? 0 : 1;
}
