// A private copy of the installed command-line layout (travek, libdoctor.so and bin/) in
// which tests put fake task programs that record their arguments.
#pragma once

#include <filesystem>
#include <string>

#include "testing/testing.h"

namespace doctor_test {

namespace fs = std::filesystem;

class DoctorLayout {
 public:
  DoctorLayout() {
    const fs::path installed = travek::testing::StageRoot() / "travek";
    fs::create_directories(dir() / "bin");
    fs::copy_file(installed / "travek", travek());
    fs::copy_file(installed / "libdoctor.so", library());
  }
  fs::path dir() const { return root_ / "travek"; }
  fs::path travek() const { return dir() / "travek"; }
  fs::path library() const { return dir() / "libdoctor.so"; }
  fs::path record() const { return root_ / "argv.txt"; }
  fs::path work() const {
    fs::create_directories(root_ / "work");
    return root_ / "work";
  }

  // bin/<name>: writes its argv, one word a line, to record(), prints a line, then runs
  // `tail` (shell text, e.g. "exit 3").
  void WriteProgram(const std::string& name, const std::string& tail = "exit 0") const {
    travek::testing::WriteFile(dir() / "bin" / name,
                               "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record().string() +
                                   "'\necho 'task program ran'\n" + tail + "\n",
                               0755);
  }
  std::string Recorded() const {
    return fs::exists(record()) ? travek::testing::ReadFile(record()) : std::string("<not run>");
  }

 private:
  travek::testing::TempDir root_{"doctor-layout"};
};

}  // namespace doctor_test
