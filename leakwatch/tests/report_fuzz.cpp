// Fuzzes the sampler's report writer with symbol texts of any bytes.
//
// Input: texts separated by zero bytes, taken three at a time as the module, symbol name and
// source file of one frame (three empty texts: a frame without a symbol record). Each text
// reaches the report as the symbol library's reader hands it over: as it is when UTF-8,
// else with its stray bytes replaced.
// Checked: the replacement gives UTF-8 and keeps UTF-8 texts as they are; a frame text
// wraps into pieces of exactly 154 characters (the last at most that) that join back to
// it; the whole rendered report is UTF-8 and holds no control byte but line feeds and the
// console's escape sequences; each frame line starts with the address in 16 hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "report.h"

namespace {

using namespace leakwatch;

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kMaxFrames = 12;

class Maps : public MapReader {
 public:
  std::vector<std::uint64_t> addresses;
  std::vector<AccEntry> acc_allocs() override { return {}; }
  std::optional<std::uint32_t> alloc_pid(std::uint64_t) override { return 7; }
  std::vector<std::uint64_t> stack_addresses(std::uint64_t) override { return addresses; }
};

class Symbols : public SymbolResolver {
 public:
  std::map<std::uint64_t, FrameSymbol> known;
  void record_module(int) override {}
  std::optional<FrameSymbol> get_symbol(int, std::uint64_t address) override {
    const auto found = known.find(address);
    if (found == known.end()) return std::nullopt;
    return found->second;
  }
};

std::string AsRead(std::string_view raw) {
  const std::string replaced = ReplaceInvalidUtf8(raw);
  Require(travek::IsUtf8(replaced));
  if (travek::IsUtf8(raw)) Require(replaced == raw);
  return travek::IsUtf8(raw) ? std::string(raw) : replaced;
}

size_t Characters(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const size_t length = travek::Utf8SequenceLength(text, i);
    Require(length > 0);
    i += length;
  }
  return count;
}

void CheckWrap(const std::string& text) {
  const std::string wrapped = WrapText(text);
  const std::string joint = "\n" + std::string(PREFIX_SPACES, ' ');
  std::string joined;
  size_t start = 0;
  for (;;) {
    const size_t end = wrapped.find(joint, start);
    const std::string_view piece = std::string_view(wrapped).substr(start, end == std::string::npos ? end : end - start);
    const size_t count = Characters(piece);
    Require(end == std::string::npos ? count <= static_cast<size_t>(WRAP_WIDTH) : count == static_cast<size_t>(WRAP_WIDTH));
    joined += piece;
    if (end == std::string::npos) break;
    start = end + joint.size();
  }
  Require(joined == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> texts;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    texts.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  Maps maps;
  Symbols symbols;
  for (size_t i = 0; i + 2 < texts.size() && maps.addresses.size() < kMaxFrames; i += 3) {
    const std::uint64_t address = 0x400000 + 0x10 * i + (texts[i].size() << 40);
    maps.addresses.push_back(address);
    if (texts[i].empty() && texts[i + 1].empty() && texts[i + 2].empty()) continue;
    FrameSymbol symbol{AsRead(texts[i]), AsRead(texts[i + 1]), AsRead(texts[i + 2]),
                       static_cast<std::uint32_t>(texts[i + 1].size() * 37), texts[i + 2].size() * 0x1001};
    const std::string text = FrameText(symbol);
    Require(travek::IsUtf8(text) && text.find('\n') == std::string::npos);
    CheckWrap(text);
    symbols.known[address] = symbol;
  }

  OwnedStack owned{42, {}, {7}};
  owned.totals.alloc_size = 4096;
  owned.totals.alloc_count = 3;
  owned.totals.alloc_distribution[12] = 3;
  owned.totals.pid = 7;
  KernelStacks processes;
  const std::vector<StackInfo> stacks =
      BuildStacks({owned}, maps, symbols, processes, [] { return false; }).value_or(std::vector<StackInfo>{});
  Require(stacks.size() <= 1);
  for (const StackInfo& stack : stacks) {
    Require(stack.stack_name.find('\n') == std::string::npos);
    size_t start = 0;
    for (;;) {
      Require(stack.stack_info.compare(start, layout::ADDRESS_PREFIX.size(), layout::ADDRESS_PREFIX) == 0);
      for (int d = 0; d < layout::ADDRESS_DIGITS; ++d) {
        const char c = stack.stack_info[start + layout::ADDRESS_PREFIX.size() + d];
        Require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      }
      // The next frame starts after a line feed that no blanks of a continuation follow.
      size_t next = start;
      do {
        next = stack.stack_info.find('\n', next + 1);
      } while (next != std::string::npos && stack.stack_info[next + 1] == ' ');
      if (next == std::string::npos) break;
      start = next + 1;
    }
  }
  const std::string report = RenderReport(FormatReport(0, "2026/01/02 03:04:05", stacks, false));
  Require(travek::IsUtf8(report));
  for (const char c : report) {
    const auto byte = static_cast<unsigned char>(c);
    Require(byte >= 0x20 || c == '\n' || c == '\x1b');
    Require(byte != 0x7f);
  }
  return 0;
}
