/*
 * Samples where one thread spends its wall-clock time and adds the samples up per function.
 * Constructing a SamplingProfiler takes a process-wide claim, clears the shared table and arms a
 * periodic timer that sends SIGPROF to the constructing thread. The signal handler counts the
 * interrupted address in that table, and stop() copies the counts into the object before it gives
 * the claim up. functions() and statistics() read that copy, so they have samples to show only
 * after stop(); the costly lookup of names stays out of the handler.
 */
#include "collector_common/profiler.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace travek::cli {
namespace {

// The table the handler counts into: open addressing on the address, lock-free, so that
// the handler takes no lock and calls nothing that is not async-signal-safe.
constexpr std::size_t kSlots = std::size_t{1} << 15;
// Bounds the work of one signal: after 64 slots held by other addresses the sample goes to
// g_dropped.
constexpr std::size_t kProbes = 64;

// A pc of 0 marks a free slot. Once claimed, a slot keeps its address until the next profiler
// clears the table, so a probe never has to step over deleted entries.
struct Slot {
  std::atomic<std::uintptr_t> pc{0};
  std::atomic<std::uint64_t> count{0};
};

Slot g_slots[kSlots];
std::atomic<std::uint64_t> g_dropped{0};
std::atomic<bool> g_recording{false};
// Held from construction to the end of stop(), because the table, the SIGPROF action and
// g_previous exist once per process.
std::atomic<bool> g_owned{false};
struct sigaction g_previous {};

std::uintptr_t interrupted_pc(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  // Zero makes on_sample() return early, so no samples are counted on other processors.
  return 0;
#endif
}

extern "C" void on_sample(int, siginfo_t* info, void* context) {
  if (!g_recording.load(std::memory_order_relaxed)) return;
  const std::uintptr_t pc = interrupted_pc(context);
  if (pc == 0) return;
  // The mask works as a modulo because kSlots is a power of two; the probe step wraps the same
  // way, from slot 32767 to slot 0.
  std::size_t at = (pc * 0x9E3779B97F4A7C15ULL >> 17) & (kSlots - 1);
  for (std::size_t probe = 0; probe < kProbes; ++probe, at = (at + 1) & (kSlots - 1)) {
    std::uintptr_t held = g_slots[at].pc.load(std::memory_order_acquire);
    // When another thread claims the slot first, the failed exchange loads the winner's address
    // into held. If that is the same pc, the sample is still counted here.
    if (held == 0 && g_slots[at].pc.compare_exchange_strong(held, pc, std::memory_order_acq_rel)) held = pc;
    if (held == pc) {
      // Expirations while the signal was pending (a busy machine) belong here too.
      g_slots[at].count.fetch_add(1 + static_cast<std::uint64_t>(std::max(info->si_overrun, 0)),
                                  std::memory_order_relaxed);
      return;
    }
  }
  g_dropped.fetch_add(1 + static_cast<std::uint64_t>(std::max(info->si_overrun, 0)), std::memory_order_relaxed);
}

// No separate debug files are looked for (nor fetched): the symbol tables of the loaded
// files name the functions.
int no_debuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word, char**) {
  return -1;
}

std::string demangled(const char* name) {
  int status = 0;
  // __cxa_demangle allocates the text with malloc, hence std::free. A plain C name such as main is
  // not a mangled one, so it fails and comes back unchanged.
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

std::string last_name(const char* path) {
  if (path == nullptr) return "?";
  const std::string text = path;
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace

SamplingProfiler::SamplingProfiler(std::chrono::microseconds period) : period_(period) {
  bool expected = false;
  // The period is tested first, so a refused period never takes the claim. Either refusal returns
  // before active_ is set.
  if (period_.count() <= 0 || !g_owned.compare_exchange_strong(expected, true)) return;
  for (Slot& slot : g_slots) {
    slot.pc.store(0, std::memory_order_relaxed);
    slot.count.store(0, std::memory_order_relaxed);
  }
  g_dropped.store(0);
  struct sigaction action {};
  action.sa_sigaction = on_sample;
  // SA_RESTART lets many interrupted system calls resume, so the sampled code sees fewer EINTR
  // failures.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPROF, &action, &g_previous) != 0) {
    g_owned.store(false);
    return;
  }
  // The timer signals this very thread, whichever others the program runs.
  sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGPROF;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer {};
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    // A failure from here on has to undo both earlier steps: the handler goes back first, then the
    // claim is released.
    sigaction(SIGPROF, &g_previous, nullptr);
    g_owned.store(false);
    return;
  }
  timer_ = timer;
  // Recording goes on before the timer is armed, so that the first expiration already counts.
  g_recording.store(true);
  itimerspec timing {};
  // A period of 1500000 microseconds becomes 1 s and 500000000 ns, which keeps tv_nsec below one
  // second as timer_settime requires.
  timing.it_interval.tv_sec = static_cast<time_t>(period_.count() / 1000000);
  timing.it_interval.tv_nsec = static_cast<long>(period_.count() % 1000000 * 1000);
  // A zero it_value would leave the timer disarmed; this way the first sample comes one full
  // period after the start.
  timing.it_value = timing.it_interval;
  timer_settime(timer, 0, &timing, nullptr);
  active_ = true;
}

SamplingProfiler::~SamplingProfiler() { stop(); }

void SamplingProfiler::stop() {
  if (!active_) return;
  active_ = false;
  timer_delete(static_cast<timer_t>(timer_));
  timer_ = nullptr;
  g_recording.store(false);
  // A signal generated before the timer went may still be pending: it finds recording off.
  sigaction(SIGPROF, &g_previous, nullptr);
  for (Slot& slot : g_slots) {
    const std::uintptr_t pc = slot.pc.load(std::memory_order_acquire);
    const std::uint64_t count = slot.count.load(std::memory_order_relaxed);
    if (pc != 0 && count != 0) pcs_.emplace_back(pc, count);
  }
  dropped_ = g_dropped.load();
  // Released last, since a new profiler may clear the table as soon as it holds the claim.
  g_owned.store(false);
}

std::vector<SamplingProfiler::FunctionTime> SamplingProfiler::functions() const {
  std::vector<FunctionTime> list;
  if (pcs_.empty()) return list;
  Dwfl_Callbacks callbacks {};
  callbacks.find_elf = dwfl_linux_proc_find_elf;
  callbacks.find_debuginfo = no_debuginfo;
  std::unique_ptr<Dwfl, void (*)(Dwfl*)> dwfl(dwfl_begin(&callbacks), dwfl_end);
  const bool reported = dwfl && dwfl_linux_proc_report(dwfl.get(), getpid()) == 0 &&
                        dwfl_report_end(dwfl.get(), nullptr, nullptr) == 0;
  std::map<std::pair<std::string, std::string>, std::uint64_t> by_function;
  for (const auto& [pc, count] : pcs_) {
    // If the modules could not be reported, each address is listed in hexadecimal with "?" as its
    // module.
    Dwfl_Module* module = reported ? dwfl_addrmodule(dwfl.get(), pc) : nullptr;
    const char* symbol = module != nullptr ? dwfl_module_addrname(module, pc) : nullptr;
    std::string function;
    if (symbol != nullptr) {
      function = demangled(symbol);
    } else {
      char text[32];
      std::snprintf(text, sizeof text, "0x%" PRIxPTR, pc);
      function = text;
    }
    const char* file = module != nullptr
                           ? dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
                           : nullptr;
    // Addresses within one function merge here: 3 samples at one and 4 at another give 7. The
    // module is part of the key, so equal names in two libraries stay apart.
    by_function[{function, last_name(file)}] += count;
  }
  for (const auto& [key, samples] : by_function) list.push_back({key.first, key.second, samples});
  std::sort(list.begin(), list.end(), [](const FunctionTime& a, const FunctionTime& b) {
    return a.samples != b.samples ? a.samples > b.samples : a.function < b.function;
  });
  return list;
}

std::string SamplingProfiler::statistics() const {
  const std::vector<FunctionTime> list = functions();
  // Dropped samples count towards the total, so the listed shares then add up to less than 100%.
  std::uint64_t total = dropped();
  for (const auto& entry : list) total += entry.samples;
  const double period_s = static_cast<double>(period_.count()) / 1e6;
  char line[256];
  std::snprintf(line, sizeof line, "%" PRIu64 " samples, one every %.3f ms of wall-clock time\n", total,
                period_s * 1e3);
  std::string text = line;
  std::snprintf(line, sizeof line, "%10s %10s %7s  %s\n", "samples", "self(s)", "self%", "function [module]");
  text += line;
  for (const auto& entry : list) {
    const double share = total == 0 ? 0.0 : 100.0 * static_cast<double>(entry.samples) / static_cast<double>(total);
    // With a period of 10 ms, 250 samples out of 1000 print as 2.500 s and 25.00%.
    std::snprintf(line, sizeof line, "%10" PRIu64 " %10.3f %7.2f  ", entry.samples,
                  static_cast<double>(entry.samples) * period_s, share);
    // The names are appended outside the fixed buffer, so a long demangled name is not cut at 256
    // bytes.
    text += line + entry.function + " [" + entry.module + "]\n";
  }
  if (dropped() != 0) text += std::to_string(dropped()) + " samples found no room in the table\n";
  return text;
}

}  // namespace travek::cli
