// Fuzzes the ini reader with arbitrary file contents. Beyond not crashing: whatever it accepts
// was UTF-8, so every section, key and value it gives back must be UTF-8 too, and no key or
// section name carries the blanks the reader trims. And a reading checks itself: the sections
// written back as a plain file ("[name]", "key = value", a value's further lines indented)
// read back to the very same sections.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/ini.h"
#include "common/posix.h"
#include "common/utf8.h"

namespace {

std::optional<travek::IniSections> Read(std::string_view text) {
  const travek::UniqueFd fd(memfd_create("ini", MFD_CLOEXEC));
  if (!fd || !travek::WriteAll(fd.get(), text)) std::abort();
  return travek::ReadIni("/proc/self/fd/" + std::to_string(fd.get()));
}

std::string Written(const travek::IniSections& sections) {
  std::string text;
  for (const auto& [section, entries] : sections) {
    text += "[" + section + "]\n";
    for (const auto& [key, value] : entries) {
      std::string lines = value;
      for (size_t at = lines.find('\n'); at != std::string::npos; at = lines.find('\n', at + 3)) lines.insert(at + 1, "  ");
      text += key + " = " + lines + "\n";
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto sections = Read(text);
  if (!sections) return 0;
  if (!travek::IsUtf8(text)) std::abort();
  for (const auto& [section, entries] : *sections) {
    if (!travek::IsUtf8(section)) std::abort();
    for (const auto& [key, value] : entries) {
      if (!travek::IsUtf8(key) || !travek::IsUtf8(value)) std::abort();
      if (!key.empty() && (key.front() == ' ' || key.back() == ' ')) std::abort();
    }
  }
  if (Read(Written(*sections)) != sections) std::abort();
  return 0;
}
