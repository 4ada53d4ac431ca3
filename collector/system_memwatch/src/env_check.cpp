/*
 * Works out what this machine can run, from the kernel release, the kernel's build options, the
 * distribution and the PID namespace, read through the paths of an EnvPaths. BccEnvCheck takes its
 * conditions in a fixed order and leaves the reason for the first one that fails in verdict_,
 * while the BTF check answers only true or false. CollectorChoice puts the BTF question when a
 * program is first wanted and keeps the result, so one object does not switch samplers midway.
 * Where the release or the kernel configuration cannot be read, the check that needs it fails.
 */
#include "memwatch/env_check.h"

#include <sys/utsname.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>

#include "collector_common/install_paths.h"
#include "collector_common/output.h"
#include "common/posix.h"
#include "task_io.h"

namespace travek::memwatch {
namespace fs = std::filesystem;
using cli::Output;

namespace {

std::string trim(std::string_view text) {
  // Taking the character as unsigned matters: std::isspace is undefined for the negative values
  // that a signed char gives for bytes above 127.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A whole decimal integer, optionally signed and surrounded by blanks; none otherwise.
std::optional<int> parse_int(std::string_view text) {
  std::string t = trim(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // Empty text, blanks alone and a lone sign all end here, with no digit left to read.
  if (i == t.size()) return std::nullopt;
  long long value = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    value = value * 10 + (t[i] - '0');
    // Checked after each digit, so value stays far below the limit of long long however long the
    // text is. The bound applies before the sign: "-2147483648" gives none, although an int could
    // hold it.
    if (value > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(negative ? -value : value);
}

// Returns at least one part, an empty one for empty text, so callers may use parts[0] unchecked.
// The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// (major, minor) of a release: its first two dot-separated parts (a missing minor is 0);
// none, with the error printed, when they are no numbers.
std::optional<std::pair<int, int>> release_version(const std::string& release) {
  // "5.10.0-60" gives (5, 10) and "6" gives (6, 0), but "6.1-rc3" gives none, because its second
  // part "1-rc3" is not a whole number.
  const std::vector<std::string_view> parts = split(release, '.');
  std::optional<int> major = parse_int(parts[0]);
  std::optional<int> minor = parts.size() > 1 ? parse_int(parts[1]) : 0;
  if (!major || !minor) {
    Output::error("Failed to parse the kernel version from the release " + release);
    return std::nullopt;
  }
  return std::pair{*major, *minor};
}

// The prefix has to stand at the very start of a line, so an option that the configuration lists
// as "# NAME is not set" does not match a prefix that begins with NAME.
bool has_line_starting(std::string_view text, std::string_view prefix) {
  for (std::string_view line : split(text, '\n')) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

// The marker file settles it alone. Without it, the cgroup text of the init process must mention
// docker, and a text that cannot be read counts as no.
bool check_docker_env(const EnvPaths& paths) {
  if (task_io::exists(paths.dockerenv)) return true;
  if (!task_io::exists(paths.init_cgroup)) return false;
  std::optional<std::string> cgroup = task_io::read_text(paths.init_cgroup);
  return cgroup && cgroup->find("docker") != std::string::npos;
}

std::optional<std::string> kernel_release(const EnvPaths& paths) {
  // A release set in the paths wins over the running kernel's, so the checks can be made for a
  // kernel other than this one.
  if (paths.release) return paths.release;
  struct utsname name {};
  if (uname(&name) != 0) {
    Output::error(std::string("uname failed: ") + std::strerror(errno));
    return std::nullopt;
  }
  return std::string(name.release);
}

std::optional<std::string> read_gz_text(const std::string& path) {
  // "e": close-on-exec, so a sampler started meanwhile by another thread never inherits it.
  gzFile file = gzopen(path.c_str(), "rbe");
  if (file == nullptr) {
    Output::error("Failed to open " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const int n = gzread(file, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // End of input, or an error: a cut-off stream also ends in 0 and leaves its error.
    int code = Z_OK;
    // The message belongs to the open file, so it has to be printed before gzclose releases it.
    const char* message = gzerror(file, &code);
    if (n == 0 && code == Z_OK) break;
    Output::error("Failed to read " + path + ": " + (message != nullptr ? message : "unknown error"));
    gzclose(file);
    return std::nullopt;
  }
  gzclose(file);
  return text;
}

std::string BccEnvCheck::KERNEL_FILE_MISS(const std::string& release) {
  return "The kernel header file is missing. The standard path is /lib/modules/" + release + "/build/include";
}

BccEnvCheck::BccEnvCheck(EnvPaths paths) : paths_(std::move(paths)) {}

// Stricter than release_version: a missing minor is an error here, and a version below 4.1 also
// comes back as (-1, -1), though without a printed error. "4.18.0" gives (4, 18); "4.0.9" and "5"
// give (-1, -1).
std::pair<int, int> BccEnvCheck::get_kernel_version(const std::string& release) {
  const std::vector<std::string_view> parts = split(release, '.');
  std::optional<int> major = parse_int(parts[0]);
  std::optional<int> minor = parts.size() > 1 ? parse_int(parts[1]) : std::nullopt;
  if (!major || !minor) {
    Output::error("Failed to parse the kernel version from the release " + release);
    return {-1, -1};
  }
  if (*major > 4 || (*major == 4 && *minor >= 1)) return {*major, *minor};
  return {-1, -1};
}

// The compressed configuration comes first and the boot file second. A file that is refused as a
// link, cannot be read or is empty does not end the search; none is returned only when both give
// nothing.
std::optional<std::string> BccEnvCheck::read_config(const std::string& release) {
  if (task_io::exists(paths_.config_gz)) {
    if (std::string link = cli::check_path_soft_link(paths_.config_gz); !link.empty()) {
      Output::error(link);
    } else if (std::optional<std::string> text = read_gz_text(paths_.config_gz); text && !text->empty()) {
      return text;
    }
  }
  const std::string boot = paths_.boot_config_prefix + release;
  if (task_io::exists(boot)) {
    if (std::string link = cli::check_path_soft_link(boot); !link.empty()) {
      Output::error(link);
    } else if (std::optional<std::string> text = task_io::read_text(boot); !text) {
      Output::error("Failed to read " + boot + ": " + std::strerror(errno));
    } else if (!text->empty()) {
      return text;
    }
  }
  return std::nullopt;
}

bool BccEnvCheck::check_env_support() {
  std::optional<std::string> release = kernel_release(paths_);
  if (!release) {
    verdict_ = GET_VERSION_FAILED;
    return false;
  }
  Output::debug("release is " + *release);
  const auto [major, minor] = get_kernel_version(*release);
  Output::debug("major_version is " + std::to_string(major) + ", minor_version is " + std::to_string(minor));

  if (task_io::exists(paths_.os_release)) {
    std::optional<std::string> os = task_io::read_text(paths_.os_release);
    const bool sles = os && (os->find("SLES") != std::string::npos ||
                             os->find("SUSE Linux Enterprise Server") != std::string::npos);
    // Pairs compare by major and then minor, so the (-1, -1) of an unusable release ranks below
    // every real version. This test therefore comes before the general version test, to let such a
    // SLES host get the SLES verdict.
    if (sles && std::pair{major, minor} <= SLES_INVALID_VERSION) {
      verdict_ = SLES_NOT_SUPPORT;
      return false;
    }
  }
  if (major == -1 || minor == -1) {
    verdict_ = VERSION_NOT_VALID;
    return false;
  }

  std::optional<std::string> config = read_config(*release);
  if (!config) {
    verdict_ = GET_CONF_FAILED;
    return false;
  }
  // The key list is the object's state; the JIT key joins a copy, so a second check
  // counts the same five keys.
  std::vector<std::string> keys = config_keys_;
  // Just one of the two JIT options is looked for, picked by the kernel version, so that the
  // expected total is the same for either.
  keys.emplace_back(major == MAJOR_VERSION && minor < MINOR_VERSION ? "CONFIG_HAVE_BPF_JIT" : "CONFIG_HAVE_EBPF_JIT");
  int enabled = 0;
  for (std::string_view line : split(*config, '\n')) {
    // This skips "# NAME is not set" lines and blank ones, and it guarantees that fields[1] exists
    // below.
    if (line.find('=') == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = split(line, '=');
    const std::string key = trim(fields[0]);
    std::string value = trim(fields[1]);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    if (value == "y" && std::find(keys.begin(), keys.end(), key) != keys.end()) {
      Output::debug(key + " is y");
      ++enabled;
    }
  }
  // Each matching line adds one and the total must be exact, so a change to config_keys_ needs a
  // matching change to OPEN_OPTIONS_COUNT. An option built as a module ("m") does not count.
  if (enabled != OPEN_OPTIONS_COUNT) {
    verdict_ = NOT_SUPPORT_EBPF;
    return false;
  }
  // Tested last, so the verdict about missing headers means that the version and the options have
  // already passed.
  if (task_io::exists(paths_.modules_dir + *release + "/build/include")) {
    verdict_ = "Success";
    return true;
  }
  verdict_ = KERNEL_FILE_MISS(*release);
  return false;
}

BpfEnvCheck::BpfEnvCheck(EnvPaths paths) : paths_(std::move(paths)) {}

bool BpfEnvCheck::check_btf_support() {
  std::optional<std::string> release = kernel_release(paths_);
  if (!release) return false;
  bool found = false;
  if (task_io::exists(paths_.config_gz)) {
    // A compressed configuration that exists but cannot be read ends the check with no. The boot
    // file is consulted only when this one is absent or lacks the option.
    std::optional<std::string> text = read_gz_text(paths_.config_gz);
    if (!text) return false;
    found = has_line_starting(*text, BTF_CONFIG);
  }
  const std::string boot = paths_.boot_config_prefix + *release;
  if (!found && task_io::exists(boot)) {
    std::optional<std::string> text = task_io::read_text(boot);
    if (!text) {
      Output::error("Failed to read " + boot + ": " + std::strerror(errno));
      return false;
    }
    found = has_line_starting(*text, BTF_CONFIG);
  }
  if (!found) return false;
  const std::optional<std::pair<int, int>> version = release_version(*release);
  // Compared by major first: (5, 4) is above (4, 18), although its minor is smaller.
  return version && *version >= MIN_KERNEL;
}

// Outside a nested PID namespace the kernel version does not matter and is not even read. Inside
// one, a release that cannot be read or parsed counts as unsupported.
bool check_pid_namespace_support(const EnvPaths& paths) {
  if (!NestedPidNamespace(paths.pid_namespace)) return true;
  const std::optional<std::string> release = kernel_release(paths);
  if (!release) return false;
  const std::optional<std::pair<int, int>> version = release_version(*release);
  return version && *version >= PID_NAMESPACE_MIN_KERNEL;
}

bool check_pid_namespace_proc(const EnvPaths& paths) {
  return !NestedPidNamespace(paths.pid_namespace) || ProcOfOwnPidNamespace(paths.proc_self);
}

std::string executable_dir() {
  std::error_code ec;
  // The error_code form does not throw on a failed lookup; the result is then ".", which means
  // whatever directory is current when the path is used.
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

CollectorChoice::CollectorChoice(std::string tool_dir, std::function<bool()> btf_support)
    : tool_dir_(std::move(tool_dir)), btf_support_(std::move(btf_support)) {
  // Only the default is set up here. The check itself, which reads files and may print errors,
  // waits for the first get_collect_type.
  if (!btf_support_) btf_support_ = [] { return BpfEnvCheck().check_btf_support(); };
}

// Later calls return the stored program without asking again, so the reference stays good as long
// as this object does.
const CollectorProgram& CollectorChoice::get_collect_type() {
  if (!chosen_) {
    CollectorProgram program;
    program.type = btf_support_() ? MemAllocType::LIBBPF : MemAllocType::BCC;
    program.name = program.type == MemAllocType::LIBBPF ? "libbpf_memleak" : "leakwatch";
    const std::string joined = cli::path_join(tool_dir_, program.name);
    std::error_code ec;
    // A program that is missing keeps its joined path; starting it then fails as a run.
    const fs::path real = fs::canonical(joined, ec);
    program.path = ec ? joined : real.string();
    chosen_ = std::move(program);
  }
  return *chosen_;
}

}  // namespace travek::memwatch
