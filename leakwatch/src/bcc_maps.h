// The report's view of the loaded eBPF program's maps, and the symbol facade behind the
// report's resolver interface.
#pragma once

#include <bcc/BPF.h>

#include <memory>

#include "report.h"

namespace leakwatch {

// The key of acc_allocs, laid out as the eBPF record stack_key.
struct StackKey {
  std::uint64_t stack_id;
  std::uint32_t pid;
  std::uint32_t pad;
};
static_assert(sizeof(StackKey) == 16, "must match the eBPF record");

class BccMaps : public MapReader {
 public:
  explicit BccMaps(ebpf::BPF& bpf);
  ~BccMaps() override;
  std::vector<AccEntry> acc_allocs() override;
  std::optional<std::uint32_t> alloc_pid(std::uint64_t stack_id) override;
  std::vector<std::uint64_t> stack_addresses(std::uint64_t stack_id) override;
  void forget(std::uint64_t stack_id, std::uint32_t pid) override;
  LostAllocations lost_allocations() override;

 private:
  ebpf::BPF& bpf_;
  std::unique_ptr<ebpf::BPFStackTable> stacks_;
};

class KsymResolver : public SymbolResolver {
 public:
  void record_module(int pid) override;
  std::optional<FrameSymbol> get_symbol(int pid, std::uint64_t address) override;
};

}  // namespace leakwatch
