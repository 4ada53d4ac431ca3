// The doctor entry and what both entries share: the log-level pre-scan, the task records,
// the help texts, the fork-and-exec runner and the signal flags.
#include <dlfcn.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "bounds/bounds_checked.h"
#include "common/spawn.h"
#include "doctor/doctor.h"
#include "internal.h"

extern "C" {

// Runs one doctor task from a command line whose first word names it. diagnosis_task_enter
// installs the signal handlers, applies the log level, fills the shared r_conf and t_info records,
// checks the processor and then looks the word up in the task table. The memalloc task takes its
// program path from t_info, so the records must be filled before its handler runs. That program
// runs in a forked child, whose exit code travels back as the entry's result.
doctor_task_info t_info;
doctor_task_info r_info;
doctor_dir_conf r_conf;
doctor_dir_conf g_r_conf;
volatile sig_atomic_t SIGINT_FLAG = 0;
volatile sig_atomic_t SIGTERM_FLAG = 0;
volatile sig_atomic_t SIGQUIT_FLAG = 0;
const char* g_diagnosis_usage_string = "travek doctor [-h | --help] TASK [ARGS]";
const char* g_diagnosis_more_info_string =
    "See 'travek doctor TASK --help' for more information on a specific task.";

}  // extern "C"

namespace {

struct SubTask {
  const char* name;
  doctor_task_handler handler;
  const char* description;
};

// Both the dispatch loop and the help listing walk this table, so a new row becomes callable and
// listed at once, in row order.
constexpr SubTask kSubTasks[] = {
    {"help", task_help, "Get help information"},
    {"memalloc", task_memalloc, "Run the memory allocate collection and analysis task"},
};

constexpr doctor_task_info kTaskTemplate = {"memalloc", 1, 0, "bin/memalloc"};

// argv[0] is replaced by this word when help is asked for with an option.
char kHelpWord[] = "help";

bool StartsWithDash(const char* word) { return word != nullptr && word[0] == '-'; }
bool Equals(const char* word, const char* text) { return word != nullptr && strcmp(word, text) == 0; }

void PrintUsageError() { error_print("\n Usage: %s\n", g_diagnosis_usage_string); }

bool InstallFlagHandler(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // SA_RESTART lets restartable system calls resume after a handler has set its flag, instead of
  // failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(signo, &action, nullptr) == 0;
}

// Index one past the last word the pre-scan looks at. For "doctor " as argv[0] the window
// ends before the task word: the first word without '-' that is no option's value.
int ScanEnd(int argc, char** argv) {
  if (!Equals(argv[0], "doctor ")) return argc;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) return i;
    if (StartsWithDash(argv[i])) continue;
    // A plain word straight after "doctor " is the task itself, so the window is empty.
    if (i == 1) return 1;
    const char* before = argv[i - 1];
    // A plain word after a dashed option counts as its value, except after --package, which takes
    // none here. For "doctor " -l 0 memalloc -l 9 the 0 is passed over and 3 is returned, leaving
    // the second -l to the task.
    if (!StartsWithDash(before) || Equals(before, "--package")) return i;
  }
  return argc;
}

void FreeSoDir(doctor_dir_conf* conf) {
  free(conf->so_dir);
  conf->so_dir = nullptr;
}

// Returns 0 with r_conf filled, or a nonzero code. On success r_conf owns the directory string
// until the next call replaces it.
int init_task_info(int argc, char** argv) {
  (void)argc;
  char* so_dir = nullptr;
  switch (doctor::library_directory(&so_dir)) {
    case doctor::LibraryDirError::kNone:
      break;
    case doctor::LibraryDirError::kNotFound:
      perror_print("error: get doctor so path error");
      return errno;
    case doctor::LibraryDirError::kNameCopy:
      error_print("error: strdup of dli_fname failed");
      return errno;
    case doctor::LibraryDirError::kDirCopy:
      error_print("error: strdup of dir_name failed");
      return errno;
  }
  // Releases the string of an earlier call, so repeated entries in one process do not leak it.
  FreeSoDir(&r_conf);
  r_conf.so_dir = so_dir;
  if (getcwd(r_conf.cwd, sizeof r_conf.cwd) == nullptr) {
    const int err = errno;
    perror_print("error: get doctor plugin pwd failed");
    FreeSoDir(&r_conf);
    return err;
  }
  // Tasks without a program of their own, such as help, stop here and leave t_info as it was.
  if (!Equals(argv[0], kTaskTemplate.name)) return 0;
  doctor_task_info resolved;
  const int rc = doctor::resolve_call_name(kTaskTemplate, r_conf.so_dir, &resolved);
  if (rc == ENOMEM) {
    error_print("failed to allocate memory for call_name");
    FreeSoDir(&r_conf);
    return ENOMEM;
  }
  if (rc != 0) {
    error_print("failed to initialize %s binary path.", kTaskTemplate.name);
    FreeSoDir(&r_conf);
    return -1;
  }
  // Copied only once resolution has succeeded, so t_info never holds a half-built path.
  t_info = resolved;
  return 0;
}

}  // namespace

namespace doctor {

// Returns 0 when the option is absent or valid and -1 after reporting a bad value. Scanning
// continues after a match, so the last valid level wins, and levels set before a bad one stay in
// force.
int parse_log_level_option(int argc, char** argv) {
  if (argc < 2 || argv == nullptr) return 0;
  const int end = ScanEnd(argc, argv);
  for (int i = 1; i < end; ++i) {
    if (!Equals(argv[i], "-l") && !Equals(argv[i], "--log-level")) continue;
    // A trailing option with no word after it is ignored rather than reported.
    if (i == argc - 1) return 0;
    const char* value = argv[i + 1];
    if (value == nullptr) return 0;
    if (StartsWithDash(value)) {
      error_print("argument -l/--log-level expected one argument\n");
      return -1;
    }
    // Exactly one digit from 0 to 3 passes, so "10" and the empty string are both refused.
    if (strlen(value) != 1 || value[0] < '0' || value[0] > '3') {
      error_print("argument -l/--log-level invalid choice: %s (choose from 0,1,2,3)\n", value);
      return -1;
    }
    g_log_level = value[0] - '0';
    // Skips the value just consumed.
    ++i;
  }
  return 0;
}

int run_task(doctor_task_handler handler, int argc, char** argv) {
  debug_print("task argc: %d\n", argc);
  for (long i = 0; i < argc && argv[i] != nullptr; ++i) debug_print("task argv[%ld]: %s\n", i, argv[i]);
  return handler(argc, argv);
}

// Finds the directory by asking the loader which file contains diagnosis_task_enter. On success
// the caller must free *dir; on failure it is null and errno holds the reason.
LibraryDirError library_directory(char** dir) {
  *dir = nullptr;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&diagnosis_task_enter), &info) == 0 || info.dli_fname == nullptr) {
    errno = ENOENT;  // dladdr reports no reason of its own
    return LibraryDirError::kNotFound;
  }
  // dirname may modify its argument and return a pointer into it, so it works on a copy, and its
  // result is duplicated before that copy is freed.
  char* name_copy = strdup(info.dli_fname);
  if (name_copy == nullptr) return LibraryDirError::kNameCopy;
  *dir = strdup(dirname(name_copy));
  const int err = errno;
  free(name_copy);
  if (*dir == nullptr) {
    errno = err;
    return LibraryDirError::kDirCopy;
  }
  return LibraryDirError::kNone;
}

// Fills record from templ, putting so_dir in front when relative is 1: "/opt/lib" and
// "bin/memalloc" give "/opt/lib/bin/memalloc". Returns ENOMEM if the copy fails and -1 if the
// formatting does.
int resolve_call_name(const doctor_task_info& templ, const char* so_dir, doctor_task_info* record) {
  // The template keeps its relative path, so every entry resolves the same program.
  char* relative_path = strdup(templ.call_name);
  if (relative_path == nullptr) return ENOMEM;
  *record = templ;
  int rc = 0;
  if (templ.relative == 1) {
    rc = sprintf_s(record->call_name, sizeof record->call_name, "%s/%s", so_dir, relative_path) < 0 ? -1 : 0;
  }
  free(relative_path);
  return rc;
}

}  // namespace doctor

extern "C" {

void sigint_handler(int) { SIGINT_FLAG = 1; }
void sigterm_handler(int) { SIGTERM_FLAG = 1; }
void sigquit_handler(int) { SIGQUIT_FLAG = 1; }

void diagnosis_list_commands(void) {
  puts(" The most commonly used travek doctor sub tasks are:");
  for (const SubTask& task : kSubTasks) {
    // Pads names to eight columns, the length of "memalloc", so the descriptions line up.
    printf("   %-*s   ", 8, task.name);
    printf("%s\n", task.description);
  }
}

int task_help(int, char**) {
  printf("\n Usage: %s\n\n", g_diagnosis_usage_string);
  diagnosis_list_commands();
  printf("\n %s\n\n", g_diagnosis_more_info_string);
  return 0;
}

int task_memalloc(int argc, char** argv) {
  // The child sees the resolved program path as its argv[0] instead of the task word.
  argv[0] = t_info.call_name;
  return execvp_cmd(t_info.call_name, argc, argv);
}

int memory_enter(void) {
  info_print("Mock memory task logic\n");
  return 0;
}

int execvp_cmd(const char* path, int count, char** argv) { return doctor::run_program(path, count, argv); }

}  // extern "C"

namespace doctor {

// count only bounds the debug listing; execvp reads argv up to its null pointer, so the array must
// end with one.
int run_program(const char* path, int count, char** argv) {
  if (path == nullptr || argv == nullptr) return EINVAL;
  debug_print("cmd:%s\n", path);
  for (int i = 0; i < count && argv[i] != nullptr; ++i) debug_print("argv[%d]:\t%s\n", i, argv[i]);

  // Everything the child needs is prepared here: after fork it only makes async-signal-safe
  // calls. A close-on-exec pipe carries the errno of a failed exec back to the parent. The
  // runner forks itself (not common/spawn.h's Spawn) for the child's own failure message;
  // the child state is Spawn's.
  std::optional<travek::Pipe> exec_error = travek::OpenPipe();
  if (!exec_error) {
    const int err = errno;
    perror_print("error: execvp fork failed");
    return err;
  }
  // Buffered lines would otherwise be written twice, or lost, once stdout is a file.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    // Closing the pipe may change errno, so the fork's error is restored before it is printed.
    exec_error.reset();
    errno = err;
    perror_print("error: execvp fork failed");
    return err;
  }
  if (pid == 0) {
    exec_error->readEnd.reset();
    travek::ResetSignalsInChild();
    execvp(path, argv);
    const int err = errno;
    travek::WriteAll(exec_error->writeEnd.get(), &err, sizeof err);
    // _exit skips the exit handlers and stdio buffers inherited from the parent. The errno doubles
    // as the exit code, so a missing program ends with ENOENT, which the parent then returns.
    _exit(err);
  }
  // The parent must drop its own write end first, or the read below would never reach end of file
  // after a successful exec.
  exec_error->writeEnd.reset();
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(exec_error->readEnd.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  exec_error.reset();
  // A full int arrives only when exec failed; a successful exec closes the pipe and the read gives
  // 0. Either way the child is still waited for below, so no zombie remains.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    errno = exec_errno;
    perror_print("error: execvp failed");
  }

  const std::optional<travek::ExitStatus> status = travek::WaitExit(pid);
  if (!status) {
    const int err = errno;
    perror_print("error: execvp waitpid failed");
    return err;
  }
  // A signal-ended child gives 128 + the signal number.
  const int code = status->ShellCode();
  if (code != 0) debug_print("[diagnosis] the return code for program operation is\xef\xbc\x9a%d\n", code);
  return code;
}

}  // namespace doctor

extern "C" {

// Usage errors return 129 and failed setup steps return -1 or an error number; otherwise the
// result is the task's own. argv[0] may be replaced in the caller's array.
int diagnosis_task_enter(int argc, char** argv) {
  if (!InstallFlagHandler(SIGINT, sigint_handler)) {
    error_print("Failed to register the sigint_handler function");
    return -1;
  }
  if (!InstallFlagHandler(SIGTERM, sigterm_handler)) {
    error_print("Failed to register the sigterm_handler function");
    return -1;
  }
  if (!InstallFlagHandler(SIGQUIT, sigquit_handler)) {
    error_print("Failed to register the sigquit_handler function");
    return -1;
  }
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) {
    PrintUsageError();
    return 129;
  }
  // Runs before the remaining steps so that their messages already follow the requested level.
  if (doctor::parse_log_level_option(argc, argv) != 0) return -1;
  if (StartsWithDash(argv[0])) {
    if (Equals(argv[0], "--help") || Equals(argv[0], "-h")) {
      // From here -h and --help take the same route as the word help, including the processor
      // check.
      argv[0] = kHelpWord;
    } else {
      error_print("Unknown option: %s\n", argv[0]);
      PrintUsageError();
      return 129;
    }
  }
  int rc = init_task_info(argc, argv);
  if (rc != 0) return rc;
  // Must precede the check below, which reads the buffer this call fills.
  rc = get_midr_el1();
  if (rc != 0) return rc;
  if (check_cpu_is_veltrin(g_midr_el1_info) == 0) {
    error_print("The doctor cmd does not support Non-Veltrin platforms\n");
    return -1;
  }
  for (const SubTask& task : kSubTasks) {
    if (Equals(argv[0], task.name)) return doctor::run_task(task.handler, argc, argv);
  }
  error_print("Unknown sub task: %s\n", argv[0]);
  PrintUsageError();
  return 129;
}

}  // extern "C"
