// Runs a program or a function on a "fake machine": a private mount namespace (root only)
// that shows chosen fixture files at the fixed paths the system reads and this machine
// lacks or has wrongly:
// - a tmpfs over /sys/devices/system/cpu/cpu0 holding regs/identification/midr_el1 with the
//   given text, or without that file;
// - a tmpfs over each of the chosen directories (such as /proc/sys/kernel or
//   /sys/devices/system/cpu/cpu3) holding only the given files;
// - when /.dockerenv must be absent (or present) unlike on the real machine, an overlay of /
//   without (with) it, entered with chroot; the other mounts (/proc, /sys, /dev, ...) are
//   bound into it, and so are the `writable` directories, so that what is written there
//   reaches the real tree (other writes to the root file system stay in the overlay);
// - fixture files or directories bound over chosen fixed paths.
// Nothing of this is visible outside the namespace, which ends with the child.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/testing.h"

namespace travek::testing {

struct FakeMachine {
  // Text of .../cpu0/regs/identification/midr_el1, written as given (the kernel ends it with
  // a line feed); nullopt: the file is missing.
  std::optional<std::string> midrEl1;
  // Directory -> its files (name -> text): the directory shows exactly these files; a file
  // left out is missing. The directory must exist on the real machine.
  std::map<std::string, std::map<std::string, std::string>> replacedDirs;
  // Whether /.dockerenv exists inside; nullopt: as on the real machine (no overlay).
  std::optional<bool> dockerEnv;
  // Directories whose writes must reach the real tree when the overlay is entered; the
  // working directory of RunOptions::cwd is added on its own.
  std::vector<std::filesystem::path> writable;
  // Fixtures shown at fixed paths: each (source, target) pair bind-mounts the source file or
  // directory over the target, which must exist.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds;
};

// Runs argv (looked up on PATH when it has no slash) like Run(), inside the fake machine.
// Standard input, output and error, the environment, the working directory and the timeout
// follow RunOptions. Throws std::runtime_error when the machine cannot be set up (for
// example without root); a program that cannot be started gives exit code 127.
RunResult RunInFakeMachine(const FakeMachine& machine, const std::vector<std::string>& argv,
                           const RunOptions& options = {});

// Runs body in a forked child inside the fake machine; its return value is the exit code,
// and what it prints on standard output and error is captured. The body runs after fork,
// so the calling process must be single-threaded (as a test is). RunOptions::setEnv and
// unsetEnv apply to the child's environment before the body starts.
RunResult RunInFakeMachine(const FakeMachine& machine, const std::function<int()>& body,
                           const RunOptions& options = {});

// For a body run inside the fake machine: a small file system of its own at `dir` (an
// existing directory), a tmpfs of `bytes` rounded up to whole pages, and the same tmpfs
// grown or shrunk later. False with errno set when the mount fails.
bool MountTmpfs(const std::filesystem::path& dir, std::uint64_t bytes);
bool ResizeTmpfs(const std::filesystem::path& dir, std::uint64_t bytes);
// Writes `file` until its file system has no room left (ENOSPC); false when a write fails
// for another reason.
bool FillFileSystem(const std::filesystem::path& file);

}  // namespace travek::testing
