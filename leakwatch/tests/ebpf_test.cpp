// leakwatch on real eBPF, run from the installed tree: pid mode with its size window and
// sampling, launch mode with a forked child, kernel mode, SIGTERM, and the clean-up of an
// application that ignores SIGTERM. Needs root; in CI these must run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <set>
#include <sstream>
#include <thread>

#include "common/spawn.h"
#include "testing/ebpf.h"
#include "testing/testing.h"

namespace fs = std::filesystem;
namespace tt = travek::testing;
using namespace std::chrono_literals;

namespace {

const auto* const kTracefs = ::testing::AddGlobalTestEnvironment(new tt::TracefsEnvironment);

fs::path ToolDir() { return tt::StageRoot() / "travekplugins/sys_diagnosis/components/tool"; }

// A launched application's pid goes to process_id.txt beside the sampler: a run that launches
// one gets a copy of the tool directory, so that tests running at once never share that file.
void CopyTools(const fs::path& dir) {
  for (const char* name : {"leakwatch", "libnomica.so", "libevtrix.so"}) fs::copy_file(ToolDir() / name, dir / name);
}

// A program started with pipes on its streams, read while it runs.
class Live {
 public:
  explicit Live(std::vector<std::string> argv, bool withStdin = false) {
    std::optional<travek::Pipe> out = travek::OpenPipe();
    std::optional<travek::Pipe> err = travek::OpenPipe();
    std::optional<travek::Pipe> in = withStdin ? travek::OpenPipe() : std::optional<travek::Pipe>(travek::Pipe{});
    EXPECT_TRUE(out && err && in);
    travek::SpawnSpec request;
    request.argv = std::move(argv);
    request.out = travek::Stream::Fd(out->writeEnd.get());
    request.err = travek::Stream::Fd(err->writeEnd.get());
    if (withStdin) request.in = travek::Stream::Fd(in->readEnd.get());
    pid_ = travek::Spawn(request);
    EXPECT_GT(pid_, 0);
    out_ = std::move(out->readEnd);
    err_ = std::move(err->readEnd);
    in_ = std::move(in->writeEnd);
  }
  ~Live() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      travek::WaitExit(pid_);
    }
  }
  pid_t pid() const { return pid_; }
  int outFd() const { return out_.get(); }
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }
  void Send(const std::string& text) { ASSERT_EQ(write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void CloseStdin() { in_.reset(); }

  // Reads until the standard output satisfies the test, both streams end, or time runs out.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(outText_)) {
      if (out_.get() < 0 && err_.get() < 0) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      Drain(fds[0], out_, outText_);
      Drain(fds[1], err_, errText_);
    }
    return true;
  }
  // Generous: each sampler compiles its eBPF program first, and under a sanitizer on a
  // loaded two-core machine several such compilations share the cores.
  bool ReadFor(const std::string& text, std::chrono::milliseconds limit = 180s) {
    return ReadUntil([&](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
  }
  // Reads whatever the streams hold right now, without waiting.
  void DrainAvailable() {
    for (;;) {
      pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
      if (poll(fds, 2, 0) <= 0) return;
      Drain(fds[0], out_, outText_);
      Drain(fds[1], err_, errText_);
    }
  }
  // Reads everything and waits for the end.
  travek::ExitStatus Finish(std::chrono::milliseconds limit = 90s) {
    ReadUntil([](const std::string&) { return false; }, limit);
    std::optional<travek::ExitStatus> status = travek::WaitExitFor(pid_, 5s);
    if (!status) {
      ADD_FAILURE() << "still running: " << outText_ << errText_;
      kill(pid_, SIGKILL);
      status = travek::WaitExit(pid_);
    }
    reaped_ = true;
    return status.value_or(travek::ExitStatus{.exited = false});
  }

 private:
  static void Drain(const pollfd& p, travek::UniqueFd& fd, std::string& text) {
    if (fd.get() < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[65536];
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      fd.reset();
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  travek::UniqueFd out_, err_, in_;
  std::string outText_, errText_;
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kHeader = "Memory Allocate Summary Report-";

// The stack blocks of each report in a sampler's output, in order.
std::vector<std::vector<std::string>> Reports(const std::string& out) {
  std::vector<std::vector<std::string>> reports;
  for (std::size_t begin = out.find(kHeader); begin != std::string::npos;) {
    const std::size_t end = out.find(kHeader, begin + 1);
    const std::string report = out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::vector<std::string>& blocks = reports.emplace_back();
    const std::string mark = "\x1b[1mTop ";
    for (std::size_t at = report.find(mark); at != std::string::npos;) {
      const std::size_t next = report.find(mark, at + 1);
      blocks.push_back(report.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next;
    }
    begin = end;
  }
  return reports;
}

// The stack blocks of a report that was built entirely after this call. Everything already
// in the pipe is read first; a report whose header comes later may still have read the maps
// earlier, but the one after it began after that header was printed, so that one is fresh.
std::vector<std::string> FreshReportBlocks(Live& run, std::chrono::milliseconds limit = 90s) {
  run.DrainAvailable();
  const std::size_t seen = Count(run.out(), kHeader);
  if (!run.ReadUntil([&](const std::string& out) { return Count(out, kHeader) >= seen + 3; }, limit)) {
    ADD_FAILURE() << "no fresh report: " << run.out() << run.err();
    return {};
  }
  return Reports(run.out()).at(seen + 1);
}

std::optional<std::string> BlockNamed(const std::vector<std::string>& blocks, const std::string& function) {
  for (const auto& block : blocks) {
    if (block.find("stack_name                " + function + "+") != std::string::npos) return block;
  }
  return std::nullopt;
}

std::string Field(const std::string& label, const std::string& value) {
  return label + std::string(26 - label.size(), ' ') + value + "\n";
}

struct PidRun {
  std::unique_ptr<Live> fixture;
  std::unique_ptr<Live> sampler;
};

PidRun StartPidRun(const std::vector<std::string>& options) {
  PidRun run;
  run.fixture = std::make_unique<Live>(std::vector<std::string>{LEAK_FIXTURE, "pid"}, true);
  std::vector<std::string> argv = {(ToolDir() / "leakwatch").string(), "-p", std::to_string(run.fixture->pid())};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"1", "60"});
  run.sampler = std::make_unique<Live>(argv);
  return run;
}

TEST(PidMode, ReportsLeaksWindowsAndSampling) {
  TRAVEK_REQUIRE_EBPF();
  // Three samplers at once, so their eBPF compiles overlap.
  PidRun plain = StartPidRun({});
  PidRun window = StartPidRun({"-z", "1000", "-Z", "1000"});
  PidRun sampled = StartPidRun({"-s", "10"});
  for (PidRun* run : {&plain, &window, &sampled}) {
    // The first report comes after every probe is attached.
    ASSERT_TRUE(run->sampler->ReadFor(kHeader + "1")) << run->sampler->err();
    EXPECT_NE(run->sampler->out().find("Attaching to pid " + std::to_string(run->fixture->pid()) + ", Ctrl+C to quit.\n"),
              std::string::npos);
    run->fixture->Send("go\n");
  }
  for (PidRun* run : {&plain, &window, &sampled}) ASSERT_TRUE(run->fixture->ReadFor("done")) << run->fixture->err();
  const auto blocks = FreshReportBlocks(*plain.sampler);
  const auto windowBlocks = FreshReportBlocks(*window.sampler);
  const auto sampledBlocks = FreshReportBlocks(*sampled.sampler);
  const std::string pid = std::to_string(plain.fixture->pid());
  const auto four = BlockNamed(blocks, "leak_four_kb");
  ASSERT_TRUE(four) << plain.sampler->out();
  EXPECT_NE(four->find(Field("alloc_size", "20480B")), std::string::npos) << *four;
  EXPECT_NE(four->find(Field("alloc_count", "5")), std::string::npos) << *four;
  EXPECT_NE(four->find(Field("alloc_distribution", "4KB-8KB 5")), std::string::npos) << *four;
  EXPECT_NE(four->find(Field("alloc_pid", pid)), std::string::npos) << *four;
  EXPECT_NE(four->find("leak_fixture.c:"), std::string::npos) << *four;
  const auto calloc = BlockNamed(blocks, "leak_calloc_block");
  ASSERT_TRUE(calloc);
  EXPECT_NE(calloc->find(Field("alloc_size", "1000B")), std::string::npos) << *calloc;
  EXPECT_NE(calloc->find(Field("alloc_distribution", "512B-1KB 1")), std::string::npos) << *calloc;
  for (const auto& block : blocks) EXPECT_EQ(block.find("free_everything_else"), std::string::npos) << block;

  EXPECT_TRUE(BlockNamed(windowBlocks, "leak_calloc_block"));
  EXPECT_FALSE(BlockNamed(windowBlocks, "leak_four_kb"));
  for (const auto& block : windowBlocks) EXPECT_NE(block.find(Field("alloc_distribution", "512B-1KB 1")), std::string::npos);

  // About one call in ten is recorded: five allocations rarely leave all five counted.
  const auto sampledFour = BlockNamed(sampledBlocks, "leak_four_kb");
  if (sampledFour) {
    EXPECT_EQ(sampledFour->find(Field("alloc_count", "5")), std::string::npos) << *sampledFour;
  }

  for (PidRun* run : {&plain, &window, &sampled}) {
    run->fixture->CloseStdin();
    EXPECT_EQ(run->fixture->Finish(), travek::ExitStatus{});
    EXPECT_EQ(run->sampler->Finish(), travek::ExitStatus{}) << run->sampler->err();
  }
}

TEST(LaunchMode, TracesApplicationAndItsChild) {
  TRAVEK_REQUIRE_EBPF();
  tt::TempDir dir;
  const std::string go = (dir / "go").string(), done = (dir / "done").string();
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(done.c_str(), 0600), 0);
  const std::string command = std::string(LEAK_FIXTURE) + " app " + go + " " + done + " 3";
  CopyTools(dir.path());
  Live sampler({(dir / "leakwatch").string(), "-T", "10", "1", "60", "-c", command + " "});
  ASSERT_TRUE(sampler.ReadFor(kHeader + "1")) << sampler.err();
  EXPECT_NE(sampler.out().find("\nExecuting \"" + command + "\" and tracing the resulting process.\n"), std::string::npos);

  travek::UniqueFd goFd(open(go.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(goFd.get(), 0);
  ASSERT_EQ(write(goFd.get(), "g", 1), 1);
  std::string pids;
  {
    std::ifstream doneIn(done);
    std::getline(doneIn, pids);
  }
  int app = 0, child = 0;
  std::istringstream(pids) >> app >> child;
  ASSERT_GT(child, 0) << pids;

  const fs::path pidFile = dir / "process_id.txt";
  EXPECT_EQ(tt::ReadFile(pidFile), std::to_string(app));
  struct stat st {};
  ASSERT_EQ(lstat(pidFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto blocks = FreshReportBlocks(sampler);
  const auto parent = BlockNamed(blocks, "leak_four_kb");
  ASSERT_TRUE(parent) << sampler.out();
  EXPECT_NE(parent->find(Field("alloc_pid", std::to_string(app))), std::string::npos) << *parent;
  const auto forked = BlockNamed(blocks, "leak_in_child");
  ASSERT_TRUE(forked) << sampler.out();
  EXPECT_NE(forked->find(Field("alloc_size", "6144B")), std::string::npos) << *forked;
  EXPECT_NE(forked->find(Field("alloc_pid", std::to_string(child))), std::string::npos) << *forked;

  goFd.reset();  // both processes end; the application with status 3
  EXPECT_EQ(sampler.Finish(), travek::ExitStatus{});
  EXPECT_NE(sampler.err().find("\x1b[31m[ERROR] cmd:" + command + " run error;error code: 3;error info: \n\x1b[0m"),
            std::string::npos)
      << sampler.err();
  EXPECT_NE(kill(app, 0), 0);
}

TEST(KernelMode, NamesKernelFramesFromKallsyms) {
  TRAVEK_REQUIRE_EBPF();
  Live sampler({(ToolDir() / "leakwatch").string(), "-T", "3", "1", "1"});
  ASSERT_EQ(sampler.Finish(180s), travek::ExitStatus{}) << sampler.err();
  EXPECT_NE(sampler.out().find("\nAttaching to kernel allocators, Ctrl+C to quit.\n"), std::string::npos);
  std::set<std::string> kallsyms;
  {
    std::ifstream in("/proc/kallsyms");
    std::string address, type, name;
    while (in >> address >> type >> name) {
      kallsyms.insert(name);
      in.ignore(4096, '\n');
    }
  }
  // Frame lines: "0x", 16 hex digits, 8 blanks, "<name>+0x<offset> [kernel]".
  int named = 0;
  std::istringstream lines(sampler.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0x", 0) != 0 || line.size() < 26 || line.compare(line.size() - 9, 9, " [kernel]") != 0) continue;
    const std::string text = line.substr(26);
    const std::string name = text.substr(0, text.find('+'));
    EXPECT_TRUE(kallsyms.count(name)) << line;
    ++named;
  }
  EXPECT_GT(named, 0) << sampler.out();
}

TEST(Signals, SigtermDuringTheWaitEndsBySigterm) {
  TRAVEK_REQUIRE_EBPF();
  Live target({LEAK_FIXTURE, "pid"}, true);
  Live sampler({(ToolDir() / "leakwatch").string(), "-p", std::to_string(target.pid()), "30", "5"});
  ASSERT_TRUE(sampler.ReadFor("Ctrl+C to quit.")) << sampler.err();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(sampler.pid(), SIGTERM), 0);
  EXPECT_EQ(sampler.Finish(10s), (travek::ExitStatus{.exited = false, .signal = SIGTERM}));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  EXPECT_EQ(sampler.out().find(kHeader), std::string::npos);
}

TEST(Clean, ApplicationIgnoringSigtermIsStoppedAndReaped) {
  TRAVEK_REQUIRE_EBPF();
  tt::TempDir dir;
  CopyTools(dir.path());
  const std::string done = (dir / "done").string();
  ASSERT_EQ(mkfifo(done.c_str(), 0600), 0);
  Live sampler({(dir / "leakwatch").string(), "--debug", "1", "2", "-c", std::string(LEAK_FIXTURE) + " stubborn " + done});
  std::string line;
  {
    std::ifstream doneIn(done);
    std::getline(doneIn, line);
  }
  const pid_t app = std::stoi(line);
  EXPECT_EQ(sampler.Finish(180s), travek::ExitStatus{}) << sampler.err();
  EXPECT_NE(sampler.out().find("The application still exists, ready to kill."), std::string::npos);
  EXPECT_EQ(tt::ReadFile(dir / "process_id.txt"), std::to_string(app));
  EXPECT_NE(kill(app, 0), 0) << "the launched application outlived the sampler";
}

// The processes of a process group that are still alive (ended ones awaiting their reaper
// do not count).
std::vector<pid_t> LiveGroupMembers(pid_t group) {
  std::vector<pid_t> live;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(text.substr(paren + 1));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') live.push_back(std::stoi(name));
  }
  return live;
}

// Whether the process runs (an ended one awaiting its reaper does not).
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// However the sampler ends, nothing of what it launched is left running: not the
// application, not its children, not even one that ignores SIGTERM. Killed outright, the
// sampler still takes the application itself along (its children are the memory task's to
// stop).
TEST(Clean, LaunchedGroupEndsWithTheSampler) {
  TRAVEK_REQUIRE_EBPF();
  enum class End { kCount, kSigint, kSigterm, kSigkill };
  struct Case {
    End end;
    const char* name;
  };
  const Case cases[] = {
      {End::kCount, "count"}, {End::kSigint, "SIGINT"}, {End::kSigterm, "SIGTERM"}, {End::kSigkill, "SIGKILL"}};
  const auto signal_of = [](End end) {
    switch (end) {
      case End::kSigint: return SIGINT;
      case End::kSigkill: return SIGKILL;
      default: return SIGTERM;
    }
  };
  struct Running {
    const Case* c = nullptr;
    std::unique_ptr<tt::TempDir> dir = std::make_unique<tt::TempDir>();
    std::unique_ptr<Live> sampler;
    pid_t app = 0;
    ~Running() {
      if (app > 0) killpg(app, SIGKILL);  // a failed check leaves nothing behind either
    }
  };
  // All three at once, so their eBPF compiles overlap.
  std::list<Running> runs;
  for (const Case& c : cases) {
    Running& run = runs.emplace_back();
    run.c = &c;
    CopyTools(run.dir->path());
    const std::string done = (*run.dir / "done").string();
    EXPECT_EQ(mkfifo(done.c_str(), 0600), 0);
    const std::string count = c.end == End::kCount ? "2" : "60";
    run.sampler = std::make_unique<Live>(std::vector<std::string>{
        (*run.dir / "leakwatch").string(), "1", count, "-c", std::string(LEAK_FIXTURE) + " family " + done + " 20"});
  }
  for (Running& run : runs) {
    SCOPED_TRACE(run.c->name);
    std::ifstream doneIn(*run.dir / "done");
    std::string line;
    std::getline(doneIn, line);
    run.app = std::atoi(line.c_str());
    ASSERT_GT(run.app, 0);
    EXPECT_EQ(LiveGroupMembers(run.app).size(), 21u);
    if (run.c->end == End::kCount) continue;
    ASSERT_TRUE(run.sampler->ReadFor(kHeader + "1")) << run.sampler->err();
    ASSERT_EQ(kill(run.sampler->pid(), signal_of(run.c->end)), 0);
  }
  for (Running& run : runs) {
    SCOPED_TRACE(run.c->name);
    const travek::ExitStatus status = run.sampler->Finish(180s);
    switch (run.c->end) {
      case End::kCount:
        EXPECT_EQ(status, travek::ExitStatus{}) << run.sampler->err();
        break;
      case End::kSigint:  // during the wait it ends the loop; during a report build the sampler
        break;            // itself ends by SIGINT: either way the group goes with it
      case End::kSigterm:
      case End::kSigkill:
        EXPECT_EQ(status, (travek::ExitStatus{.exited = false, .signal = signal_of(run.c->end)}));
        break;
    }
    if (run.c->end == End::kSigkill) {
      EXPECT_TRUE(WaitUntil([&] { return !Alive(run.app); }, 5s)) << "the application outlived the killed sampler";
      continue;
    }
    EXPECT_EQ(LiveGroupMembers(run.app), std::vector<pid_t>{}) << "left running after the sampler ended";
  }
}

// The number a block gives after a label ("alloc_count", "alloc_size" without its "B").
long FieldNumber(const std::string& block, const std::string& label) {
  const std::size_t at = block.find("\n" + label + std::string(26 - label.size(), ' '));
  return at == std::string::npos ? -1 : std::atol(block.c_str() + at + 27);
}

// How many blocks a stack holds outstanding in a report: 0 when it is not in it.
long OutstandingAt(const std::vector<std::string>& blocks, const std::string& function) {
  const std::optional<std::string> block = BlockNamed(blocks, function);
  return block ? FieldNumber(*block, "alloc_count") : 0;
}

// A program that frees each block right after allocating it, from the first line of main:
// no report ever shows more of it outstanding than the blocks in flight at that moment,
// whether the sampler launched it (it runs only once every probe is attached) or attached
// to it running (the frees are watched before the allocations).
TEST(AttachWindow, ChurningProgramHasNoPhantomBlocks) {
  TRAVEK_REQUIRE_EBPF();
  // Long enough for slow eBPF compiles; ended with the test.
  Live running({LEAK_FIXTURE, "churn", "300"});
  ASSERT_TRUE(running.ReadFor("churning"));
  // Both at once, so their eBPF compiles overlap.
  tt::TempDir dir;
  CopyTools(dir.path());
  Live launched({(dir / "leakwatch").string(), "-T", "10", "1", "4", "-c", std::string(LEAK_FIXTURE) + " churn 300"});
  Live attached({(ToolDir() / "leakwatch").string(), "-T", "10", "-p", std::to_string(running.pid()), "1", "4"});
  for (Live* sampler : {&launched, &attached}) {
    SCOPED_TRACE(sampler == &launched ? "launched" : "attached");
    EXPECT_EQ(sampler->Finish(180s), travek::ExitStatus{}) << sampler->err();
    const auto reports = Reports(sampler->out());
    ASSERT_EQ(reports.size(), 4u) << sampler->out();
    for (const auto& blocks : reports) EXPECT_LE(OutstandingAt(blocks, "churn_block"), 5) << sampler->out();
  }
}

// 64 threads that start allocating with the program: every block they keep is counted, to
// the byte, and none of those they free.
TEST(AttachWindow, SixtyFourThreadsFromTheStartAreCountedExactly) {
  TRAVEK_REQUIRE_EBPF();
  tt::TempDir dir;
  const std::string done = (dir / "done").string();
  ASSERT_EQ(mkfifo(done.c_str(), 0600), 0);
  CopyTools(dir.path());
  Live sampler({(dir / "leakwatch").string(), "-T", "10", "1", "60", "-c", std::string(LEAK_FIXTURE) + " threads " + done});
  {
    std::ifstream doneIn(done);
    std::string pid;
    ASSERT_TRUE(std::getline(doneIn, pid));
  }
  const auto blocks = FreshReportBlocks(sampler);
  const auto kept = BlockNamed(blocks, "keep_in_thread");
  ASSERT_TRUE(kept) << sampler.out();
  EXPECT_EQ(FieldNumber(*kept, "alloc_size"), 3200000) << *kept;
  EXPECT_EQ(FieldNumber(*kept, "alloc_count"), 3200) << *kept;
  EXPECT_EQ(OutstandingAt(blocks, "churn_block"), 0) << sampler.out();
  ASSERT_EQ(kill(sampler.pid(), SIGTERM), 0);
  EXPECT_EQ(sampler.Finish(), (travek::ExitStatus{.exited = false, .signal = SIGTERM}));
}

// Run inside a pid namespace of its own with /proc mounted for it (as in a container that
// is not Docker's), the sampler sees the pids of that namespace and the kernel those of the
// initial one: it still finds the leaks of the application it launches and of the process
// it attaches to, and names their pids as it sees them.
TEST(PidNamespace, TracesTheApplicationAndTheAttachedProcess) {
  TRAVEK_REQUIRE_EBPF();
  struct Run {
    const char* name;
    tt::TempDir dir{"leakwatch-pidns"};
    std::unique_ptr<Live> sampler;
  };
  Run runs[2] = {{"launched"}, {"attached"}};
  for (Run& run : runs) {
    const std::string go = (run.dir / "go").string(), done = (run.dir / "done").string();
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(done.c_str(), 0600), 0);
    CopyTools(run.dir.path());
    const std::string leakwatch = (run.dir / "leakwatch").string();
    if (std::string(run.name) == "launched") {
      run.sampler = std::make_unique<Live>(std::vector<std::string>{
          "/usr/bin/unshare", "-pf", "--mount-proc", leakwatch, "-T", "10", "1", "60", "-c",
          std::string(LEAK_FIXTURE) + " app " + go + " " + done + " 0"});
    } else {
      run.sampler = std::make_unique<Live>(std::vector<std::string>{
          "/usr/bin/unshare", "-pf", "--mount-proc", "/bin/sh", "-c",
          "\"$1\" app \"$2\" \"$3\" 0 & \"$4\" -T 10 -p $! 1 60", "sh", LEAK_FIXTURE, go, done, leakwatch});
    }
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.name);
    ASSERT_TRUE(run.sampler->ReadFor(kHeader + "1")) << run.sampler->err();
    travek::UniqueFd goFd(open((run.dir / "go").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(goFd.get(), 0);
    ASSERT_EQ(write(goFd.get(), "g", 1), 1);
    std::string pids;
    {
      std::ifstream doneIn(run.dir / "done");
      std::getline(doneIn, pids);
    }
    int app = 0, child = 0;
    std::istringstream(pids) >> app >> child;
    ASSERT_GT(child, 0) << pids;
    const auto blocks = FreshReportBlocks(*run.sampler);
    const auto parent = BlockNamed(blocks, "leak_four_kb");
    ASSERT_TRUE(parent) << run.sampler->out();
    EXPECT_NE(parent->find(Field("alloc_size", "20480B")), std::string::npos) << *parent;
    EXPECT_NE(parent->find(Field("alloc_pid", std::to_string(app))), std::string::npos) << *parent;
    const auto forked = BlockNamed(blocks, "leak_in_child");
    if (std::string(run.name) == "launched") {
      ASSERT_TRUE(forked) << run.sampler->out();
      EXPECT_NE(forked->find(Field("alloc_size", "6144B")), std::string::npos) << *forked;
      EXPECT_NE(forked->find(Field("alloc_pid", std::to_string(child))), std::string::npos) << *forked;
    } else {
      EXPECT_FALSE(forked) << "only the attached process is traced";
    }
    goFd.reset();  // the application ends, and the sampler after one more report
    EXPECT_EQ(run.sampler->Finish(), travek::ExitStatus{}) << run.sampler->err();
  }
}

// In a pid namespace entered without mounting /proc for it, /proc/<pid> of the pids the
// sampler sees names other processes: it refuses, launched or attached, instead of printing
// empty reports.
TEST(PidNamespace, WithoutItsOwnProcIsRefused) {
  TRAVEK_REQUIRE_ROOT();
  tt::TempDir dir;
  CopyTools(dir.path());
  const std::string leakwatch = (dir / "leakwatch").string();
  const std::vector<std::string> runs[] = {
      {"/usr/bin/unshare", "-pf", leakwatch, "1", "1", "-c", std::string(LEAK_FIXTURE) + " churn 30"},
      {"/usr/bin/unshare", "-pf", "/bin/sh", "-c", "\"$1\" churn 30 & \"$2\" -p $! 1 1; rc=$?; kill $!; exit $rc", "sh",
       LEAK_FIXTURE, leakwatch},
  };
  for (const auto& argv : runs) {
    Live sampler(argv);
    EXPECT_EQ(sampler.Finish(), (travek::ExitStatus{.exited = true, .code = 1})) << sampler.out();
    EXPECT_NE(sampler.err().find("tracing inside a pid namespace needs /proc mounted for that namespace"),
              std::string::npos)
        << sampler.err();
    EXPECT_EQ(sampler.out().find(kHeader), std::string::npos) << sampler.out();
  }
  EXPECT_FALSE(fs::exists(dir / "process_id.txt"));
}

// The traced program's library names its debug information through a debug link, and its
// owner has put a FIFO at that name: the reports go on, the library's leak named without a
// source line, instead of the sampler waiting on the FIFO for ever.
TEST(SymbolLookup, DebugLinkToAFifoHoldsNoReport) {
  TRAVEK_REQUIRE_EBPF();
  tt::TempDir dir;
  const fs::path library = dir / fs::path(LEAK_LIBRARY).filename().string();
  fs::copy_file(LEAK_LIBRARY, library);
  const std::string go = (dir / "go").string(), done = (dir / "done").string();
  for (const std::string& fifo : {library.string() + ".debug", go, done}) ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Live fixture({LEAK_FIXTURE, "library", library.string(), go, done});
  Live sampler({(ToolDir() / "leakwatch").string(), "-T", "10", "-p", std::to_string(fixture.pid()), "1", "60"});
  ASSERT_TRUE(sampler.ReadFor(kHeader + "1")) << sampler.err();
  travek::UniqueFd goFd(open(go.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(goFd.get(), 0);
  ASSERT_EQ(write(goFd.get(), "g", 1), 1);
  {
    std::ifstream doneIn(done);
    std::string pid;
    ASSERT_TRUE(std::getline(doneIn, pid));
  }
  const auto blocks = FreshReportBlocks(sampler, 30s);
  const auto leak = BlockNamed(blocks, "leak_in_library");
  ASSERT_TRUE(leak) << sampler.out();
  EXPECT_NE(leak->find(Field("alloc_size", "12288B")), std::string::npos) << *leak;
  goFd.reset();
  EXPECT_EQ(fixture.Finish(), travek::ExitStatus{});
  EXPECT_EQ(sampler.Finish(), travek::ExitStatus{}) << sampler.err();
}

// ---- Reports against what the traced program holds --------------------------------------

// What the holding fixture says it holds after one step: per site (the function that called
// the allocator), bytes and blocks; and the processes that hold them.
struct Holding {
  int step = -1;  // -1: before the program said anything (it holds nothing yet)
  std::set<long> pids;
  std::map<std::string, std::pair<long, long>> sites;
};

Holding ParseHolding(const std::string& line) {
  Holding h;
  std::istringstream words(line);
  std::string word;
  words >> word >> h.step;
  while (words >> word) {
    if (word.rfind("pids=", 0) == 0) {
      std::istringstream list(word.substr(5));
      for (std::string pid; std::getline(list, pid, ',');) h.pids.insert(std::stol(pid));
      continue;
    }
    const auto equals = word.find('='), slash = word.find('/');
    if (equals == std::string::npos || slash == std::string::npos) continue;
    h.sites[word.substr(0, equals)] = {std::stol(word.substr(equals + 1, slash - equals - 1)),
                                       std::stol(word.substr(slash + 1))};
  }
  return h;
}

// One report build of the sampler (with --debug, between the line that ends its wait and the
// line that times the build): what it printed, if anything, of the fixture's sites.
struct BuiltReport {
  std::size_t start = 0;  // offset of the build's first line in the sampler's output
  bool printed = false;
  std::map<std::string, std::pair<long, long>> sites;
  std::vector<std::pair<std::string, long>> pids;  // site, alloc_pid of each block
  long lost = 0;
  long stacksInHeader = -1;
  std::size_t blocks = 0;
  std::string text;
};

const std::string kBuildStart = "_monitor_status running time: ";
const std::string kBuildEnd = "_print_outstanding running time: ";

BuiltReport ParseBuilt(std::size_t start, const std::string& text) {
  BuiltReport r;
  r.start = start;
  r.text = text;
  r.printed = text.find(kHeader) != std::string::npos;
  const std::string lost = "Allocations not counted: ";
  if (const auto at = text.find(lost); at != std::string::npos) r.lost = std::atol(text.c_str() + at + lost.size());
  if (const auto at = text.find("\x1b[38mTop "); at != std::string::npos) r.stacksInHeader = std::atol(text.c_str() + at + 9);
  if (text.find("No stacks with outstanding allocations.") != std::string::npos) r.stacksInHeader = 0;
  const std::string name = "stack_name" + std::string(16, ' ');
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    ++r.blocks;
    const std::size_t begin = at + name.size();
    const std::string site = text.substr(begin, text.find_first_of("+ \n", begin) - begin);
    const std::size_t blockEnd = text.find("stack_info:", at);
    const std::string block = text.substr(at - 1, blockEnd - at + 1);
    if (site.rfind("hold_", 0) != 0) continue;  // the C library's own blocks
    auto& [bytes, count] = r.sites[site];
    bytes += FieldNumber(block, "alloc_size");
    count += FieldNumber(block, "alloc_count");
    r.pids.emplace_back(site, FieldNumber(block, "alloc_pid"));
  }
  return r;
}

// Why the report does not tell what the program holds; empty when it does. Every block the
// program holds is in a stack block of its site, or counted on the line of allocations that
// were not counted (which a few of the C library's own blocks may share).
std::string Mismatch(const BuiltReport& r, const Holding& h) {
  if (!r.printed) return "";
  std::ostringstream why;
  if (r.stacksInHeader != static_cast<long>(r.blocks)) {
    why << "header counts " << r.stacksInHeader << " stacks, " << r.blocks << " follow; ";
  }
  std::set<std::string> sites;
  for (const auto& [site, held] : h.sites) sites.insert(site);
  for (const auto& [site, seen] : r.sites) sites.insert(site);
  long missing = 0;
  for (const std::string& site : sites) {
    const auto held = h.sites.count(site) ? h.sites.at(site) : std::pair<long, long>{0, 0};
    const auto seen = r.sites.count(site) ? r.sites.at(site) : std::pair<long, long>{0, 0};
    const long size = held.second > 0 ? held.first / held.second : 0;
    if (seen.second > held.second || seen.first != seen.second * size) {
      why << site << " shows " << seen.first << " B / " << seen.second << ", holds " << held.first << " B / "
          << held.second << "; ";
    }
    missing += std::max(0L, held.second - seen.second);
  }
  constexpr long kOwnBlocks = 8;  // the C library's blocks that may be among the lost
  if (missing > r.lost || r.lost > missing + kOwnBlocks) {
    why << missing << " held blocks are missing, " << r.lost << " stated as not counted; ";
  }
  for (const auto& [site, pid] : r.pids) {
    if (h.pids.count(pid) == 0) why << site << " names pid " << pid << ", which holds nothing; ";
  }
  return why.str();
}

// One row of the table: the fixture's case, run launched by the sampler or attached to by it.
struct HoldingRow {
  const char* name;
  const char* fixtureCase;
  bool attach = false;
  // The program ends while a report is built: the sampler is held still at the start of a
  // build until the program has ended, as on a loaded machine. endStep: the step it ends after.
  bool endDuringBuild = false;
  int endStep = -1;
};

class HoldingRun {
 public:
  explicit HoldingRun(const HoldingRow& row) : row_(row) {
    const std::string control = (dir_ / "control").string(), status = (dir_ / "status").string();
    EXPECT_EQ(mkfifo(control.c_str(), 0600), 0);
    EXPECT_EQ(mkfifo(status.c_str(), 0600), 0);
    // Held open both ways, so that neither side's open waits for the other.
    control_ = travek::UniqueFd(open(control.c_str(), O_RDWR | O_CLOEXEC));
    status_ = travek::UniqueFd(open(status.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::vector<std::string> sampler = {"--debug", "-T", "5000", "1", "120"};
    if (row.attach) {
      fixture_ = std::make_unique<Live>(std::vector<std::string>{HOLDING_FIXTURE, row.fixtureCase, control, status});
      sampler.insert(sampler.begin(), {(ToolDir() / "leakwatch").string(), "-p", std::to_string(fixture_->pid())});
    } else {
      CopyTools(dir_.path());
      sampler.insert(sampler.begin(), (dir_ / "leakwatch").string());
      sampler.insert(sampler.end(), {"-c", std::string(HOLDING_FIXTURE) + " " + row.fixtureCase + " " + control + " " + status});
    }
    sampler_ = std::make_unique<Live>(sampler);
    states_.push_back({Holding{}, 0});
    sent_.push_back(std::string::npos);
  }
  ~HoldingRun() {
    if (stopped_) kill(sampler_->pid(), SIGCONT);
  }

  const char* name() const { return row_.name; }
  bool done() const { return finished_; }
  void AddFds(std::vector<pollfd>& fds) const {
    if (finished_) return;
    fds.push_back({sampler_->outFd(), POLLIN, 0});
    if (status_) fds.push_back({status_.get(), POLLIN, 0});
  }

  // Takes in what arrived and moves the program on: to its next step once a report was
  // built wholly after its last one, and to its end after the last step.
  void Step() {
    if (finished_) return;
    sampler_->DrainAvailable();
    ReadBuilds();
    ReadStatus();
    if (ended_) {
      // An attached sampler sees its target end once the program has ended; a launched one
      // reaps its application itself.
      if (fixture_ && !fixtureReaped_) {
        EXPECT_EQ(fixture_->Finish(), travek::ExitStatus{}) << fixture_->err();
        fixtureReaped_ = true;
      }
      if (sampler_->outFd() < 0) Finish();
      return;
    }
    if (!StepReported()) return;
    if (row_.endDuringBuild && states_.back().holding.step == row_.endStep) {
      // The next build has just begun: hold it still while the program ends.
      if (openStart_ == std::string::npos) return;
      ASSERT_EQ(kill(sampler_->pid(), SIGSTOP), 0);
      stopped_ = true;
      Advance();
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      const std::set<long>& pids = states_.back().holding.pids;
      while (std::any_of(pids.begin(), pids.end(), [](long pid) { return Alive(static_cast<pid_t>(pid)); })) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program did not end";
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(kill(sampler_->pid(), SIGCONT), 0);
      stopped_ = false;
      return;
    }
    Advance();
  }

  // Every report against what the program held when it was built.
  void Check() {
    int reportsPerStep[16] = {};
    for (const BuiltReport& r : builds_) {
      // The last step the program had announced before the build began, and whether the
      // program was already told to move on (a build of the step in between may show either).
      std::size_t at = 0;
      while (at + 1 < states_.size() && states_[at + 1].offset <= r.start) ++at;
      const bool moving = sent_[at] <= r.start;
      std::string why = Mismatch(r, states_[at].holding);
      if (!why.empty() && moving && at + 1 < states_.size()) {
        if (Mismatch(r, states_[at + 1].holding).empty()) why.clear();
      }
      EXPECT_EQ(why, "") << "report built at step " << states_[at].holding.step << (moving ? " (moving on)" : "")
                         << ":\n" << r.text;
      if (r.printed && !moving && states_[at].holding.step >= 0) ++reportsPerStep[states_[at].holding.step % 16];
    }
    for (std::size_t i = 1; i < states_.size(); ++i) {
      EXPECT_GT(reportsPerStep[states_[i].holding.step % 16], 0) << "no report of step " << states_[i].holding.step;
    }
    EXPECT_GE(states_.size(), 3u) << "the program told of too few steps";
    EXPECT_EQ(exit_, travek::ExitStatus{}) << sampler_->err();
  }

 private:
  struct State {
    Holding holding;
    std::size_t offset;  // the sampler's output already read when the step was announced
  };

  static bool Alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z') return false;
    // An address space torn down at the exit: field 23, vsize, is 0.
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    for (int i = 3; i <= 23 && fields >> field; ++i) {
    }
    return field != "0";
  }

  void ReadBuilds() {
    const std::string& out = sampler_->out();
    for (;;) {
      if (openStart_ == std::string::npos || openStart_ < scanned_) {
        const std::size_t start = out.find(kBuildStart, scanned_);
        if (start == std::string::npos) return;
        openStart_ = start;
      }
      const std::size_t end = out.find(kBuildEnd, openStart_);
      if (end == std::string::npos || out.find('\n', end) == std::string::npos) return;
      builds_.push_back(ParseBuilt(openStart_, out.substr(openStart_, end - openStart_)));
      scanned_ = out.find('\n', end);
      openStart_ = std::string::npos;
    }
  }

  void ReadStatus() {
    if (!status_) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(status_.get(), buf, sizeof buf);
      if (n > 0) {
        statusText_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        // With a writer ever connected, the end of the program's last copy of it.
        pollfd p{status_.get(), POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) ended_ = true;
      }
      break;
    }
    for (std::size_t nl; (nl = statusText_.find('\n')) != std::string::npos;) {
      const std::string line = statusText_.substr(0, nl);
      statusText_.erase(0, nl + 1);
      sampler_->DrainAvailable();  // everything printed before this step is behind its offset
      ReadBuilds();
      states_.push_back({ParseHolding(line), sampler_->out().size()});
      sent_.push_back(std::string::npos);
    }
  }

  // Whether a printed report was built wholly after the last announced step, which the
  // program was not yet told to leave.
  bool StepReported() const {
    const std::size_t last = states_.size() - 1;
    if (last == 0 || sent_[last] != std::string::npos) return false;
    return std::any_of(builds_.begin(), builds_.end(),
                       [&](const BuiltReport& r) { return r.printed && r.start >= states_[last].offset; });
  }

  void Advance() {
    sampler_->DrainAvailable();
    ReadBuilds();
    sent_[states_.size() - 1] = sampler_->out().size();
    ASSERT_EQ(write(control_.get(), "n", 1), 1);
  }

  void Finish() {
    control_.reset();
    exit_ = sampler_->Finish(120s);
    ReadBuilds();
    finished_ = true;
  }

  const HoldingRow& row_;
  tt::TempDir dir_{"leakwatch-holding"};
  travek::UniqueFd control_, status_;
  std::unique_ptr<Live> fixture_;
  std::unique_ptr<Live> sampler_;
  std::vector<State> states_;
  std::vector<std::size_t> sent_;  // per state: output read when it was told to move on (npos: not yet)
  std::vector<BuiltReport> builds_;
  std::string statusText_;
  std::size_t scanned_ = 0;
  std::size_t openStart_ = std::string::npos;
  bool stopped_ = false;
  bool fixtureReaped_ = false;
  bool ended_ = false;
  bool finished_ = false;
  travek::ExitStatus exit_{.exited = false};
};

// Each report the sampler prints tells what the traced program holds at that moment, per
// allocation site in bytes and blocks, whatever the program forks, whichever of its threads
// ends first, whatever allocator calls fail, and however it ends.
TEST(Holdings, EveryReportTellsWhatTheProgramHolds) {
  TRAVEK_REQUIRE_EBPF();
  const HoldingRow rows[] = {
      {"children free their copies of the parent's blocks", "fork_free"},
      {"a child on the parent's stack ends", "same_stack"},
      {"a failed realloc keeps its block", "realloc_fail"},
      {"a failed posix_memalign records nothing", "memalign_fail"},
      {"the main thread ends, a worker goes on", "main_exit"},
      {"the program exits holding its blocks", "exit_held", false, true, 1},
      {"the group ends while a report is built", "group_end", false, true, 1},
      {"stacks that do not fit the stack map", "many_stacks"},
  };
  // All at once, so that their eBPF compiles overlap.
  std::list<HoldingRun> runs;
  for (const HoldingRow& row : rows) runs.emplace_back(row);
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (std::any_of(runs.begin(), runs.end(), [](const HoldingRun& run) { return !run.done(); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the runs did not end";
    std::vector<pollfd> fds;
    for (const HoldingRun& run : runs) run.AddFds(fds);
    poll(fds.data(), fds.size(), 20);
    for (HoldingRun& run : runs) {
      SCOPED_TRACE(run.name());
      run.Step();
    }
  }
  for (HoldingRun& run : runs) {
    SCOPED_TRACE(run.name());
    run.Check();
  }
}

}  // namespace
