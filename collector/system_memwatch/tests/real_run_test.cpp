// One memory collection on real eBPF: the task program runs from a copy of the installed
// tool directory, the kernel offers BTF, so the driver starts libbpf_memleak (the stand-in,
// which runs the leakwatch beside it), attached to a leaking fixture for three intervals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/posix.h"
#include "common/spawn.h"
#include "memwatch/env_check.h"
#include "testing/ebpf.h"
#include "testing/testing.h"
#include "db_query.h"

namespace fs = std::filesystem;
namespace tt = travek::testing;
using memwatch_test::Column;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Registers the tracefs environment during static initialisation, so it exists before the tests
// run; googletest then owns and deletes it. The one test runs the probe on a second thread while
// its own thread polls the sampler's spool file and tells the fixture to leak once the first
// report is there. That order fixes the expected numbers: the leak can show only in the later
// intervals. The results are then read back from the result file, usage.txt and the database under
// the temporary root.
const auto* const kTracefs = ::testing::AddGlobalTestEnvironment(new tt::TracefsEnvironment);

TEST(RealRun, LibbpfMemleakFillsTheStackTablesOfALeakingProcess) {
  TRAVEK_REQUIRE_EBPF();
  ASSERT_TRUE(travek::memwatch::BpfEnvCheck().check_btf_support()) << "this machine's kernel offers BTF";
  tt::TempDir root("memwatch-real");
  const fs::path tool = root / "Travek/travekplugins/sys_diagnosis/components/tool";
  fs::create_directories(tool);
  const fs::path stage_tool = tt::StageRoot() / "travekplugins/sys_diagnosis/components/tool";
  for (const char* name : {"libbpf_memleak", "leakwatch", "libnomica.so", "libevtrix.so", "kill_process_diagnosis.sh"}) {
    fs::copy_file(stage_tool / name, tool / name);
  }
  fs::copy_file(MEMWATCH_PROBE, tool / "memwatch_probe");

  // The fixture leaks once it reads a line, and stays until its standard input closes.
  std::optional<travek::Pipe> in = travek::OpenPipe();
  std::optional<travek::Pipe> out = travek::OpenPipe();
  ASSERT_TRUE(in && out);
  const pid_t fixture = travek::Spawn({.argv = {LEAK_FIXTURE, "pid"},
                                       .in = travek::Stream::Fd(in->readEnd.get()),
                                       .out = travek::Stream::Fd(out->writeEnd.get())});
  ASSERT_GT(fixture, 0);
  // The child holds its own copies of these ends. Dropping ours leaves the test only the write end
  // of the fixture's input and the read end of its output.
  in->readEnd.reset();
  out->writeEnd.reset();

  const fs::path out_dir = root / "out";
  const fs::path data = out_dir / "memorydiagnostic/data";
  // An interval of 1 over a duration of 3 gives three reports, and usage.txt repeats both as
  // "1,3,". The inner braces around "usage" make a one-element array, not a string.
  const json record = {{"app_dir", ""},        {"app_param", ""},
                       {"diagnostic_target", "Attach to Process"},
                       {"process_pid", static_cast<int>(fixture)},
                       {"diagnostic_type", {"usage"}},
                       {"max", nullptr},       {"min", nullptr},
                       {"output_dir", out_dir.string()},
                       {"result_dir", (out_dir / "memorydiagnostic").string()},
                       {"taskType", "start"},  {"topN", 5},
                       {"usage_duration", 3},  {"usage_interval", 1},
                       {"user_name", "root"}};
  tt::WriteFile(root / "param.json", record.dump());
  // The future's destructor waits for the run, so an assertion that fails below returns only after
  // the probe ends or its 280 s pass. The temporary root is declared earlier and therefore
  // outlives the run.
  auto run = std::async(std::launch::async, [&] {
    tt::RunOptions options;
    options.timeout = 280s;
    return tt::Run({(tool / "memwatch_probe").string(), (root / "param.json").string(), (root / "result.json").string()},
                   options);
  });
  // The sampler compiles its program first; its first report comes after every probe is
  // attached, and the leak after that.
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  const fs::path spool = data / "sampler_output.txt";
  while (!(fs::exists(spool) && tt::ReadFile(spool).find("Summary Report-1") != std::string::npos)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sampler never reported";
    // The 20 ms wait also paces the polling. A probe that ends before its first report fails here
    // with its error output instead of using up the deadline.
    ASSERT_NE(run.wait_for(20ms), std::future_status::ready) << run.get().err;
  }
  ASSERT_TRUE(travek::WriteAll(in->writeEnd.get(), "go\n"));
  const tt::RunResult result = run.get();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
  // This must come before the wait: the fixture stays until its input closes, so WaitExit would
  // otherwise block.
  in->writeEnd.reset();
  const std::optional<travek::ExitStatus> fixture_end = travek::WaitExit(fixture);
  ASSERT_TRUE(fixture_end && fixture_end->Succeeded());

  EXPECT_EQ(json::parse(tt::ReadFile(root / "result.json")), (json{{"status", 0}, {"info", ""}})) << result.out;
  // The path is made canonical because the temporary root may lie behind a symbolic link.
  EXPECT_EQ(tt::ReadFile(data / "usage.txt"), "1,3," + fs::canonical(tool / "libbpf_memleak").string());
  const fs::path db = data / "memwatch.db";
  const std::vector<std::string> names = Column(db, "SELECT stack_name FROM mem_stack_data");
  const auto leak = std::find_if(names.begin(), names.end(), [](const std::string& name) {
    return name.starts_with("leak_four_kb+");
  });
  ASSERT_NE(leak, names.end()) << result.out;
  EXPECT_EQ(Column(db, "SELECT max(alloc_size) FROM mem_stack_time_data t JOIN mem_stack_data s USING (stack_id) "
                       "WHERE s.stack_name LIKE 'leak_four_kb+%'"),
            std::vector<std::string>{"20480"});
  // Three intervals less the one reported before "go" leave 2. The single expected element also
  // requires that exactly one stack row matches.
  EXPECT_EQ(Column(db, "SELECT show_count FROM mem_stack_data WHERE stack_name LIKE 'leak_four_kb+%'"),
            std::vector<std::string>{"2"});
  // at(0) relies on the assertion above that a leak row exists; with no row it would throw.
  EXPECT_NE(Column(db, "SELECT stack_info FROM mem_stack_data WHERE stack_name LIKE 'leak_four_kb+%'").at(0).find(
                "*@*"),
            std::string::npos);
}

}  // namespace
