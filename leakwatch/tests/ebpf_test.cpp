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

}  // namespace
