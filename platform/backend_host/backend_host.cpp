// Stand-in for the suite's backend: loads one collector plug-in, creates a collector object
// from a parameter text and drives it through its virtual operations.
//
//   backend_host --plugin <lib.so> --params-file <file> ACTION... [--stop-on REL] [--terminate-on REL]
//                [--start-gate]
//   ACTION: --start | --stop | --terminate   run in the given order on the main thread
//   --stop-on REL / --terminate-on REL       when a callback names the relative path REL for
//                                            the first time, a second thread runs the request
//                                            while the collection goes on
//   --start-gate                             with the plug-in loaded, reads standard input to
//                                            its end before it creates the collector object,
//                                            so that hosts sharing one pipe start at one moment
//
// Prints one line per event: "callback\t<tag>\t<real path>\t<relative path>",
// "start: <result>", "stop: <result>", "terminate: <result>", then "destroyed".
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "travek_common/coll_parent.h"

namespace {

std::mutex gOutMutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutMutex);
  std::cout << line << std::endl;
}

int Usage() {
  std::cerr << "usage: backend_host --plugin <lib.so> --params-file <file> "
               "[--start|--stop|--terminate]... [--stop-on REL] [--terminate-on REL] [--start-gate]\n";
  return 2;
}

// A request that another thread makes once a callback names its trigger path.
class Trigger {
 public:
  Trigger(std::string name, std::string relPath) : name_(std::move(name)), relPath_(std::move(relPath)) {}

  void Notice(const std::string& relPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fired_ && relPath == relPath_) {
      fired_ = true;
      cv_.notify_all();
    }
  }
  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
  }
  void Run(CollParent* object) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return fired_ || cancelled_; });
    if (!fired_) return;
    lock.unlock();
    std::string result = name_ == "stop" ? object->StopCollector() : object->TerminateCollector();
    Print(name_ + ": " + result);
  }

 private:
  std::string name_;
  std::string relPath_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool fired_ = false;
  bool cancelled_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string plugin;
  std::string paramsFile;
  std::vector<std::string> actions;
  std::vector<std::unique_ptr<Trigger>> triggers;
  bool startGate = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--plugin" || arg == "--params-file" || arg == "--stop-on" || arg == "--terminate-on") &&
        i + 1 >= argc) {
      return Usage();
    }
    if (arg == "--plugin") {
      plugin = argv[++i];
    } else if (arg == "--params-file") {
      paramsFile = argv[++i];
    } else if (arg == "--start" || arg == "--stop" || arg == "--terminate") {
      actions.push_back(arg.substr(2));
    } else if (arg == "--stop-on") {
      triggers.push_back(std::make_unique<Trigger>("stop", argv[++i]));
    } else if (arg == "--terminate-on") {
      triggers.push_back(std::make_unique<Trigger>("terminate", argv[++i]));
    } else if (arg == "--start-gate") {
      startGate = true;
    } else {
      return Usage();
    }
  }
  if (plugin.empty() || paramsFile.empty()) return Usage();

  std::ifstream in(paramsFile, std::ios::binary);
  if (!in) {
    std::cerr << "backend_host: cannot read " << paramsFile << "\n";
    return 1;
  }
  std::ostringstream params;
  params << in.rdbuf();

  void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::cerr << "backend_host: " << dlerror() << "\n";
    return 1;
  }
  auto create = reinterpret_cast<CollParent* (*)(std::string)>(dlsym(handle, "CreatePluginCollChild"));
  auto destroy = reinterpret_cast<void (*)(CollParent*)>(dlsym(handle, "DestroyPluginCollChild"));
  if (create == nullptr || destroy == nullptr) {
    std::cerr << "backend_host: the plug-in lacks its entry points\n";
    return 1;
  }
  if (startGate) {
    char byte;
    for (;;) {
      ssize_t n = read(STDIN_FILENO, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  }

  CollParent* object = create(params.str());
  std::vector<std::thread> threads;
  for (auto& trigger : triggers) threads.emplace_back([&trigger, object] { trigger->Run(object); });

  TravekCommon::HostCallback callback = [&](const std::string& tag, const std::string& real,
                                            const std::string& rel) {
    Print("callback\t" + tag + "\t" + real + "\t" + rel);
    for (auto& trigger : triggers) trigger->Notice(rel);
  };
  for (const auto& action : actions) {
    std::string result;
    if (action == "start") {
      result = object->StartCollector(callback);
    } else if (action == "stop") {
      result = object->StopCollector();
    } else {
      result = object->TerminateCollector();
    }
    Print(action + ": " + result);
  }
  for (auto& trigger : triggers) trigger->Cancel();
  for (auto& thread : threads) thread.join();

  destroy(object);
  Print("destroyed");
  dlclose(handle);
  return 0;
}
