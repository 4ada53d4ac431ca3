// The perf.data recordings of the sibling performance tool: build ids through the suite's
// perf_vodaveru.sh, the ELF and debug files of the ".debug" cache, and its archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <sstream>

#include "common/path_safety.h"
#include "common/spawn.h"
#include "support/public_function.h"
#include "support/shell_cmd.h"
#include "support/tools.h"
#include "travek_security/safe_archive.h"

namespace travek::support::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Maps the modules found in a directory of perf recordings to their ELF, debug and kallsyms files,
// and runs the external programs that fill, pack and unpack that cache. Module and build id pairs
// from the perf script go into one dictionary, which get_elf_debug_dict turns into cache paths; a
// path that names no regular file becomes an empty string. Kcore mode selects another cache layout
// and is remembered on disk: perf_buildid_cache writes kcore-info, and the module lookups test for
// that file or read it, so for kcore recordings it has to run first.
constexpr const char* kZeroBuildIdLine = "0000000000000000000000000000000000000000 ";
// Its mere presence in the data directory puts get_module_elf_dic in kcore mode; its text is what
// get_module_elf_dic_new searches for the kernel's build id.
constexpr const char* kKcoreInfo = "kcore-info";
constexpr const char* kPerfDataTar = "perf.data.tar";
constexpr long long kUnpackMaxSize = 2048;  // megabytes

Logger& log() { return *public_function_log(); }

// Plain concatenation, unlike the / operator of fs::path: a name with a leading slash does not
// replace the directory, and an empty directory gives the bare name.
std::string join_path(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool ends_with(std::string_view text, std::string_view end) { return text.ends_with(end); }
// Suffix test only: "x.ko" and "x.ko.xz" count, "x.ko.gz" does not.
bool is_ko(std::string_view module) { return ends_with(module, "ko") || ends_with(module, "ko.xz"); }

// Uses lstat, so a dangling link counts as existing.
bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The path when it names a regular file (cache entries are often links), else "".
std::string regular_or_empty(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : "";
}

// The output of one run of the perf script, the lines of the all-zero build id removed.
std::string run_perf_script(const PerfTools& tools, std::vector<std::string> args) {
  // The script goes in front, so callers pass just the subcommand and its options. A run that
  // cannot start or times out gives "", which callers see as a recording without build ids.
  args.insert(args.begin(), tools.perf_script);
  const PipelineRun run = run_pipeline({args}, std::nullopt, std::chrono::seconds(path_util::COMMUNICATE_TIMEOUT));
  if (!run.start_error.empty() || run.timed_out) {
    log().error("execute failed,err info:%s", run.timed_out ? TIMEOUT_ERROR_INFO : run.start_error);
    return "";
  }
  std::istringstream lines(run.out);
  std::string filtered;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kZeroBuildIdLine)) filtered += line + "\n";
  }
  return filtered;
}

std::string trim(const std::string& text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  // The first search found a character, so the last one exists too: for " a b\n" start is 1, the
  // last is 3, and 3 characters are kept.
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

}  // namespace

PerfTools PerfTools::from(const path_util::InstallLayout& layout) {
  return {layout.below_root(kPerfScript), layout.below_root(kPerfArchiveProgram)};
}

// The number after the last dot, or the whole name when it has no dot. The limit of 18 digits
// keeps the value inside long long, so stoll cannot throw: "perf.data.12" gives 12,
// "perf.data.old" gives nothing.
std::optional<long long> sort_perf_time(const std::string& name) {
  const std::string last = name.substr(name.rfind('.') + 1);
  if (last.empty() || last.size() > 18 || last.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(last);
}

std::vector<std::string> list_perf_data(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // What remains are names with a further suffix, such as "perf.data.3"; the bare "perf.data"
    // ends with ".data" and is skipped as well.
    if (!name.starts_with("perf.data") || name.starts_with("perf.data.txt") || ends_with(name, ".txt") ||
        ends_with(name, ".tar") || ends_with(name, ".data")) {
      continue;
    }
    names.push_back(name);
  }
  // Names without a number sort first, in name order.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Compares by number, so "perf.data.9" comes before "perf.data.10", which text order would
    // reverse. The name breaks ties between equal numbers.
    return std::pair(sort_perf_time(a).value_or(-1), a) < std::pair(sort_perf_time(b).value_or(-1), b);
  });
  return names;
}

// Asks the perf script for the build ids of each recording, adds the kernel's id if none of them
// had it, then resolves everything to files. An invalid directory gives an empty object.
ElfDebugDict get_module_elf_dic(const std::string& perf_data_dir, const std::vector<std::string>& modules,
                                const PerfTools& tools) {
  std::error_code ec;
  if (!fs::is_directory(perf_data_dir, ec)) {
    log().error("perf_data_dir %s is invalid", perf_data_dir);
    return ordered_json::object();
  }
  const bool kcore_mode = exists_no_follow(join_path(perf_data_dir, kKcoreInfo));
  const std::vector<std::string> perf_files = list_perf_data(perf_data_dir);
  BuildIdDict dict;
  for (const std::string& file : perf_files) {
    std::vector<std::string> args = {"buildid-list", "-i", join_path(perf_data_dir, file)};
    // Outside kcore mode the list is limited to modules that samples actually hit.
    if (!kcore_mode) args.push_back("--with-hits");
    std::istringstream lines(run_perf_script(tools, args));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t blank = line.find_first_of(" \t");
      if (blank == std::string::npos) continue;
      const std::string id = line.substr(0, blank);
      // Cut at the first blank only, so a module path that contains blanks stays whole.
      const std::string module = trim(line.substr(blank));
      if (id.size() != 40 || module == "/proc/kcore") continue;
      // emplace keeps an id that is already there: when two recordings name the same module, the
      // one earlier in the sorted list wins.
      dict.emplace(module, id);
    }
  }
  supplement_buildid_dict(dict, perf_data_dir, perf_files, tools);
  return get_elf_debug_dict(dict, perf_data_dir, kcore_mode, modules);
}

void supplement_buildid_dict(BuildIdDict& dict, const std::string& perf_data_dir,
                             const std::vector<std::string>& perf_files, const PerfTools& tools) {
  // A kernel known under either name needs no second query; the loop below covers a vmlinux path.
  if (dict.contains(KALLSYMS)) return;
  for (const auto& [module, id] : dict) {
    if (ends_with(module, "vmlinux")) return;
  }
  for (const std::string& file : perf_files) {
    const std::string id = trim(run_perf_script(tools, {"buildid-list", "-k", "-i", join_path(perf_data_dir, file)}));
    // A failed run yields an empty text, which fails this test, so the next recording is tried.
    // The first id of full length is taken for the whole directory.
    if (id.size() == 40) {
      dict[KALLSYMS] = id;
      log().info("get kernel buildid success: %s", id);
      return;
    }
  }
  log().error("get kernel buildid failed");
}

// Needs no recording: the kernel's id is the first run of at least 40 hex digits in kcore-info.
// Ordinary words hold short runs, such as the 5 of "added", and are passed over. A missing file
// reads as empty text and ends in the error below.
ElfDebugDict get_module_elf_dic_new(const std::string& perf_data_dir) {
  std::ifstream in(join_path(perf_data_dir, kKcoreInfo), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string id;
  for (std::size_t start = 0; start < text.size() && id.empty();) {
    std::size_t end = start;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end - start >= 40) id = text.substr(start, 40);
    // Steps over the character that ended the run; with no hex digit at start, end equals start
    // and the scan still advances by one.
    start = end + 1;
  }
  if (id.empty()) {
    log().error("get kernel buildid failed");
    return ordered_json::object();
  }
  return get_elf_debug_dict({{KALLSYMS, id}}, perf_data_dir, true);
}

ElfDebugDict get_elf_debug_dict(const BuildIdDict& dict, const std::string& dir, bool kcore_mode,
                                const std::vector<std::string>& modules) {
  ElfDebugDict result = ordered_json::object();
  if (kcore_mode) {
    for (const std::string& module : modules) {
      // A requested kernel module without an id of its own is given the kernel's files; one that
      // has an id is left to the loop below.
      if (is_ko(module) && !dict.contains(module)) result[module] = get_ko_elf_from_kcore(dict, dir);
    }
  }
  for (const auto& [module, id] : dict) {
    auto [name, paths] = get_elf_and_debug(module, id, dir, kcore_mode);
    // The key is the returned name, not the module: in kcore mode a vmlinux path comes back as
    // KALLSYMS, so it shares that key with a KALLSYMS entry and the later of the two stays.
    result[name] = std::move(paths);
  }
  return result;
}

std::pair<std::string, ordered_json> get_elf_and_debug(const std::string& module, const std::string& build_id,
                                                       const std::string& dir, bool kcore_mode) {
  const std::string cache = join_path(dir, DEBUG);
  if (kcore_mode) {
    // The module is appended without a separator, so it must begin with a slash to land below the
    // cache directory.
    const std::string elf = regular_or_empty(cache + module + "/" + build_id + "/" + ELF);
    if (ends_with(module, "vmlinux")) return {KALLSYMS, {{"elf", elf}}};
    if (is_ko(module)) return {module, {{"elf", elf}}};
    if (module == KALLSYMS) {
      // A cached vmlinux is preferred; the kallsyms entry is the fallback, and its two paths may
      // be empty.
      const std::string vmlinux = vmlinux_exist(dir, build_id);
      if (!vmlinux.empty()) return {KALLSYMS, {{"elf", vmlinux}}};
      const std::string kernel = join_path(join_path(cache, KALLSYMS), build_id);
      const std::string kallsyms = regular_or_empty(join_path(kernel, "kallsyms"));
      if (kallsyms.empty()) log().error("kallsyms of kernel %s does not exist", build_id);
      return {KALLSYMS, {{"elf", regular_or_empty(join_path(kernel, ELF))}, {"kallsyms", kallsyms}}};
    }
  } else if (module == KALLSYMS) {
    return {KALLSYMS, ordered_json::object()};
  }
  // The entry is split after two characters, so id "ab12" is looked up as "ab/12"; a shorter id
  // would leave no second part.
  if (build_id.size() < 3) return {module, {{"elf", ""}, {"debug", ""}}};
  const std::string entry = join_path(join_path(join_path(cache, BUILD_ID), build_id.substr(0, 2)), build_id.substr(2));
  return {module, {{"elf", regular_or_empty(join_path(entry, ELF))}, {"debug", regular_or_empty(join_path(entry, "debug"))}}};
}

// Walks the whole cache for an entry named exactly like the id with "vmlinux" somewhere in its
// path. An error, including a missing cache directory, ends the walk without an exception and
// gives "".
std::string vmlinux_exist(const std::string& dir, const std::string& kernel_id) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(join_path(dir, DEBUG), fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != kernel_id || it->path().string().find("vmlinux") == std::string::npos) continue;
    const std::string elf = regular_or_empty(join_path(it->path().string(), ELF));
    if (!elf.empty()) return elf;
  }
  return "";
}

ordered_json get_ko_elf_from_kcore(const BuildIdDict& dict, const std::string& dir) {
  std::string id;
  if (const auto kernel = dict.find(KALLSYMS); kernel != dict.end()) {
    id = kernel->second;
  } else {
    for (const auto& [module, module_id] : dict) {
      if (ends_with(module, "vmlinux")) {
        id = module_id;
        break;
      }
    }
  }
  // Both keys are present even without a kernel id, so the result has the same shape in either
  // case.
  if (id.empty()) return {{"elf", ""}, {"kallsyms", ""}};
  const std::string kernel = join_path(join_path(join_path(dir, DEBUG), KALLSYMS), id);
  return {{"elf", regular_or_empty(join_path(kernel, ELF))}, {"kallsyms", regular_or_empty(join_path(kernel, "kallsyms"))}};
}

ordered_json perf_buildid_cache(const std::string& data_dir, bool kcore_mode, const PerfTools& tools) {
  ordered_json result = process_return_info();
  if (!kcore_mode) {
    result["info"] = "Non-kcore mode:no need to add the specified kcore file to the cache.";
    return result;
  }
  struct stat st {};
  const UniqueFd kcore(open(tools.kcore.c_str(), O_RDONLY | O_CLOEXEC));
  // Opened only to test that it is readable and not empty; the perf script gets the path and opens
  // it itself.
  if (!kcore || fstat(kcore.get(), &st) != 0 || st.st_size == 0) {
    result["status"] = 1;
    result["info"] = "Quenby.Common.GetPerfBuildIDCacheKCOREFileError";
    return result;
  }
  const UniqueFd info = CreateOwnerOnlyFile(join_path(data_dir, kKcoreInfo), O_WRONLY | O_TRUNC);
  // Output and errors both go into kcore-info, so the id is found whichever stream carries it.
  const pid_t pid = info ? Spawn({.argv = {tools.perf_script, "buildid-cache", "-vfk", tools.kcore},
                                  .in = Stream::Null(), .out = Stream::Fd(info.get()), .err = Stream::Fd(info.get())})
                         : -1;
  std::optional<ExitStatus> status;
  if (pid > 0) {
    status = WaitExitFor(pid, std::chrono::seconds(path_util::COMMUNICATE_TIMEOUT));
    // No status means the time ran out. The second wait reaps the killed child, which would
    // otherwise stay a zombie; status remains empty, so the run is reported as failed below.
    if (!status) {
      kill(pid, SIGKILL);
      WaitExit(pid);
    }
  }
  if (!status || !status->Succeeded()) {
    log().error("perf buildid-cache of %s failed", tools.kcore);
    result["status"] = 1;
    result["info"] = "Quenby.Common.GetPerfBuildIDCacheError";
  }
  return result;
}

int package_elf(const std::string& dir, bool kcore_mode, const PerfTools& tools) {
  std::vector<std::string> argv = {tools.perf_archive, dir};
  if (kcore_mode) argv.push_back("kcore");
  const PipelineRun run = run_pipeline({argv}, std::nullopt, std::chrono::seconds(path_util::COMMUNICATE_TIMEOUT));
  struct stat st {};
  // Success is judged by the archive itself, which must be a regular file and not a link; the
  // program's exit status is not consulted.
  if (!run.start_error.empty() || run.timed_out || lstat(join_path(dir, kPerfDataTar).c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    log().error("package_elf failed");
    return 1;
  }
  return 0;
}

ordered_json perf_archive(const std::string& task_dir, bool kcore_mode, const PerfTools& tools) {
  ordered_json result = process_return_info();
  const std::string data_dir = join_path(task_dir, "data");
  const std::string debug_dir = join_path(data_dir, DEBUG);
  // The order matters: the archive is built in the data directory first, and renamed only once its
  // target directory exists. The first failure skips the rest.
  if (package_elf(data_dir, kcore_mode, tools) != 0 || !CreateOwnerOnlyDir(debug_dir) ||
      rename(join_path(data_dir, kPerfDataTar).c_str(), join_path(debug_dir, kPerfDataTar).c_str()) != 0) {
    log().error("perf archive of %s failed: %s", data_dir, std::strerror(errno));
    result["status"] = 1;
    result["info"] = "Quenby.Common.PerfArchiveError";
  }
  // Runs after a failure too, so the lists of a broken attempt do not stay behind.
  remove_perf_archive_file(data_dir);
  return result;
}

void remove_perf_archive_file(const std::string& dir) {
  const std::string manifest = join_path(dir, "perf-archive-manifest");
  const std::string buildids = join_path(dir, "perf-archive-buildids");
  // Removes the two lists as a pair; one found alone is left in place.
  if (exists_no_follow(manifest) && exists_no_follow(buildids)) {
    unlink(manifest.c_str());
    unlink(buildids.c_str());
  }
}

// Expects the archive directly in dir and unpacks it there. The check comes before any process is
// started, and a refusal leaves the directory as it was found by the unpacking step.
bool uncompress_perf_archive(const std::string& dir) {
  const std::string archive = join_path(dir, kPerfDataTar);
  const auto [safe, message] = security::SafeArchiveChecker().pre_check(archive, dir);
  if (!safe) {
    log().error("uncompress %s refused: %s", archive, message);
    return false;
  }
  // libarchive's tar keeps its secure extraction by default (no "..", no absolute names,
  // nothing written through a link); the files become the caller's.
  std::optional<Pipe> out = OpenPipe();
  std::optional<Pipe> err = OpenPipe();
  const pid_t pid = out && err ? Spawn({.argv = {"bsdtar", "-x", "--no-same-owner", "-f", archive, "-C", dir},
                                        .searchPath = true, .in = Stream::Null(),
                                        .out = Stream::Fd(out->writeEnd.get()), .err = Stream::Fd(err->writeEnd.get()),
                                        .newProcessGroup = true})
                               : -1;
  if (pid < 0) {
    log().error("execute failed,err info:%s", std::strerror(errno));
    return false;
  }
  Process tar(pid, std::move(out->readEnd), std::move(err->readEnd));
  // Closes the parent's copies of the write ends; while they were open, reading the pipes would
  // never reach end of file, even after tar exits.
  out.reset();
  err.reset();
  const auto [ok, error] =
      monitor_size_process(tar, {.path = dir, .pid = pid, .max_size = kUnpackMaxSize, .sudo_flag = false});
  // Done whatever the outcome, so files from an unpacking that stopped halfway get their modes as
  // well.
  files_chmod(dir);
  if (!ok) log().error("uncompress %s failed: %s", archive, error);
  return ok;
}

}  // namespace travek::support::tools
