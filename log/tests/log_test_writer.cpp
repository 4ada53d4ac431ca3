// Helper processes of the logging library's tests.
//   log_test_writer CFG PROCESS THREADS LINES [WIDTH]
//     logs LINES numbered lines from each of THREADS threads through the handler of CFG,
//     each padded with WIDTH letters (40 unless given).
//   log_test_writer edit CFG KEY VALUE
//     waits for one byte on standard input, then sets KEY to VALUE in CFG.
// Exits 0 on success.
#include "log/log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int Edit(const std::string& cfg, const std::string& key, const std::string& value) {
  char go = 0;
  if (::read(STDIN_FILENO, &go, 1) != 1) {
    return 2;
  }
  return TravekLog::LogHandlerRecorder::GetRecorder()->SetCfgLogInfo(cfg, key, value) == 0 ? 0 : 1;
}

int Write(const std::string& cfg, int process, int threads, int lines, std::size_t width) {
  int32_t id = TravekLog::LogHandlerRecorder::GetRecorder()->CreateLogHandler(cfg);
  if (id <= 0) {
    return 1;
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([=] {
      for (int n = 0; n < lines; ++n) {
        TRAVEK_LOG(id, TravekLog::LOG_INFO) << "p" << process << " t" << t << " n" << n << " "
                                            << std::string(width, 'z') << " end";
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    return 2;
  }
  if (std::string(argv[1]) == "edit") {
    return Edit(argv[2], argv[3], argv[4]);
  }
  const std::size_t width = argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 40;
  return Write(argv[1], std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), width);
}
