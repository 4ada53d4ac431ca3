// The fake machine of testing/fake_machine.h as a command, for scripts (the demo):
//
//   travek_fake_machine [--veltrin | --midr TEXT] [--no-dockerenv] [--writable DIR[:DIR...]]
//                       [--cwd DIR] [--timeout SECONDS] PROGRAM [ARGS...]
//
// runs the program inside it with this command's own standard streams and ends with its
// exit code (128 + the signal's number when a signal ended it).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "collector_common/args.h"
#include "doctor/veltrin_ids.h"
#include "testing/fake_machine.h"

namespace args = travek::args;
namespace tt = travek::testing;

int main(int argc, char** argv) {
  try {
    args::ArgumentParser parser({.prog = "travek_fake_machine",
                                 .description = "Runs a program in a private mount namespace that looks like "
                                                "an accepted machine."});
    parser.add_argument({"--veltrin"}, {.action = args::Action::StoreTrue,
                                        .help = "show the first accepted processor identifier"});
    parser.add_argument({"--midr"}, {.help = "the processor identifier text to show"});
    parser.add_argument({"--no-dockerenv"}, {.action = args::Action::StoreTrue, .help = "hide /.dockerenv"});
    parser.add_argument({"--writable"}, {.default_value = std::string(), .help = "directories whose writes are kept"});
    parser.add_argument({"--cwd"}, {.help = "the working directory inside"});
    parser.add_argument({"--timeout"}, {.type = args::as_int(), .default_value = 86400LL, .help = "seconds"});
    parser.add_argument({"command"}, {.nargs = args::Nargs::Remainder, .help = "the program and its arguments"});
    const args::Namespace ns = parser.parse_args(args::words(argc, argv));
    const auto& command = ns.get<std::vector<std::string>>("command");
    if (command.empty()) parser.error("the program to run is missing");

    tt::FakeMachine machine;
    // --veltrin wins when both options are given. Its table entry gets a newline added, while the
    // --midr text is shown exactly as typed; with neither, no identifier file is created.
    if (ns.get<bool>("veltrin")) {
      machine.midrEl1 = std::string(doctor::kVeltrinMidrTable[0]) + "\n";
    } else if (!ns.is_none("midr")) {
      machine.midrEl1 = ns.get<std::string>("midr");
    }
    // Without the option dockerEnv stays unset, so no overlay is built. The --writable directories
    // matter just with an overlay, since otherwise writes reach the real ones anyway.
    if (ns.get<bool>("no_dockerenv")) machine.dockerEnv = false;
    std::istringstream dirs(ns.get<std::string>("writable"));
    // "/a::/b" splits into "/a", "" and "/b", and the empty piece is skipped; the empty default
    // adds nothing.
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty()) machine.writable.emplace_back(dir);
    }
    tt::RunOptions options;
    if (!ns.is_none("cwd")) options.cwd = ns.get<std::string>("cwd");
    // When the time is up the child is killed with SIGKILL, so the command then ends with 128 + 9
    // = 137.
    options.timeout = std::chrono::seconds(ns.get<long long>("timeout"));

    // The helper captures the program's streams; these copies give it this command's own.
    const int in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    // The lower bound of 3 keeps the copies clear of descriptors 0 to 2, which get replaced in the
    // child. Being close-on-exec, they do not leak into the program.
    const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    // execvp takes pointers to mutable characters and `command` is const, so the words are copied;
    // `cargv` points into that copy, which must stay unchanged.
    std::vector<std::string> words = command;
    std::vector<char*> cargv;
    for (auto& word : words) cargv.push_back(word.data());
    cargv.push_back(nullptr);
    const tt::RunResult result = tt::RunInFakeMachine(
        machine,
        std::function<int()>([&] {
          // This runs in the child, after its streams were pointed at the capture files. The
          // duplicates made by dup2 are not close-on-exec and so survive into the program, and
          // nothing it prints is captured.
          dup2(in, STDIN_FILENO);
          dup2(out, STDOUT_FILENO);
          dup2(err, STDERR_FILENO);
          execvp(cargv[0], cargv.data());
          // Reached when execvp fails; standard error is this command's own again, so the user
          // sees the message.
          std::perror(cargv[0]);
          return 127;
        }),
        options);
    return result.signal != 0 ? 128 + result.signal : result.exitCode;
  } catch (const args::ParserExit& exit) {
    return exit.emit();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "travek_fake_machine: %s\n", failure.what());
    // Failures of the set-up end with 125, apart from the 127 of a program that could not be
    // started, though the program itself may return either number.
    return 125;
  }
}
