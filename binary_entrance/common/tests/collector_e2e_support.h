// End-to-end helpers: an install root that borrows the installed stage's programs, a home
// directory whose install.ini points at it, collector stand-in scenarios, and plug-ins
// loaded from the stage as the backend loads them.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "testing/testing.h"
#include "travek_common/coll_parent.h"

namespace collector_test {

namespace fs = std::filesystem;
using nlohmann::json;
using travek::testing::StagePrefix;
using travek::testing::StageRoot;
using travek::testing::TempDir;

inline const std::string kComponents = "Travek/travekplugins/sys_diagnosis/components";

inline fs::path PluginPath(const std::string& name) { return StageRoot() / "travekplugins/sys_diagnosis/components/lib" / ("lib" + name + ".so"); }

// A private install root per test: its own configuration and logs (real directories), the
// stage's interpreter stand-in and tools through links, and HOME pointing at it.
class InstallEnv {
 public:
  explicit InstallEnv(bool withInterpreter = true) {
    fs::create_directories(home_ / "Travek/conf");
    installRoot_ = root_.path();
    fs::create_directories(installRoot_ / kComponents / "python_script");
    if (withInterpreter) fs::create_directory_symlink(StageRoot() / "tools", installRoot_ / "Travek/tools");
    fs::create_directory_symlink(StageRoot() / "travekplugins/sys_diagnosis/components/tool",
                                 installRoot_ / kComponents / "tool");
    travek::testing::WriteFile(home_ / "Travek/conf/install.ini", "[install]\nINSTALL_PATH=" + installRoot_.string() + "\n");
    fs::create_directories(work_ / "rec");
    fs::create_directories(work_ / "res");
    Activate();
  }

  // Makes this the environment of the next plug-in call (HOME and the scenario file).
  void Activate() const {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("TRAVEK_COLLECTOR_SCENARIO", (work_ / "scenario.json").c_str(), 1);
  }

  // The plug-ins' log configuration, made ahead of the first collector object.
  void WriteLogConfig(const std::string& level) const {
    fs::create_directories(installRoot_ / kComponents / "config");
    json cfg = {{"autoReload", false}, {"backupCount", 3}, {"logFile", "plugin.log"},
                {"logHeaderFormat", "%time%level%pid%tid%tname%file%function%line"},
                {"logLevel", level}, {"logPath", (installRoot_ / "Travek/logs/components_log").string()},
                {"logSize", 104857600}};
    travek::testing::WriteFile(installRoot_ / kComponents / "config/cfg.ini", cfg.dump() + "\n", 0600);
  }

  // Scenario of the collector stand-in; every task's argv and stdin are recorded.
  void Scenario(json scenario) const {
    scenario["record"] = (work_ / "rec").string();
    travek::testing::WriteFile(work_ / "scenario.json", scenario.dump());
  }

  bool Recorded(const std::string& task) const { return fs::exists(work_ / "rec" / (task + ".json")); }
  json Record(const std::string& task) const {
    return json::parse(travek::testing::ReadFile(work_ / "rec" / (task + ".json")));
  }
  std::string LogText() const {
    fs::path log = installRoot_ / "Travek/logs/components_log/plugin.log";
    return fs::exists(log) ? travek::testing::ReadFile(log) : "";
  }

  fs::path ResultDir() const { return work_ / "res"; }
  fs::path Work() const { return work_.path(); }
  const fs::path& InstallRoot() const { return installRoot_; }

  std::string Params(const std::string& password = "Zq7-secret-Pw") const {
    return "{ \"info\" : { \"params\" : { \"a\" : 1 }, \"user_name\" : \"u\", \"password\" : \"" + password +
           "\" },\n  \"logLevel\" : \"DEBUG\", \"resultDir\" : \"" + ResultDir().string() + "\" }";
  }

 private:
  TempDir home_{"coll-home"};
  TempDir root_{"coll-root"};
  TempDir work_{"coll-work"};
  fs::path installRoot_;
};

// One plug-in as the backend holds it.
class Plugin {
 public:
  explicit Plugin(const std::string& name) {
    handle_ = dlopen(PluginPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    create_ = reinterpret_cast<CollParent* (*)(std::string)>(dlsym(handle_, "CreatePluginCollChild"));
    destroy_ = reinterpret_cast<void (*)(CollParent*)>(dlsym(handle_, "DestroyPluginCollChild"));
    if (create_ == nullptr || destroy_ == nullptr) throw std::runtime_error("entry points missing");
  }
  ~Plugin() { dlclose(handle_); }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  CollParent* Create(const std::string& params) { return create_(params); }
  void Destroy(CollParent* object) { destroy_(object); }
  void* Symbol(const char* name) { return dlsym(handle_, name); }

 private:
  void* handle_ = nullptr;
  CollParent* (*create_)(std::string) = nullptr;
  void (*destroy_)(CollParent*) = nullptr;
};

// Host callback that keeps every call and lets a test wait for one.
class Calls {
 public:
  using Call = std::tuple<std::string, std::string, std::string>;

  TravekCommon::HostCallback Callback() {
    return [this](const std::string& tag, const std::string& real, const std::string& rel) {
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.emplace_back(tag, real, rel);
        cv_.notify_all();
        hook = onCall_;
      }
      if (hook) hook();
    };
  }
  void OnCall(std::function<void()> hook) { onCall_ = std::move(hook); }
  std::vector<Call> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t Count(const std::function<bool(const Call&)>& match) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& call : calls_) n += match(call) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::function<void()> onCall_;
};

inline std::string NoticeLine(const std::string& real, const std::string& rel, const std::string& tag = "collector") {
  return json{{"type", "transferFile"},
              {"message", {{"fileRealPath", real}, {"fileRelativePath", rel}, {"pluginTag", tag}}}}
             .dump() + "\n";
}

inline bool IsProgress(const Calls::Call& call) {
  return std::get<2>(call).find("_progress.log") != std::string::npos;
}

inline size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace collector_test
