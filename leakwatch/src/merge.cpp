#include "merge.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "app_group.h"
#include "common/posix.h"

namespace leakwatch {
namespace {

static_assert(std::is_trivially_copyable_v<MergedStack>, "results travel through shared memory");

// The live workers of the running merge, read by the SIGTERM handler (which is why this
// one list is process-wide). A reaped worker's slot is 0.
volatile pid_t g_workers[PROCESS_NUM];
volatile sig_atomic_t g_workerCount = 0;
int g_lastWorkerCount = 0;

// The workers first, then a launched application's group; the sampler then ends by the
// signal.
void OnTermDuringMerge(int signo) { StopLaunchedGroupAndDie(signo); }

class SharedResults {
 public:
  SharedResults(std::size_t slots, std::size_t chunks)
      : bytes_(slots * sizeof(MergedStack) + chunks * sizeof(long)) {
    void* mem = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::runtime_error(std::string("mmap failed: ") + std::strerror(errno));
    base_ = mem;
    slots_ = static_cast<MergedStack*>(mem);
    counts_ = reinterpret_cast<long*>(slots_ + slots);
  }
  ~SharedResults() { munmap(base_, bytes_); }
  SharedResults(const SharedResults&) = delete;
  SharedResults& operator=(const SharedResults&) = delete;
  MergedStack* slots() { return slots_; }
  long* counts() { return counts_; }

 private:
  std::size_t bytes_;
  void* base_ = nullptr;
  MergedStack* slots_ = nullptr;
  long* counts_ = nullptr;
};

class TermBlock {
 public:
  TermBlock() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old_);
  }
  ~TermBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  TermBlock(const TermBlock&) = delete;
  TermBlock& operator=(const TermBlock&) = delete;
  const sigset_t& old() const { return old_; }

 private:
  sigset_t old_;
};

// Runs in the worker: the sampler has no threads, so the forked copy may use the heap.
[[noreturn]] void RunWorker(const std::vector<AccEntry>& entries, std::size_t begin, std::size_t end,
                            MapReader& maps, MergedStack* out, long* count, pid_t parent,
                            const sigset_t& mask) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a sampler that was killed outright
  if (getppid() != parent) _exit(1);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  try {
    long kept = 0;
    for (std::size_t i = begin; i < end; ++i) {
      std::optional<MemAlloc> totals = SumShares(entries[i]);
      if (!totals) continue;
      const std::uint32_t process = entries[i].pid;
      totals->pid = process != 0 ? process : maps.alloc_pid(entries[i].stack_id).value_or(0);
      out[kept++] = MergedStack{entries[i].stack_id, *totals, process};
    }
    *count = kept;
  } catch (...) {
    _exit(1);
  }
  _exit(0);
}

}  // namespace

int LastMergeWorkerCount() { return g_lastWorkerCount; }

void SignalLiveMergeWorkers() {
  const int saved = errno;
  for (int i = 0; i < g_workerCount; ++i) {
    if (g_workers[i] > 0) kill(g_workers[i], SIGTERM);
  }
  errno = saved;
}

std::vector<MergedStack> AccumulatePercpuData(const std::vector<AccEntry>& entries, MapReader& maps) {
  g_lastWorkerCount = 0;
  const std::size_t n = entries.size();
  if (n == 0) return {};
  const std::size_t chunk = ChunkSize(n);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  SharedResults shared(n, chunks);

  struct sigaction onTerm {};
  onTerm.sa_handler = OnTermDuringMerge;
  sigemptyset(&onTerm.sa_mask);
  struct sigaction previous {};
  std::vector<pid_t> started;
  std::string failure;
  {
    TermBlock block;  // a worker is on the list before a SIGTERM can look at it
    sigaction(SIGTERM, &onTerm, &previous);
    const pid_t parent = getpid();
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t begin = c * chunk;
      const std::size_t end = std::min(n, begin + chunk);
      shared.counts()[c] = -1;
      const pid_t pid = fork();
      if (pid == 0) {
        RunWorker(entries, begin, end, maps, shared.slots() + begin, shared.counts() + c, parent, block.old());
      }
      if (pid < 0) {
        failure = std::string("cannot start a merge worker: ") + std::strerror(errno);
        break;
      }
      started.push_back(pid);
      g_workers[g_workerCount] = pid;
      g_workerCount = g_workerCount + 1;
    }
    if (!failure.empty()) {
      for (pid_t pid : started) kill(pid, SIGTERM);
    }
  }
  g_lastWorkerCount = static_cast<int>(started.size());
  bool workerFailed = false;
  for (std::size_t i = 0; i < started.size(); ++i) {
    const pid_t pid = started[i];
    // Once reaped, the pid may be given to another process at once, so the worker leaves the
    // list after it has ended but before it is reaped: the SIGTERM handler never signals a
    // pid that is no longer a worker.
    siginfo_t info {};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    g_workers[i] = 0;
    const std::optional<travek::ExitStatus> status = travek::WaitExit(pid);
    if (!status || !status->Succeeded()) workerFailed = true;
  }
  {
    TermBlock block;
    g_workerCount = 0;
    sigaction(SIGTERM, &previous, nullptr);
  }
  if (!failure.empty()) throw std::runtime_error(failure);
  if (workerFailed) throw std::runtime_error("a merge worker failed");

  std::vector<MergedStack> merged;
  for (std::size_t c = 0; c < chunks; ++c) {
    const long kept = shared.counts()[c];
    if (kept < 0) throw std::runtime_error("a merge worker handed back nothing");
    for (long i = 0; i < kept; ++i) {
      MergedStack stack = shared.slots()[c * chunk + static_cast<std::size_t>(i)];
      if (stack.process == 0) stack.totals.pid = maps.alloc_pid(stack.stack_id).value_or(0);
      merged.push_back(stack);
    }
  }
  return merged;
}

}  // namespace leakwatch
