// The kernel checks a memory task makes before it collects: whether it runs in a container,
// whether the kernel offers BTF (then the separate program libbpf_memleak samples), and
// otherwise whether leakwatch can compile its eBPF program through BCC. Every check answers
// true or false; what goes wrong inside one is printed as an error line and reads as false.
//
// The files read are fixed on a real machine; EnvPaths names them so that tests can point
// the checks at fixtures.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace travek::memwatch {

struct EnvPaths {
  std::string dockerenv = "/.dockerenv";
  std::string init_cgroup = "/proc/1/cgroup";
  std::string os_release = "/etc/os-release";
  std::string config_gz = "/proc/config.gz";
  std::string boot_config_prefix = "/boot/config-";
  std::string modules_dir = "/lib/modules/";
  std::string pid_namespace = "/proc/self/ns/pid";
  std::string proc_self = "/proc/self";
  // The kernel release; none: the running kernel's (uname).
  std::optional<std::string> release;
};

// True inside a container: /.dockerenv exists, or /proc/1/cgroup mentions docker.
bool check_docker_env(const EnvPaths& paths = {});

// The running kernel's release text; none (with the error printed) when uname fails.
std::optional<std::string> kernel_release(const EnvPaths& paths);

// Inside a pid namespace below the initial one (a container that is not Docker's, say) the
// sampler takes the process ids in its own namespace, which needs kernel 5.7 or later.
inline constexpr std::pair<int, int> PID_NAMESPACE_MIN_KERNEL{5, 7};
inline constexpr std::string_view PID_NAMESPACE_KERNEL_TOO_OLD =
    "memalloc tasks inside a pid namespace need kernel 5.7 or later";
// False (the reason printed by the caller) when the task runs in a pid namespace below the
// initial one on an older kernel, or on one whose release cannot be read.
bool check_pid_namespace_support(const EnvPaths& paths = {});
// There the task and its sampler read /proc/<pid> of the pids they see: /proc must be the one
// mounted for that namespace. False when the task runs in a pid namespace below the initial
// one with another namespace's /proc.
inline constexpr std::string_view PID_NAMESPACE_WITHOUT_OWN_PROC =
    "memalloc tasks inside a pid namespace need /proc mounted for that namespace";
bool check_pid_namespace_proc(const EnvPaths& paths = {});

// The decompressed text of a gzip file; none (with the error printed) when it cannot be read.
std::optional<std::string> read_gz_text(const std::string& path);

class BccEnvCheck {
 public:
  // Below this release the JIT option has its older name.
  static constexpr int MAJOR_VERSION = 4;
  static constexpr int MINOR_VERSION = 7;
  static constexpr std::pair<int, int> SLES_INVALID_VERSION{4, 12};
  static constexpr int OPEN_OPTIONS_COUNT = 5;
  static constexpr std::string_view GET_VERSION_FAILED = "Failed to obtain the kernel version";
  static constexpr std::string_view VERSION_NOT_VALID = "The kernel version must be 4.1 or later";
  static constexpr std::string_view GET_CONF_FAILED = "Failed to obtain the kernel configuration file";
  static constexpr std::string_view NOT_SUPPORT_EBPF =
      "The compilation option that supports eBPF is not enabled during kernel compilation";
  static constexpr std::string_view SLES_NOT_SUPPORT =
      "memalloc tasks cannot run on the SLES system of the current kernel version";
  static std::string KERNEL_FILE_MISS(const std::string& release);

  explicit BccEnvCheck(EnvPaths paths = {});

  // True when leakwatch can run here; verdict() says why not.
  bool check_env_support();
  const std::string& verdict() const { return verdict_; }

  // (major, minor) of a release text, or (-1, -1) when it is older than 4.1 or not numeric
  // (the latter printed as an error).
  static std::pair<int, int> get_kernel_version(const std::string& release);

 private:
  std::optional<std::string> read_config(const std::string& release);

  EnvPaths paths_;
  std::vector<std::string> config_keys_{"CONFIG_BPF", "CONFIG_BPF_SYSCALL", "CONFIG_BPF_JIT", "CONFIG_BPF_EVENTS"};
  std::string verdict_;
};

class BpfEnvCheck {
 public:
  static constexpr std::pair<int, int> MIN_KERNEL{5, 2};
  static constexpr std::string_view BTF_CONFIG = "CONFIG_DEBUG_INFO_BTF=y";

  explicit BpfEnvCheck(EnvPaths paths = {});

  // True when libbpf_memleak can run here: the kernel is built with BTF and is 5.2 or later.
  bool check_btf_support();

 private:
  EnvPaths paths_;
};

enum class MemAllocType { UNDEFINED = 0, BCC = 1, LIBBPF = 2 };

struct CollectorProgram {
  MemAllocType type = MemAllocType::UNDEFINED;
  std::string name;  // "libbpf_memleak" or "leakwatch"
  std::string path;
};

// The directory of the running executable, its symbolic links resolved.
std::string executable_dir();

// The sampler program of one sampler object: chosen on first use and kept for the object's
// life, so that the BTF check runs once and a run never switches programs halfway.
class CollectorChoice {
 public:
  // `tool_dir`: where the programs lie (the running executable's directory on a real
  // install); `btf_support`: the BTF check (BpfEnvCheck's on a real machine).
  explicit CollectorChoice(std::string tool_dir = executable_dir(), std::function<bool()> btf_support = {});

  const CollectorProgram& get_collect_type();

 private:
  std::string tool_dir_;
  std::function<bool()> btf_support_;
  std::optional<CollectorProgram> chosen_;
};

}  // namespace travek::memwatch
