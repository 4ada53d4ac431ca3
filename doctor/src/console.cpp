// Levelled console output and the processor check.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "doctor/doctor.h"
#include "doctor/veltrin_ids.h"

namespace {

// Prints messages at four severities and identifies the processor from a sysfs register text. The
// printers all test g_log_level, which starts at 1, so debug lines stay hidden until it drops to
// 0. get_midr_el1 fills the shared g_midr_el1_info buffer and has to run before that text goes to
// check_cpu_is_veltrin.
constexpr const char* kMidrPath = "/sys/devices/system/cpu/cpu0/regs/identification/midr_el1";

// A negative level, read unsigned, is above every threshold and silences everything.
bool LevelAllows(unsigned threshold) { return static_cast<uint32_t>(g_log_level) <= threshold; }

__attribute__((format(printf, 3, 0))) void PrefixedPrint(FILE* stream, const char* prefix, const char* format, va_list args) {
  fputs(prefix, stream);
  vfprintf(stream, format, args);
}

}  // namespace

extern "C" {

int32_t g_log_level = 1;
char g_midr_el1_info[DOCTOR_PATH_SIZE];

void debug_print(const char* format, ...) {
  if (!LevelAllows(0)) return;
  va_list args;
  va_start(args, format);
  PrefixedPrint(stdout, "debug: ", format, args);
  va_end(args);
}

void info_print(const char* format, ...) {
  if (!LevelAllows(1)) return;
  va_list args;
  va_start(args, format);
  PrefixedPrint(stdout, "info: ", format, args);
  va_end(args);
}

void warning_print(const char* format, ...) {
  if (!LevelAllows(2)) return;
  va_list args;
  va_start(args, format);
  PrefixedPrint(stderr, "warning: ", format, args);
  va_end(args);
}

void error_print(const char* format, ...) {
  if (!LevelAllows(3)) return;
  va_list args;
  va_start(args, format);
  PrefixedPrint(stderr, "error: ", format, args);
  va_end(args);
}

// errno is captured first and put back after printing, so callers can still return it.
void perror_print(const char* text) {
  const int saved = errno;
  if (!LevelAllows(3)) return;
  fprintf(stderr, "%s: %s\n", text != nullptr ? text : "(null)", strerror(saved));
  errno = saved;
}

int get_midr_el1(void) {
  // A text read earlier is reused; a failed read leaves the buffer empty, so the next call tries
  // again.
  if (g_midr_el1_info[0] != '\0') return 0;
  FILE* file = fopen(kMidrPath, "re");
  if (file == nullptr) {
    const int err = errno;
    error_print("Unable to open midr_el1 file: %s\n", kMidrPath);
    return err;
  }
  int result = 0;
  errno = 0;
  if (fgets(g_midr_el1_info, sizeof g_midr_el1_info, file) == nullptr) {
    // An empty file is no read error: the result stays 0 and the empty text then matches no table
    // row.
    result = ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    g_midr_el1_info[0] = '\0';
    error_print("Unable to get midr_el1 info: %s\n", kMidrPath);
  }
  fclose(file);
  // fgets keeps the newline, which would defeat the exact strcmp against the table.
  g_midr_el1_info[strcspn(g_midr_el1_info, "\n")] = '\0';
  return result;
}

// Gives the 1-based row of the matching text, so the third row yields 3, and 0 for null or no
// match.
int check_cpu_is_veltrin(const char* midr) {
  if (midr == nullptr) return 0;
  int model = 1;
  for (const char* accepted : doctor::kVeltrinMidrTable) {
    if (strcmp(midr, accepted) == 0) return model;
    ++model;
  }
  return 0;
}

}  // extern "C"
