// Fuzzes libdoctor's ini reader with arbitrary file contents against a reading of its own:
// lines as fgets hands them out (at most 4095 bytes a piece, a zero byte ends the text),
// trailing blanks cut, blank and "#" lines skipped, pieces shorter than 3 bytes skipped, a
// header "[...]" starting in column 1 (brackets, then blanks trimmed), "key = value" lines
// of the current section (none before the first header). Checked: the same sections and
// entries in the same order, and every key's lookup finds the value of the last such
// section that has it, first entry there; everything is freed (the leak check).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doctor/doctor.h"
#include "testing/testing.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

struct IniDeleter {
  void operator()(ini* object) const { destroy_ini(object); }
};

struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
};

std::string Strip(std::string_view text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(set) - first + 1));
}

std::string StripEnd(std::string_view text, std::string_view set) {
  const size_t last = text.find_last_not_of(set);
  return last == std::string_view::npos ? "" : std::string(text.substr(0, last + 1));
}

std::vector<Section> Expected(std::string_view text) {
  constexpr size_t kPiece = DOCTOR_PATH_SIZE - 1;
  std::vector<Section> sections;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    end = std::min(end, at + kPiece);
    std::string_view piece = text.substr(at, end - at);
    at = end;
    piece = piece.substr(0, piece.find('\0'));
    if (Strip(piece, " \r\n\t").empty() || Strip(piece, " \r\n\t")[0] == '#') continue;
    const std::string line = StripEnd(piece, " \r\n\t");
    if (line.size() < 3) continue;
    if (line.front() == '[' && line.back() == ']') {
      sections.push_back({Strip(Strip(Strip(Strip(line, "["), "]"), " "), "\t \n"), {}});
    } else if (const size_t equals = line.find('='); equals != std::string::npos) {
      if (sections.empty()) continue;
      sections.back().entries.emplace_back(Strip(std::string_view(line).substr(0, equals), "\t \n"),
                                           Strip(std::string_view(line).substr(equals + 1), "\t \n"));
    }
  }
  return sections;
}

const std::string& IniPath() {
  static const travek::testing::TempDir dir("doctor-ini-fuzz", travek::testing::ScratchBase());
  static const std::string path = (dir / "report.ini").string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  travek::testing::WriteFile(IniPath(), std::string(text), 0600);
  const std::unique_ptr<ini, IniDeleter> object(init_ini());
  Require(object != nullptr);
  Require(parse_ini(IniPath().c_str(), object.get()) == 0);

  const std::vector<Section> expected = Expected(text);
  Require(object->count == expected.size() && object->count <= object->capacity);
  for (size_t n = 0; n < expected.size(); ++n) {
    const section* got = object->sections[n];
    Require(got->name != nullptr && expected[n].name == got->name);
    Require(got->count == expected[n].entries.size() && got->count <= got->capacity);
    for (size_t m = 0; m < got->count; ++m) {
      Require(expected[n].entries[m].first == got->entries[m]->key);
      Require(expected[n].entries[m].second == got->entries[m]->value);
    }
  }
  for (const Section& s : expected) {
    for (const auto& [key, value] : s.entries) {
      const std::string* want = nullptr;
      for (const Section& other : expected) {
        if (other.name != s.name) continue;
        for (const auto& entry : other.entries) {
          if (entry.first == key) {
            want = &entry.second;
            break;
          }
        }
      }
      const char* found = get_ini_value(object.get(), s.name.c_str(), key.c_str());
      Require(want != nullptr && found != nullptr && *want == found);
    }
  }
  return 0;
}
