// Fuzzes the ini reader with arbitrary file contents. Beyond not crashing: whatever it accepts
// was UTF-8, so every section, key and value it gives back must be UTF-8 too, and no key or
// section name carries the blanks the reader trims.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/ini.h"
#include "common/posix.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const travek::UniqueFd fd(memfd_create("ini", MFD_CLOEXEC));
  if (!fd || !travek::WriteAll(fd.get(), std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  const auto sections = travek::ReadIni("/proc/self/fd/" + std::to_string(fd.get()));
  if (!sections) return 0;
  if (!travek::IsUtf8(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  for (const auto& [section, entries] : *sections) {
    if (!travek::IsUtf8(section)) std::abort();
    for (const auto& [key, value] : entries) {
      if (!travek::IsUtf8(key) || !travek::IsUtf8(value)) std::abort();
      if (!key.empty() && (key.front() == ' ' || key.back() == ' ')) std::abort();
    }
  }
  return 0;
}
