/*
 * Makes named loggers that hand their records to a shared library opened at run time, and keeps
 * JSON files under the log directory that record where each logger's configuration lies. A logger
 * comes about in a fixed order: its configuration file is written, the library gives a handler id
 * for it, the path goes into the registry file, and the directory goes into the plugin path file.
 * One process mutex guards the state in memory, and lock files guard the JSON files between
 * programs; where both are held, the mutex is taken first. Level changes re-read the registry and
 * then reach each configuration file listed for a name.
 */
#include "support/run_logger.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/path_safety.h"
#include "common/posix.h"
#include "fork_safe.h"
#include "posix_util.h"

namespace travek::support::run_log {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

struct RunLogTag {};
std::mutex& registry_mutex() { return detail::fork_safe_mutex<RunLogTag>(); }

// The level texts that rest_all_cfg_log_level accepts. The match is exact, so "info" is refused
// while "INFO" passes.
constexpr std::string_view kLevelNames[] = {"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"};

// Cuts an entry at each bar and keeps empty elements: "a||b" gives "a", "" and "b". An empty entry
// gives one empty element, so the result is never an empty vector.
std::vector<std::string> split_entry(const std::string& entry) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t bar = entry.find('|', start);
    parts.push_back(entry.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return parts;
    start = bar + 1;
  }
}

// Compares whole elements, not substrings: with the entry "/a/x1|/b/x", the value "/a/x" is not
// held. A plain find() would report it as present and the path would never be added.
bool holds_element(const std::string& entry, const std::string& value) {
  for (const std::string& part : split_entry(entry)) {
    if (part == value) return true;
  }
  return false;
}

// The entry with the value added as one more "|"-separated element; an empty entry takes
// the value alone.
std::string with_element(const std::string& entry, const std::string& value) {
  if (entry.empty()) return value;
  if (holds_element(entry, value)) return entry;
  return entry + "|" + value;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Every failure of
// the call reads as "does not exist".
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Both sections are present from the start, so the lookups by key find an object before any file
// has been read.
ordered_json empty_registry() {
  return {{kConfigPathKey, ordered_json::object()}, {kLogPathKey, ordered_json::object()}};
}

// Accepts a value only when both sections are objects whose entries are all strings. logger_create
// relies on this when it calls get<std::string>() on an entry without testing its type.
bool valid_registry(const ordered_json& value) {
  if (!value.is_object()) return false;
  for (const char* key : {kConfigPathKey, kLogPathKey}) {
    if (!value.contains(key) || !value[key].is_object()) return false;
    for (const auto& [name, entry] : value[key].items()) {
      if (!entry.is_string()) return false;
    }
  }
  return true;
}

// Turns a failed write into an exception, so that callers handle it in the same catch block as
// lock and parse errors.
void write_json(const std::string& path, const ordered_json& value) {
  if (!detail::write_file_whole(path, value.dump(4))) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  }
}

}  // namespace

std::string_view scrivo_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::CRITICAL: return "CRITICAL";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::INFO: return "INFO";
    case LogLevel::DEBUG: return "DEBUG";
  }
  // Reached only by a value outside the enumerators. The empty text tells RunLogger::emit to drop
  // the record.
  return "";
}

// ---------------------------------------------------------------------------------------
// The library.

std::shared_ptr<const ScrivoLibrary> ScrivoLibrary::load(const std::string& path) {
  if (path.empty()) return nullptr;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;
  struct stat st {};
  // The checks look at the open descriptor, not at the path, so they describe the very file that
  // is loaded below. Directories and devices are refused.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // The owner must be root or the effective user of this process, since loading the file runs its
  // code with this process's rights.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return nullptr;
  // Nobody but the owner may be able to write it: mode 0755 passes, 0775 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return nullptr;
  // Loading through the checked descriptor loads exactly the file that was checked, even if
  // the path is replaced meanwhile. The library stays loaded for the rest of the process:
  // threads that logged through it may still end after the last logger is gone.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd.get());
  // RTLD_NOW resolves the functions at load, so an unresolved one makes the load fail here instead
  // of at a later call. RTLD_LOCAL keeps the library's symbols from resolving references in
  // libraries loaded later. RTLD_NODELETE keeps the code mapped even after dlclose.
  void* handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return nullptr;
  // The loader knows the library by that descriptor's name: the descriptor stays open with
  // it, so that no later load through the same number is taken for this library.
  (void)fd.release();
  std::shared_ptr<ScrivoLibrary> library(new ScrivoLibrary());
  library->handle_ = handle;
  library->create_ = reinterpret_cast<CreateHandlerFn>(::dlsym(handle, "LogCreateHandler"));
  library->output_ = reinterpret_cast<OutputFn>(::dlsym(handle, "LogOutputWithoutFormat"));
  library->set_level_ = reinterpret_cast<SetCfgLevelFn>(::dlsym(handle, "LogSetCfgLevel"));
  library->set_path_ = reinterpret_cast<SetCfgPathFn>(::dlsym(handle, "LogSetCfgPath"));
  // Creating a handler and writing a record are required. The two setters may be missing, and
  // their wrappers then do nothing. Returning null here destroys the half-filled object, whose
  // destructor gives the handle back.
  if (library->create_ == nullptr || library->output_ == nullptr) return nullptr;
  return library;
}

// Gives back the handle's reference only; the code stays mapped because of RTLD_NODELETE at load.
ScrivoLibrary::~ScrivoLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

int ScrivoLibrary::LogCreateHandler(const std::string& cfg_path) const { return create_(cfg_path.c_str()); }

void ScrivoLibrary::LogOutputWithoutFormat(int id, std::string_view level, const std::string& file,
                                           const std::string& function, long line,
                                           const std::string& message) const {
  // A string_view need not end in a zero byte, which the C interface needs, so the level is copied
  // into a string first.
  const std::string level_text(level);
  output_(id, level_text.c_str(), file.c_str(), function.c_str(), line, message.c_str());
}

void ScrivoLibrary::LogSetCfgLevel(const std::string& cfg_path, const std::string& level) const {
  if (set_level_ != nullptr) set_level_(cfg_path.c_str(), level.c_str());
}

void ScrivoLibrary::LogSetCfgPath(const std::string& cfg_path, const std::string& log_dir) const {
  if (set_path_ != nullptr) set_path_(cfg_path.c_str(), log_dir.c_str());
}

// ---------------------------------------------------------------------------------------
// Lock files.

LogCfgFileLock::LogCfgFileLock(std::string path) : path_(std::move(path)) {
  // The lock belongs to this open of the file, so it also keeps apart two threads of one process
  // that each make their own object. For the same reason, a thread that locks a path it already
  // holds would wait for itself forever.
  UniqueFd fd = CreateOwnerOnlyFile(path_, O_RDWR | O_TRUNC);
  if (!fd) throw std::runtime_error("cannot open lock file " + path_ + ": " + std::strerror(errno));
  int rc;
  do {
    // A signal can interrupt the wait; the call is then repeated instead of being reported as a
    // failure.
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw std::runtime_error("cannot lock " + path_ + ": " + std::strerror(errno));
  // Ownership moves to the member only once the lock is held. If the constructor throws earlier,
  // the destructor does not run and the local UniqueFd closes the descriptor.
  fd_ = fd.release();
}

// Releases the lock but leaves the file in place. Removing it would let one program hold a lock on
// the removed file while another locks a new file of the same name.
LogCfgFileLock::~LogCfgFileLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

// ---------------------------------------------------------------------------------------
// Run loggers.

class RunLoggers::RunLogger final : public Logger {
 public:
  // Shares ownership of the library, so the function pointers stay valid for as long as the logger
  // lives, even after RunLoggers is gone.
  RunLogger(std::string name, int id, std::shared_ptr<const ScrivoLibrary> library)
      : Logger(std::move(name)), id_(id), library_(std::move(library)) {}

  // Every record goes to the library, which filters by its configured level.
  bool is_enabled_for(LogLevel) const override { return true; }

 protected:
  void emit(LogLevel level, const SourceLocation& where, const std::string& message) override {
    const std::string_view level_text = scrivo_level_name(level);
    if (level_text.empty()) return;
    try {
      library_->LogOutputWithoutFormat(id_, level_text, std::string(file_base_name(where.file_name())),
                                       std::string(function_base_name(where.function_name())),
                                       static_cast<long>(where.line()), message);
    } catch (...) {
      // A record that cannot be handed over is dropped; logging never stops the program.
    }
  }

 private:
  // The handler id the library gave for this logger's configuration file. It is fixed for the
  // logger's life, so a later change in the id map does not redirect existing loggers.
  const int id_;
  const std::shared_ptr<const ScrivoLibrary> library_;
};

// Loads the library once. A failed load leaves SO_LIBRARY null: logger_create then still writes
// configuration files but returns no logger.
RunLoggers::RunLoggers(const path_util::InstallLayout& layout)
    : layout_(layout), logger_param_dict_(empty_registry()) {
  config_.SO_PATH = path_util::PathUtil::get_libscrivo_path(layout_);
  config_.SO_LIBRARY = ScrivoLibrary::load(config_.SO_PATH);
}

RunLoggers::~RunLoggers() = default;

RunLoggers& RunLoggers::process() {
  // Built on first use; the language makes concurrent first calls wait until construction is
  // complete.
  static RunLoggers loggers(path_util::InstallLayout::current());
  return loggers;
}

LogConfig RunLoggers::config() const {
  // Returns a copy made under the mutex, so the caller can use it without holding any lock.
  std::lock_guard<std::mutex> lock(registry_mutex());
  return config_;
}

ordered_json RunLoggers::logger_param_dict() const {
  std::lock_guard<std::mutex> lock(registry_mutex());
  return logger_param_dict_;
}

// Takes no lock itself. update_logger_param calls it with the registry mutex held, and since that
// is a plain std::mutex, locking it again here would deadlock.
std::string RunLoggers::log_config_dir() const {
  return config_.LOG_DIR.empty() ? "" : (fs::path(config_.LOG_DIR) / kLogConfigDir).string();
}

// Never returns null: a missing root, a directory that cannot be made, a null result or an
// exception all end in a NullLog, so callers need no test.
std::shared_ptr<Logger> RunLoggers::init_log(const std::string& name) {
  std::shared_ptr<Logger> logger;
  // Without an install root there is nowhere to log: nothing is created.
  if (!layout_.root().empty()) {
    try {
      const std::string dir = path_util::PathUtil::get_components_log_dir_path(layout_);
      if (detail::make_dirs(dir)) logger = logger_create(dir, name);
    } catch (...) {
      logger = nullptr;
    }
  }
  if (!logger) logger = std::make_shared<NullLog>(name);
  return logger;
}

// Works in two locked steps with the configuration file and the library call between them, outside
// the mutex. The name is therefore looked up twice.
std::shared_ptr<Logger> RunLoggers::logger_create(const std::string& log_dir, const std::string& name) {
  std::shared_ptr<const ScrivoLibrary> library;
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    // Set before the lookup, so LOG_DIR follows the latest call even when the logger exists
    // already. That logger is returned unchanged and keeps the directory it was first made with.
    config_.LOG_DIR = log_dir;
    if (const auto it = logger_name_to_logger_dict_.find(name); it != logger_name_to_logger_dict_.end()) {
      return it->second;
    }
    library = config_.SO_LIBRARY;
  }
  if (name.empty()) return nullptr;

  // The configuration is written before the library is asked, also when it is missing.
  const std::string cfg_path = write_config_json(log_dir, name);
  if (!library) return nullptr;
  // An empty path means the configuration could not be written; the library is then not asked and
  // the id is -1, as on its own failure.
  const int id = cfg_path.empty() ? -1 : library->LogCreateHandler(cfg_path);
  if (cfg_path.empty() || id == -1) {
    COMMON().error("external logger set failed.");
    return nullptr;
  }
  auto logger = std::make_shared<RunLogger>(name, id, library);

  const std::string config_dir = (fs::path(log_dir) / kLogConfigDir).string();
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    // Another thread made the logger meanwhile; the library gave it the same handler.
    if (const auto it = logger_name_to_logger_dict_.find(name); it != logger_name_to_logger_dict_.end()) {
      return it->second;
    }
    // Reading, adding and writing the registry is one step under its lock, so that
    // programs registering at the same time keep each other's names.
    const std::string file = (fs::path(config_dir) / kLogParamFile).string();
    try {
      // The file lock is taken while the registry mutex is held, in the same order as in
      // update_logger_param. The reverse order in one of them could make two threads wait for each
      // other.
      LogCfgFileLock file_lock((fs::path(config_dir) / kLogParamLock).string());
      const bool present = detail::is_regular_file(file);
      if (present) {
        const std::optional<std::string> text = detail::read_file(file);
        // Parsing without exceptions turns broken text into a discarded value, which
        // valid_registry refuses. The copy in memory then stays in use.
        ordered_json read = text ? ordered_json::parse(*text, nullptr, false) : ordered_json();
        if (valid_registry(read)) logger_param_dict_ = std::move(read);
      }
      ordered_json& paths = logger_param_dict_[kConfigPathKey];
      const std::string entry = paths.contains(name) ? paths[name].get<std::string>() : "";
      // A missing file is written even when memory already holds the path. If the file is there
      // and lists the path, nothing is written.
      if (!present || !holds_element(entry, cfg_path)) {
        paths[name] = with_element(entry, cfg_path);
        write_json(file, logger_param_dict_);
      }
    } catch (const std::exception&) {
      // Not fatal: the logger is still entered in the maps below and returned, only the registry
      // file may lack its path.
      COMMON().error("Update log param error for: %s.", file);
    }
    // The id and the logger are stored under one lock, so no thread sees a logger made here
    // without its id.
    logger_name_to_log_handler_id_dict_[name] = id;
    logger_name_to_logger_dict_[name] = logger;
  }
  // Called after the mutex is released, because this step waits on another file lock and touches
  // no state in memory.
  update_plugin_log_path(name, config_dir);
  return logger;
}

// Returns the path of the configuration file, or an empty string on failure. An existing file is
// left as it is, so settings changed in it survive a restart. For the name "a", the file is
// "a_cfg.json" in the configuration directory and its lock is "a.lock" in the log directory above.
std::string RunLoggers::write_config_json(const std::string& log_dir, const std::string& name) {
  const std::string config_dir = (fs::path(log_dir) / kLogConfigDir).string();
  const std::string cfg_path = (fs::path(config_dir) / (name + "_cfg.json")).string();
  if (path_exists(cfg_path)) return cfg_path;
  try {
    // Must come before the lock: making the configuration directory also makes the log directory,
    // where the lock file is created.
    if (!detail::make_dirs(config_dir)) throw std::runtime_error("cannot create " + config_dir);
    LogCfgFileLock lock((fs::path(log_dir) / (name + ".lock")).string());
    // Another program may have written it while this one waited for the lock.
    if (path_exists(cfg_path)) return cfg_path;
    const ordered_json cfg = {
        {"autoReload", true},     {"backupCount", 2},        {"logFile", name},
        {"logHeaderFormat", kHeaderFormat}, {"logLevel", "INFO"}, {"logPath", log_dir},
        {"logSize", kScrivoLogSize},
    };
    // Written whole under a temporary name: the library reads it without a lock.
    write_json(cfg_path, cfg);
    return cfg_path;
  } catch (const std::exception&) {
    COMMON().error("Decode log config error for: %s.", cfg_path);
    return "";
  }
}

// Brings memory and file into step. With write set, or when the file is missing, memory goes to
// the file; otherwise the file replaces memory. If reading or checking fails, memory keeps its old
// content.
void RunLoggers::update_logger_param(bool write) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  const std::string config_dir = log_config_dir();
  // LOG_DIR is empty until the first logger_create, and there is no registry file to match before
  // that.
  if (config_dir.empty()) return;
  const std::string file = (fs::path(config_dir) / kLogParamFile).string();
  try {
    LogCfgFileLock file_lock((fs::path(config_dir) / kLogParamLock).string());
    if (!detail::is_regular_file(file) || write) {
      write_json(file, logger_param_dict_);
      return;
    }
    const std::optional<std::string> text = detail::read_file(file);
    ordered_json read = text ? ordered_json::parse(*text, nullptr, false) : ordered_json();
    if (!valid_registry(read)) throw std::runtime_error("not a registry");
    logger_param_dict_ = std::move(read);
  } catch (const std::exception&) {
    COMMON().error("Update log param error for: %s.", file);
  }
}

// True when the value is not recorded yet. A missing key or an entry of the wrong type counts as
// not recorded; with the entry "p1|p2", "p2" gives false and "p3" gives true.
bool RunLoggers::log_param_need_update(const std::string& first_key, const std::string& second_key,
                                       const std::string& value) const {
  std::lock_guard<std::mutex> lock(registry_mutex());
  const auto first = logger_param_dict_.find(first_key);
  if (first == logger_param_dict_.end() || !first->is_object()) return true;
  const auto second = first->find(second_key);
  if (second == first->end() || !second->is_string()) return true;
  return !holds_element(second->get<std::string>(), value);
}

ordered_json read_plugin_path_config(const std::string& file) {
  const std::optional<std::string> text = detail::read_file(file);
  if (!text) throw std::runtime_error("cannot read " + file);
  // Parses with exceptions on, unlike the registry. A damaged file thus ends
  // update_plugin_log_path before its write, and the content on disk is not replaced.
  ordered_json value = ordered_json::parse(*text);
  if (!value.is_object()) throw std::runtime_error(file + " holds no object");
  for (const auto& [name, entry] : value.items()) {
    if (!entry.is_string()) throw std::runtime_error(file + ": the entry of " + name + " is no text");
  }
  return value;
}

void RunLoggers::update_plugin_log_path(const std::string& name, const std::string& dir) {
  const std::string file = (fs::path(dir) / kPluginConfigFile).string();
  try {
    LogCfgFileLock lock((fs::path(dir) / kPluginConfigLock).string());
    ordered_json config = ordered_json::object();
    if (path_exists(file)) config = read_plugin_path_config(file);
    const std::string entry = config.contains(name) ? config[name].get<std::string>() : "";
    // Directories add up over runs: "/d1" followed by "/d2" becomes "/d1|/d2", and adding "/d1"
    // again changes nothing.
    config[name] = with_element(entry, dir);
    write_json(file, config);
  } catch (const std::exception&) {
    COMMON().error("Decode plugin log config error for: %s.", file);
    COMMON().error("plugin_name: %s; plugin_log_path_config_file: %s.", name, file);
  }
}

// Gives -1 for an unknown name, the same value that marks a failed handler.
int RunLoggers::get_log_handler_id(const std::string& name) const {
  std::lock_guard<std::mutex> lock(registry_mutex());
  const auto it = logger_name_to_log_handler_id_dict_.find(name);
  return it == logger_name_to_log_handler_id_dict_.end() ? -1 : it->second;
}

void RunLoggers::reset_log_level(const std::string& level, Logger* logger) {
  if (logger != nullptr) logger->info("start reset_log_level");
  rest_all_cfg_log_level(level);
  if (logger != nullptr) logger->info("finish reset_log_level");
}

void RunLoggers::rest_all_cfg_log_level(const std::string& level) {
  bool known = false;
  for (std::string_view name : kLevelNames) known = known || name == level;
  // An unknown level changes nothing and is not reported. reset_log_level logs its start and
  // finish lines all the same.
  if (!known) return;
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    // The names are copied out first, because reset_cfg_log_level takes the same mutex and may
    // replace the registry that is being walked.
    for (const auto& [name, entry] : logger_param_dict_[kConfigPathKey].items()) names.push_back(name);
  }
  for (const std::string& name : names) reset_cfg_log_level(name, level);
}

void RunLoggers::reset_cfg_log_level(const std::string& name, const std::string& level) {
  // Reads the registry file again, so that configuration paths added by other programs since the
  // last read are changed too.
  update_logger_param(false);
  std::optional<std::string> entry;
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    const ordered_json& paths = logger_param_dict_[kConfigPathKey];
    if (paths.contains(name) && paths[name].is_string()) entry = paths[name].get<std::string>();
  }
  if (!entry) {
    COMMON().warning("Failed to get the config path of %s.", name);
    return;
  }
  // One name can have several files: "/a/x_cfg.json|/b/x_cfg.json" sets the level in both. Paths
  // whose file is gone are skipped.
  for (const std::string& path : split_entry(*entry)) {
    if (detail::is_regular_file(path)) set_cfg_log_level(path, level);
  }
}

void RunLoggers::set_cfg_log_level(const std::string& cfg_path, const std::string& level) {
  // config() takes the mutex and returns a copy, so the library is called without the lock and
  // cannot be freed during the call.
  const std::shared_ptr<const ScrivoLibrary> library = config().SO_LIBRARY;
  if (library && path_exists(cfg_path)) library->LogSetCfgLevel(cfg_path, level);
}

void RunLoggers::set_cfg_log_path_and_create_handler(const std::string& cfg_path, const std::string& log_dir) {
  const std::shared_ptr<const ScrivoLibrary> library = config().SO_LIBRARY;
  if (!library || !path_exists(cfg_path)) return;
  library->LogSetCfgPath(cfg_path, log_dir);
  const int id = library->LogCreateHandler(cfg_path);
  std::lock_guard<std::mutex> lock(registry_mutex());
  // Stored under "common" whichever configuration file was given, and also when the id is -1.
  // get_log_handler_id("common") then returns it.
  logger_name_to_log_handler_id_dict_["common"] = id;
}

// ---------------------------------------------------------------------------------------
// The process's run loggers.

std::shared_ptr<Logger> init_log(const std::string& name) { return RunLoggers::process().init_log(name); }

std::shared_ptr<Logger> logger_create(const std::string& log_dir, const std::string& name) {
  return RunLoggers::process().logger_create(log_dir, name);
}

void reset_log_level(const std::string& level, Logger* logger) { RunLoggers::process().reset_log_level(level, logger); }

// Makes the directory that will hold log_path. For "/var/log/run/x.log", make_dirs is used up to
// "/var/log", and "run" is made by a separate mkdir so that its mode can be chosen.
void initial_log_dirs(const std::string& log_path, bool console) {
  const std::string parent = fs::path(log_path).parent_path().string();
  // A directory that exists already keeps its mode.
  if (parent.empty() || fs::is_directory(parent)) return;
  if (!detail::make_dirs(fs::path(LexicalPath(parent)).parent_path().string())) return;
  // Also ends here when another process made the directory in the meantime, so the mode is changed
  // only on a directory made by this call.
  if (::mkdir(parent.c_str(), 0710) != 0) return;
  if (console) return;
  // Past the creation mask.
  const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  // A creation mask of 077 would have cut 0710 down to 0700; fchmod sets the full mode. O_NOFOLLOW
  // in the open above keeps the change from landing on the target of a symbolic link.
  if (dir) ::fchmod(dir.get(), 0710);
}

}  // namespace travek::support::run_log
