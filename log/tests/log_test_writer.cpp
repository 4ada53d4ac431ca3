// log_test_writer CFG PROCESS THREADS LINES: logs LINES numbered lines from each of THREADS
// threads through the handler of CFG; exits 0 when the handler could be created.
#include "log/log.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    return 2;
  }
  const std::string cfg = argv[1];
  const int process = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  const int lines = std::atoi(argv[4]);
  int32_t id = TravekLog::LogHandlerRecorder::GetRecorder()->CreateLogHandler(cfg);
  if (id <= 0) {
    return 1;
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([=] {
      for (int n = 0; n < lines; ++n) {
        TRAVEK_LOG(id, TravekLog::LOG_INFO) << "p" << process << " t" << t << " n" << n << " "
                                            << std::string(40, 'z') << " end";
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  return 0;
}
