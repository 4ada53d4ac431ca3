// Collector output through StartCollector (notices forwarded to the host callback, then the
// status line) against reading the same bytes from the same collector stand-in through a
// plain pipe. Target: StartCollector at least half as fast as the plain read.
//
//   bench_plugins [--benchmark_...]      stage: $TRAVEK_STAGE or the build's stage
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/spawn.h"
#include "travek_common/coll_parent.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path Stage() {
  const char* stage = std::getenv("TRAVEK_STAGE");
  return stage && *stage ? fs::path(stage) : fs::path(TRAVEK_DEFAULT_STAGE);
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A private home and install root borrowing the stage's interpreter stand-in, and the
// collector output of one run: `lines` notices, then the status line.
class Setup {
 public:
  explicit Setup(int64_t lines) {
    char templ[] = "/tmp/bench-plugins-XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    fs::path root = dir_ / "root";
    fs::create_directories(dir_ / "home/Travek/conf");
    fs::create_directories(root / "Travek/travekplugins/sys_diagnosis/components/tool");
    fs::create_directory_symlink(Stage() / "Travek/tools", root / "Travek/tools");
    fs::create_directories(dir_ / "res");
    WriteText(dir_ / "home/Travek/conf/install.ini", "INSTALL_PATH=" + root.string() + "\n");

    std::string output;
    for (int64_t i = 0; i < lines; ++i) {
      output += json{{"type", "transferFile"},
                     {"message", {{"fileRealPath", "/data/collect/file_" + std::to_string(i) + ".tar"},
                                  {"fileRelativePath", "/res/file_" + std::to_string(i) + ".tar"},
                                  {"pluginTag", "iodiagnostic"}}}}
                    .dump() + "\n";
    }
    output += "{\"status\":0}\n";
    bytes_ = output.size();
    WriteText(dir_ / "out.txt", output);
    json scenario = {{"start", {{"steps", {{{"outFile", (dir_ / "out.txt").string()}}}}}}};
    WriteText(dir_ / "scenario.json", scenario.dump());
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("TRAVEK_COLLECTOR_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
    interpreter_ = (root / "Travek/tools/python_venv/bin/python3").string();
    // An hour-long estimate keeps the progress reporter asleep: only the lines are measured.
    params_ = json{{"info", {{"params", {{"model_list", {{{"runtime", 3600}}}}}}}},
                   {"resultDir", (dir_ / "res").string()}}.dump();
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  size_t bytes() const { return bytes_; }
  const std::string& interpreter() const { return interpreter_; }
  const std::string& params() const { return params_; }

 private:
  fs::path dir_;
  size_t bytes_ = 0;
  std::string interpreter_;
  std::string params_;
};

// The reference: the same stand-in run, its standard output read to the end in 4096-byte
// pieces and split at newlines, nothing parsed.
void BM_PlainPipeRead(benchmark::State& state) {
  Setup setup(state.range(0));
  for (auto _ : state) {
    std::optional<travek::Pipe> in = travek::OpenPipe();
    std::optional<travek::Pipe> out = travek::OpenPipe();
    if (!in || !out) throw std::runtime_error("pipe failed");
    const pid_t pid = travek::Spawn({.argv = {setup.interpreter(), "-", "-m", "{}"},
                                     .in = travek::Stream::Fd(in->readEnd.get()),
                                     .out = travek::Stream::Fd(out->writeEnd.get())});
    if (pid < 0) throw std::runtime_error("cannot start the stand-in");
    in->readEnd.reset();
    out->writeEnd.reset();
    if (!travek::WriteAll(in->writeEnd.get(), "\n")) throw std::runtime_error("write failed");
    char buf[4096];
    size_t lines = 0;
    ssize_t n;
    while ((n = read(out->readEnd.get(), buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    benchmark::DoNotOptimize(lines);
    out->readEnd.reset();
    in->writeEnd.reset();
    travek::WaitExit(pid);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup.bytes()));
  state.counters["notices/s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate);
}

void BM_StartCollector(benchmark::State& state) {
  Setup setup(state.range(0));
  fs::path plugin = Stage() / "Travek/travekplugins/sys_diagnosis/components/lib/libstorwatch.so";
  void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    state.SkipWithError(dlerror());
    return;
  }
  auto create = reinterpret_cast<CollParent* (*)(std::string)>(dlsym(handle, "CreatePluginCollChild"));
  auto destroy = reinterpret_cast<void (*)(CollParent*)>(dlsym(handle, "DestroyPluginCollChild"));
  std::atomic<int64_t> notices{0};
  TravekCommon::HostCallback callback = [&](const std::string&, const std::string&, const std::string&) {
    notices.fetch_add(1, std::memory_order_relaxed);
  };
  for (auto _ : state) {
    // Creating the object sets up the logger, destroying it interrupts and reaps the finished
    // collector: neither is part of the lines' way.
    state.PauseTiming();
    CollParent* object = create(setup.params());
    state.ResumeTiming();
    std::string result = object->StartCollector(callback);
    state.PauseTiming();
    if (result.find("\"status\":0") == std::string::npos) state.SkipWithError(result.c_str());
    destroy(object);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup.bytes()));
  state.counters["notices/s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate);
  dlclose(handle);
}

BENCHMARK(BM_PlainPipeRead)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartCollector)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
