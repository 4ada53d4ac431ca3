#include "bcc_maps.h"

#include <stdexcept>

#include "evtrix_wrapper/ksym.h"

namespace leakwatch {
namespace {

// One text field of a library record; a text in another encoding than UTF-8 (a path in
// Latin-1, say) keeps its readable part instead of failing every later report.
template <typename Read>
std::optional<std::string> TextOf(Read read, const char* raw) {
  try {
    return read();
  } catch (const travek::evtrix_wrapper::DecodeError&) {
    if (raw == nullptr) return std::nullopt;
    return ReplaceInvalidUtf8(raw);
  }
}

}  // namespace

BccMaps::BccMaps(ebpf::BPF& bpf) : bpf_(bpf) {}
BccMaps::~BccMaps() = default;

std::vector<AccEntry> BccMaps::acc_allocs() {
  auto table = bpf_.get_percpu_hash_table<StackKey, AccAllocMsg>("acc_allocs");
  std::vector<AccEntry> entries;
  for (auto& [key, shares] : table.get_table_offline()) {
    if (shares.empty()) continue;
    entries.push_back({key.stack_id, std::move(shares), key.pid});
  }
  return entries;
}

void BccMaps::forget(std::uint64_t stack_id, std::uint32_t pid) {
  auto table = bpf_.get_percpu_hash_table<StackKey, AccAllocMsg>("acc_allocs");
  table.remove_value(StackKey{stack_id, pid, 0});
}

LostAllocations BccMaps::lost_allocations() {
  auto table = bpf_.get_array_table<std::int32_t>("errs");
  // Indices of the eBPF program's error counters.
  constexpr int kNoStack = 0;
  constexpr int kUpdate = 1;
  std::int32_t noStack = 0, update = 0;
  if (!table.get_value(kNoStack, noStack).ok() || !table.get_value(kUpdate, update).ok()) {
    throw std::runtime_error("errs: cannot be read");
  }
  // The counters are 32-bit and wrap after 2^32 failures.
  return {static_cast<std::uint32_t>(noStack), static_cast<std::uint32_t>(update)};
}

std::optional<std::uint32_t> BccMaps::alloc_pid(std::uint64_t stack_id) {
  auto table = bpf_.get_hash_table<std::uint64_t, std::uint32_t>("allocs_pid");
  std::uint32_t pid = 0;
  if (!table.get_value(stack_id, pid).ok()) return std::nullopt;
  return pid;
}

std::vector<std::uint64_t> BccMaps::stack_addresses(std::uint64_t stack_id) {
  if (!stacks_) stacks_ = std::make_unique<ebpf::BPFStackTable>(bpf_.get_stack_table("stack_traces", false, false));
  std::vector<std::uint64_t> out;
  for (std::uintptr_t address : stacks_->get_stack_addr(static_cast<int>(stack_id))) out.push_back(address);
  return out;
}

void KsymResolver::record_module(int pid) { travek::ksym::record_module(pid); }

std::optional<FrameSymbol> KsymResolver::get_symbol(int pid, std::uint64_t address) {
  std::optional<travek::evtrix_wrapper::Symbol> record = travek::ksym::get_symbol(pid, address);
  if (!record) return std::nullopt;
  FrameSymbol frame;
  const travek::evtrix_wrapper::native::Symbol* raw = record->c_sym();
  frame.module = TextOf([&] { return record->module(); }, raw->module).value_or("");
  // A record without a name or file is as good as the library's "UNKNOWN" texts.
  frame.symbolName = TextOf([&] { return record->symbolName(); }, raw->symbolName).value_or("UNKNOWN");
  frame.fileName = TextOf([&] { return record->fileName(); }, raw->fileName).value_or("UNKNOWN");
  frame.lineNum = record->lineNum();
  frame.offset = record->offset();
  return frame;
}

}  // namespace leakwatch
