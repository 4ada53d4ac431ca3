#include "bcc_maps.h"

#include <stdexcept>

#include "evtrix_wrapper/ksym.h"

namespace leakwatch {

BccMaps::BccMaps(ebpf::BPF& bpf) : bpf_(bpf) {}
BccMaps::~BccMaps() = default;

std::vector<AccEntry> BccMaps::acc_allocs() {
  auto table = bpf_.get_percpu_hash_table<std::uint64_t, AccAllocMsg>("acc_allocs");
  std::vector<AccEntry> entries;
  for (auto& [stackId, shares] : table.get_table_offline()) {
    if (shares.empty()) continue;
    entries.push_back({stackId, std::move(shares)});
  }
  return entries;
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

void BccMaps::trace_process(std::uint32_t pid) {
  auto table = bpf_.get_hash_table<std::uint32_t, std::uint32_t>("fork_parent");
  const ebpf::StatusTuple status = table.update_value(pid, pid);
  if (!status.ok()) throw std::runtime_error("fork_parent: " + status.msg());
}

void KsymResolver::record_module(int pid) { travek::ksym::record_module(pid); }

std::optional<FrameSymbol> KsymResolver::get_symbol(int pid, std::uint64_t address) {
  std::optional<travek::evtrix_wrapper::Symbol> record = travek::ksym::get_symbol(pid, address);
  if (!record) return std::nullopt;
  FrameSymbol frame;
  frame.module = record->module().value_or("");
  // A record without a name or file is as good as the library's "UNKNOWN" texts.
  frame.symbolName = record->symbolName().value_or("UNKNOWN");
  frame.fileName = record->fileName().value_or("UNKNOWN");
  frame.lineNum = record->lineNum();
  frame.offset = record->offset();
  return frame;
}

}  // namespace leakwatch
