// The report's view of the loaded eBPF program's maps, and the symbol facade behind the
// report's resolver interface.
#pragma once

#include <bcc/BPF.h>

#include <memory>

#include "report.h"

namespace leakwatch {

class BccMaps : public MapReader {
 public:
  explicit BccMaps(ebpf::BPF& bpf);
  ~BccMaps() override;
  std::vector<AccEntry> acc_allocs() override;
  std::optional<std::uint32_t> alloc_pid(std::uint64_t stack_id) override;
  std::vector<std::uint64_t> stack_addresses(std::uint64_t stack_id) override;
  // fork_parent[pid] = pid: the traced process set starts with the target.
  void trace_process(std::uint32_t pid);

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
