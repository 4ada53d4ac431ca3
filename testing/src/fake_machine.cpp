/*
 * Runs a program or a function in a forked child whose private mount namespace shows a chosen
 * /.dockerenv, processor identifier and set of files. PlanSteps turns the description into an
 * ordered list of steps; RunChild forks, and the child performs them with RunStep before calling
 * what its caller passed in. A failed step comes back to the parent through a pipe and is thrown
 * there, while ordinary output is collected through files. The mounts belong to the child's
 * namespace and disappear with it, but the tmpfs helpers further down act on the namespace of
 * their caller.
 */
#include "testing/fake_machine.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/spawn.h"

extern char** environ;

namespace travek::testing {
namespace {
namespace fs = std::filesystem;

constexpr const char* kCpu0 = "/sys/devices/system/cpu/cpu0";
constexpr const char* kDockerEnv = "/.dockerenv";
constexpr int kSetupFailed = 125;

// One step of the namespace set-up. All steps are built before fork, so the child only
// makes system calls.
struct Step {
  enum Kind { kUnshare, kMount, kMkdir, kUnlink, kWriteFile, kChroot, kChdir } kind;
  std::string path;     // target
  std::string source;   // mount source, or file content
  std::string fsType;
  unsigned long flags = 0;
  std::string data;
  mode_t mode = 0;
  std::string what;     // for the error message
};

// Sent through the report pipe as raw bytes, which works because both ends are the same program.
// The index points into the step list that parent and child both hold since the fork.
struct StepFailure {
  int index;
  int error;
};

// Mount points of /proc/self/mountinfo with their ids, in table order.
struct MountEntry {
  int id;
  int parent;
  std::string point;
};

// The kernel writes spaces and similar characters in mount paths as a backslash and three octal
// digits: "\040" is read in base 8 as 32, a space.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<MountEntry> ReadMounts() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) throw std::runtime_error("fake machine: cannot read /proc/self/mountinfo");
  std::vector<MountEntry> mounts;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    MountEntry entry;
    std::string devices, root, point;
    // The fields are mount id, parent id, device numbers, root within the file system, and mount
    // point; the rest of the line is ignored.
    if (fields >> entry.id >> entry.parent >> devices >> root >> point) {
      entry.point = Unescape(point);
      mounts.push_back(entry);
    }
  }
  return mounts;
}

// Compares whole path components, so /tmp/ab is not under /tmp/a, while a directory counts as
// under itself.
bool IsUnder(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end();
}

// The order of the steps matters: namespace first, then the overlay with its binds, then the fake
// files on top, and last the change of root and directory. Up to the chroot, sources are named by
// their real paths and targets get `root` in front.
std::vector<Step> PlanSteps(const FakeMachine& machine, const fs::path& scratch,
                            const std::optional<fs::path>& cwd) {
  std::vector<Step> steps;
  steps.push_back({Step::kUnshare, "", "", "", 0, "", 0, "unshare the mount namespace"});
  // Without this, mounts made in the child could propagate back to the real system.
  steps.push_back({Step::kMount, "/", "", "", MS_REC | MS_PRIVATE, "", 0, "make / private"});

  std::string root;  // where the fake machine's / lies while it is set up
  const bool hasDockerEnv = access(kDockerEnv, F_OK) == 0;
  // The overlay is needed just when /.dockerenv has to appear or vanish, since that changes the
  // root directory itself. Otherwise `root` stays empty and the later steps mount straight onto
  // the real paths.
  const bool overlay = machine.dockerEnv.has_value() && hasDockerEnv != *machine.dockerEnv;
  if (overlay) {
    const std::vector<MountEntry> mounts = ReadMounts();
    const std::string s = scratch.string();
    root = s + "/root";
    // Overlayfs wants its upper and work directories on one file system, and that cannot always be
    // the root's own, for instance when this is an overlay already. A fresh tmpfs serves for both.
    steps.push_back({Step::kMount, s, "tmpfs", "tmpfs", 0, "mode=0700", 0, "tmpfs on " + s});
    for (const char* dir : {"/upper", "/work", "/root"}) {
      steps.push_back({Step::kMkdir, s + dir, "", "", 0, "", 0700, "mkdir " + s + dir});
    }
    steps.push_back({Step::kMount, root, "overlay", "overlay", 0,
                     "lowerdir=/,upperdir=" + s + "/upper,workdir=" + s + "/work", 0,
                     "overlay of / on " + root});
    if (*machine.dockerEnv) {
      steps.push_back({Step::kWriteFile, root + kDockerEnv, "", "", 0, "", 0644, "create /.dockerenv"});
    } else {
      steps.push_back({Step::kUnlink, root + kDockerEnv, "", "", 0, "", 0, "hide /.dockerenv"});
    }
    // The overlay holds only the root file system: bind every mount that hangs off it.
    int rootId = -1;
    for (const auto& m : mounts) {
      // The last entry for "/" wins, because a later mount covers an earlier one at the same
      // point.
      if (m.point == "/") rootId = m.id;
    }
    for (const auto& m : mounts) {
      // Direct children of the root mount are enough, as MS_REC brings along whatever is mounted
      // below them.
      if (m.parent != rootId || m.point == "/" || IsUnder(m.point, scratch)) continue;
      steps.push_back({Step::kMount, root + m.point, m.point, "", MS_BIND | MS_REC, "", 0,
                       "bind " + m.point});
    }
    // Writes to the overlay land in the tmpfs and are lost. Binding the real directory over its
    // copy keeps those made there, and the working directory is treated the same way.
    std::vector<fs::path> writable = machine.writable;
    if (cwd) writable.push_back(*cwd);
    for (const auto& dir : writable) {
      // The path is appended to `root`, so it has to be absolute and free of "..": with /home/u as
      // current directory, "out/../data" becomes /home/u/data.
      const std::string d = fs::absolute(dir).lexically_normal().string();
      // Binding the real / here would cover the whole overlay.
      if (d == "/") continue;
      steps.push_back({Step::kMount, root + d, d, "", MS_BIND | MS_REC, "", 0, "bind writable " + d});
    }
  }

  const std::string cpu0 = root + kCpu0;
  // The real cpu0 lies in sysfs, where directories and files cannot be created, so an empty tmpfs
  // covers it. When no identifier is given, the directories exist but midr_el1 does not.
  steps.push_back({Step::kMount, cpu0, "tmpfs", "tmpfs", 0, "mode=0755", 0, std::string("tmpfs on ") + kCpu0});
  steps.push_back({Step::kMkdir, cpu0 + "/regs", "", "", 0, "", 0755, "mkdir cpu0/regs"});
  steps.push_back({Step::kMkdir, cpu0 + "/regs/identification", "", "", 0, "", 0755,
                   "mkdir cpu0/regs/identification"});
  if (machine.midrEl1) {
    steps.push_back({Step::kWriteFile, cpu0 + "/regs/identification/midr_el1", *machine.midrEl1, "", 0, "",
                     0444, "write midr_el1"});
  }
  for (const auto& [source, target] : machine.binds) {
    steps.push_back({Step::kMount, root + target.string(), source.string(), "", MS_BIND, "", 0,
                     "bind " + source.string() + " over " + target.string()});
  }
  // The tmpfs hides the old content of the directory, so the child finds just the files listed
  // here.
  for (const auto& [dir, files] : machine.replacedDirs) {
    const std::string target = root + dir;
    steps.push_back({Step::kMount, target, "tmpfs", "tmpfs", 0, "mode=0755", 0, "tmpfs on " + dir});
    for (const auto& [name, text] : files) {
      steps.push_back({Step::kWriteFile, target + "/" + name, text, "", 0, "", 0644, "write " + dir + "/" + name});
    }
  }
  if (overlay) {
    // This comes after all the mounts because their sources are outside the new root and could not
    // be reached by name any more.
    steps.push_back({Step::kChroot, root, "", "", 0, "", 0, "chroot into the overlay"});
  }
  const std::string dir = cwd ? fs::absolute(*cwd).string() : fs::current_path().string();
  // A chroot leaves the working directory in the old tree, and a new mount does not move a process
  // already standing below it. Entering the directory again by name leads into the fake machine.
  steps.push_back({Step::kChdir, dir, "", "", 0, "", 0, "chdir " + dir});
  return steps;
}

// Child side: only system calls from here on.
int RunStep(const Step& step) {
  switch (step.kind) {
    case Step::kUnshare:
      return unshare(CLONE_NEWNS);
    case Step::kMount:
      return mount(step.source.empty() ? nullptr : step.source.c_str(), step.path.c_str(),
                   step.fsType.empty() ? nullptr : step.fsType.c_str(), step.flags,
                   step.data.empty() ? nullptr : step.data.c_str());
    case Step::kMkdir:
      // A directory that is there already is as good as a new one; likewise, below, a file to be
      // removed that is already gone.
      return (mkdir(step.path.c_str(), step.mode) == 0 || errno == EEXIST) ? 0 : -1;
    case Step::kUnlink:
      return (unlink(step.path.c_str()) == 0 || errno == ENOENT) ? 0 : -1;
    case Step::kWriteFile: {
      // O_NOFOLLOW makes the step fail when the name is a symbolic link, instead of writing to
      // wherever it leads.
      UniqueFd fd(open(step.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, step.mode));
      if (!fd || !WriteAll(fd.get(), step.source)) return -1;
      return fd.reset() ? 0 : -1;
    }
    case Step::kChroot:
      return chroot(step.path.c_str());
    case Step::kChdir:
      return chdir(step.path.c_str());
  }
  return -1;
}


int OpenOrThrow(const fs::path& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("fake machine: cannot open " + path.string() + ": " + strerror(errno));
  return fd;
}

// The common part: the child sets up the namespace, then runs `then` (which does not return).
RunResult RunChild(const FakeMachine& machine, const RunOptions& options, const std::function<void()>& then) {
  // The tmpfs is mounted on this directory in the child's namespace alone, so the parent still
  // sees a plain directory that it can remove.
  TempDir scratch("travek-fake-machine");
  const std::vector<Step> steps = PlanSteps(machine, scratch.path(), options.cwd);
  TempDir io("travek-fake-machine-io");
  WriteFile(io / "stdin", options.stdinText.value_or(""), 0600);
  UniqueFd in(OpenOrThrow(io / "stdin", O_RDONLY));
  // Output goes to files, so the child cannot block on a full pipe and the parent has nothing to
  // drain while it waits.
  UniqueFd out(OpenOrThrow(io / "stdout", O_WRONLY | O_CREAT | O_TRUNC));
  UniqueFd err(OpenOrThrow(io / "stderr", O_WRONLY | O_CREAT | O_TRUNC));
  std::optional<Pipe> report = OpenPipe();
  if (!report) throw std::runtime_error("fake machine: pipe2 failed");

  // Text still buffered in stdio would be copied by the fork and could be written twice.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fake machine: fork failed");
  if (pid == 0) {
    dup2(in.get(), 0);
    dup2(out.get(), 1);
    dup2(err.get(), 2);
    ResetSignalsInChild();
    for (size_t i = 0; i < steps.size(); ++i) {
      if (RunStep(steps[i]) != 0) {
        // The errno is taken before WriteAll runs, whose own system calls could change it.
        const StepFailure failure{static_cast<int>(i), errno};
        WriteAll(report->writeEnd.get(), &failure, sizeof failure);
        _exit(kSetupFailed);
      }
    }
    // Processes started by `then` must not inherit this end: one that outlived the child would
    // keep the parent's read from seeing the end of the pipe.
    report->writeEnd.reset();
    then();
    _exit(127);
  }
  // The parent's copy goes as well, or the read below would wait forever after a set-up that
  // succeeded.
  report->writeEnd.reset();

  ChildWatch watch(pid);
  bool timedOut = false;
  if (watch.WaitFor(options.timeout) == ChildWatch::State::kRunning) {
    timedOut = true;
    kill(pid, SIGKILL);
  }
  // After a kill this second wait collects the child; if it had already ended, the answer is there
  // at once.
  if (watch.WaitFor(std::chrono::milliseconds::max()) != ChildWatch::State::kEnded) {
    throw std::runtime_error("fake machine: the child was not ours to wait for");
  }
  StepFailure failure{};
  // A complete record means that a step failed; a good set-up leaves the pipe empty and the read
  // gives 0.
  if (read(report->readEnd.get(), &failure, sizeof failure) == static_cast<ssize_t>(sizeof failure)) {
    throw std::runtime_error("fake machine: " + steps[failure.index].what + ": " + strerror(failure.error));
  }
  RunResult result = RunResultOf(watch.status());
  result.timedOut = timedOut;
  result.out = ReadFile(io / "stdout");
  result.err = ReadFile(io / "stderr");
  return result;
}

}  // namespace

RunResult RunInFakeMachine(const FakeMachine& machine, const std::vector<std::string>& argv,
                           const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("RunInFakeMachine: empty argv");
  // The strings and pointer arrays are built before the fork and used by reference, which holds
  // because RunChild returns after the child has ended.
  std::vector<std::string> envStrings = BuildEnvironment(options);
  std::vector<char*> cenv;
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  return RunChild(machine, options, [&] {
    environ = cenv.data();  // execvp looks the program up on this environment's PATH
    execvp(cargv[0], cargv.data());
    // A program that cannot be started shows up as exit code 127, not as an exception.
    _exit(127);
  });
}

bool MountTmpfs(const fs::path& dir, std::uint64_t bytes) {
  const std::string size = "size=" + std::to_string(bytes);
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

// Changes the limit of a mounted tmpfs and keeps its files. The kernel refuses a size below what
// is in use, and the answer is then false.
bool ResizeTmpfs(const fs::path& dir, std::uint64_t bytes) {
  const std::string size = "size=" + std::to_string(bytes);
  return mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) == 0;
}

// Appends until the disk is full and leaves the file there to hold the space. True means that
// ENOSPC was reached; another error, such as a quota limit, gives false.
bool FillFileSystem(const fs::path& file) {
  const UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return false;
  const std::string chunk(65536, 'f');
  for (;;) {
    const ssize_t n = write(fd.get(), chunk.data(), chunk.size());
    // A short write is normal when little space is left; the next attempt then reports the full
    // disk.
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == ENOSPC;
  }
}

RunResult RunInFakeMachine(const FakeMachine& machine, const std::function<int()>& body,
                           const RunOptions& options) {
  return RunChild(machine, options, [&] {
    // Removal comes first, so a name in both lists ends up set.
    for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
    for (const auto& [k, v] : options.setEnv) setenv(k.c_str(), v.c_str(), 1);
    // The body works on the child's copy of memory, so what it changes in variables is lost to the
    // caller. Its exit code, output and changes to files that persist are what remains.
    const int code = body();
    // _exit does not flush stdio, so buffered output would be lost without this.
    fflush(nullptr);
    _exit(code);
  });
}

}  // namespace travek::testing
