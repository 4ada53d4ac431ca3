/*
 * Gives tests temporary directories, small file helpers and a way to run a program and capture
 * what it does. Run starts the program with input prepared in memory, drains both output pipes
 * until they close or time runs out, then reaps the child and turns its status into a RunResult.
 * BuildEnvironment and RunResultOf are separate so that other ways of running a child apply the
 * same rules. The file helpers mostly throw on failure, whereas a program that cannot be started
 * is reported as a result.
 */
#include "testing/testing.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/spawn.h"

extern char** environ;  // BuildEnvironment starts from the caller's environment

namespace travek::testing {
namespace fs = std::filesystem;

bool InCi() {
  const char* ci = std::getenv("CI");
  // The value has to be exactly "true"; "1" or "TRUE" does not count.
  return ci != nullptr && std::string(ci) == "true";
}

bool IsRoot() { return geteuid() == 0; }

namespace {

fs::path DefaultTempBase() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like one that is not set.
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

TempDir::TempDir(const std::string& prefix) : TempDir(prefix, DefaultTempBase()) {}

TempDir::TempDir(const std::string& prefix, const fs::path& base) {
  std::string templ = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable,
  // zero-terminated buffer. The directory it creates is open to its owner alone.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps remove_all from throwing out of the destructor; what cannot be removed is
  // left.
  fs::remove_all(path_, ec);
}

fs::path ScratchBase() {
  std::error_code ec;
  // /dev/shm is preferred as it is held in memory; without it, or without the right to write
  // there, the usual temporary directory serves.
  return access("/dev/shm", W_OK) == 0 && fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : DefaultTempBase();
}

fs::path StagePrefix() {
  const char* stage = std::getenv("TRAVEK_STAGE");
  if (stage == nullptr || *stage == '\0') {
    throw std::runtime_error("TRAVEK_STAGE is not set; run the tests through ctest");
  }
  return stage;
}

fs::path StageRoot() { return StagePrefix() / "Travek"; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> NamesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, because the iterator then starts at its
  // end. The names are sorted since the system promises no order.
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  // lstat reports on a symbolic link itself, not on its target. The mask drops the file type:
  // 0100644 becomes 0644.
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  return st.st_mode & 07777;
}

void WriteFile(const fs::path& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << text;
  }
  // The stream is closed first, so the text has been handed over by now. Setting the mode
  // afterwards makes it exact whatever the umask, and allows a read-only one such as 0444.
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path.string());
}

std::vector<std::string> BuildEnvironment(const RunOptions& options) {
  // The map holds one value for each name and makes the result sorted by name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // The split is at the first equals sign, so "A=b=c" gives A the value "b=c". Entries without
    // one are dropped.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Options are applied in this order so that a name both unset and set keeps the set value.
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [k, v] : options.setEnv) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

RunResult RunResultOf(const ExitStatus& status) {
  RunResult result;
  // Exactly one side carries the outcome: exit code 3 gives (3, 0), death by signal 9 gives (-1,
  // 9).
  result.exitCode = status.exited ? status.code : -1;
  result.signal = status.exited ? 0 : status.signal;
  return result;
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("Run: empty argv");
  // The input is written whole beforehand, into a file of memory the child reads as its
  // standard input, so that the outputs alone need draining.
  const UniqueFd in(memfd_create("travek-run-stdin", MFD_CLOEXEC));
  // Writing leaves the offset at the end, and the child shares that offset, so without the lseek
  // it would read nothing.
  if (!in || !WriteAll(in.get(), options.stdinText.value_or("")) || lseek(in.get(), 0, SEEK_SET) != 0) {
    throw std::runtime_error("cannot hold the standard input: " + std::string(strerror(errno)));
  }
  std::optional<Pipe> out = OpenPipe();
  std::optional<Pipe> err = OpenPipe();
  if (!out || !err) throw std::runtime_error("pipe2 failed");
  const pid_t pid = Spawn({.argv = argv,
                           .searchPath = true,
                           .env = BuildEnvironment(options),
                           .in = Stream::Fd(in.get()),
                           .out = Stream::Fd(out->writeEnd.get()),
                           .err = Stream::Fd(err->writeEnd.get()),
                           .cwd = options.cwd ? std::optional<std::string>(options.cwd->string()) : std::nullopt});
  // Saved at once, because closing the pipe ends below may change errno.
  const int spawnErrno = errno;
  // While the parent holds a write end, reading never reaches the end of the stream, even after
  // the child is gone.
  out->writeEnd.reset();
  err->writeEnd.reset();
  RunResult result;
  if (pid < 0) {
    result.exitCode = 127;
    result.err = "spawn failed: " + std::string(strerror(spawnErrno));
    return result;
  }

  // Drain both outputs together so that neither pipe can fill up.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timedOut = false;
  // A stream is reset when it ends, so the loop is done once both are closed.
  while (out->readEnd || err->readEnd) {
    std::vector<pollfd> fds;
    if (out->readEnd) fds.push_back({out->readEnd.get(), POLLIN, 0});
    if (err->readEnd) fds.push_back({err->readEnd.get(), POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole run and is not renewed by output. What was read before the
    // kill is kept in the result.
    if (left.count() <= 0) {
      timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (const auto& p : fds) {
      // A hang-up counts as well as data: the read then returns 0 and closes the stream below.
      if (p.revents == 0) continue;
      UniqueFd& stream = p.fd == out->readEnd.get() ? out->readEnd : err->readEnd;
      char buf[65536];
      ssize_t r = read(p.fd, buf, sizeof buf);
      if (r > 0) {
        (&stream == &out->readEnd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        stream.reset();
      }
    }
  }
  const std::optional<ExitStatus> status = WaitExit(pid);
  // Without a status the child is treated as not having exited, which gives an exit code of -1.
  RunResult ended = RunResultOf(status.value_or(ExitStatus{.exited = false}));
  ended.timedOut = timedOut;
  ended.out = std::move(result.out);
  ended.err = std::move(result.err);
  return ended;
}

}  // namespace travek::testing
