// A stand-in collector process for the runner's tests; the first argument picks its
// behaviour. Output goes out with single write calls so that what arrives together is known.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

void Put(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<size_t>(n);
  }
}

std::string StatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

// Descriptors above the standard three, as a JSON array.
std::string OpenFds() {
  std::string list = "[";
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return "[-1]";
  }
  for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    int fd = atoi(entry->d_name);
    if (fd > 2 && fd != dirfd(dir)) {
      list += (list.size() > 1 ? "," : "") + std::to_string(fd);
    }
  }
  closedir(dir);
  return list + "]";
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "close-stdin") {
    // Gives up its standard input, then reports: a later write to it meets a closed pipe.
    close(STDIN_FILENO);
    Put(STDOUT_FILENO, "{\"status\":0}\n");
    pause();
  } else if (mode == "ignore-int") {
    signal(SIGINT, SIG_IGN);
    Put(STDOUT_FILENO, "{\"pid\":" + std::to_string(getpid()) + ",\"status\":0}\n");
    pause();
  } else if (mode == "report") {
    Put(STDOUT_FILENO, "{\"fds\":" + OpenFds() + ",\"sigblk\":\"" + StatusField("SigBlk") + "\",\"sigign\":\"" +
                           StatusField("SigIgn") + "\",\"status\":0}\n");
  } else if (mode == "echo-stdin") {
    // Reports the line it was given.
    std::string line;
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    Put(STDOUT_FILENO, "{\"line\":\"" + line + "\",\"status\":0}\n");
  } else if (mode == "two-status") {
    Put(STDOUT_FILENO, "{\"status\":0}\n{\"status\":2}\n");
  } else if (mode == "split-notice") {
    // A notice in two writes; the runner must forward it once.
    const std::string notice =
        "{\"message\":{\"fileRealPath\":\"/r/f\",\"fileRelativePath\":\"f\",\"pluginTag\":\"tag\"},"
        "\"type\":\"transferFile\"}";
    Put(STDOUT_FILENO, notice);
    usleep(100000);
    Put(STDOUT_FILENO, "\n{\"status\":0}\n");
  } else if (mode == "stderr-flood") {
    // Many standard-error lines, then the runtime-load failure.
    std::string lines;
    for (int i = 0; i < 300; ++i) {
      lines += "line " + std::to_string(i) + "\n";
    }
    lines += "[1] Error loading Python lib '/tmp/_MEIabc/libpython3.so': dlopen: failed to map segment from shared object\n";
    Put(STDERR_FILENO, lines);
    pause();
  } else {
    Put(STDERR_FILENO, "unknown mode\n");
    return 2;
  }
  return 0;
}
