// The report entry: reads report.ini from a result archive and runs the report program.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "bounds/bounds_checked.h"
#include "common/terminal_text.h"
#include "doctor/doctor.h"
#include "internal.h"
#include "memwatch/result_layout.h"
#include "travek_security/safe_unpack.h"

namespace {

constexpr doctor_task_info kReportTemplate = {"memalloc", 1, 0, "bin/memalloc_report"};
// The memalloc task writes a report.ini of a few short lines. The ini reader grows its arrays
// by four slots at a time, so its cost rises with the square of the line count: a crafted
// file of some hundred kilobytes would keep the command busy for minutes.
constexpr off_t kMaxIniSize = 16 * 1024;
// What tar answers for an archive it cannot unpack; the entry answers the same.
constexpr int kUnpackFailed = 2;

struct IniDeleter {
  void operator()(ini* object) const { destroy_ini(object); }
};
using IniPtr = std::unique_ptr<ini, IniDeleter>;

struct FreeDeleter {
  void operator()(char* text) const { free(text); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

// The task type of report.ini as printed: it comes from the archive, so its control
// characters are shown as escapes, as everything of an archive is.
std::string ShownType(const char* type) { return type != nullptr ? travek::TerminalEscaped(type) : "(null)"; }

// The archive's name without its directory and without a trailing ".tar", in place.
char* ArchiveBaseName(char* archive_copy) {
  char* slash = strrchr(archive_copy, '/');
  char* base = slash != nullptr ? slash + 1 : archive_copy;
  remove_suffix(base, ".tar");
  return base;
}

// Unpacks only <base>/report.ini, into a directory of the unpack routine's own where it is
// read: the report program puts the result's names in place after its own checks, so
// nothing reaches the working directory from here, and a refused archive leaves nothing.
// The member is judged by its header before a byte of it is written (a plain file of at
// most kMaxIniSize bytes).
int UnpackReportIni(travek::security::Staging& staging, const char* archive, const char* base) {
  const std::string member = travek::memwatch::report_ini_path(base);
  if (member.size() >= DOCTOR_PATH_SIZE) {
    error_print("Failed to get report ini file path.");
    return -1;
  }
  travek::security::UnpackResult unpacked =
      staging.unpack({.archive = archive,
                      .names = {member},
                      .limits = {{member, static_cast<std::uint64_t>(kMaxIniSize)}},
                      .require_all = true});
  // A link where report.ini would arrive refuses the archive here already, as the report
  // program would when it moves the result in.
  if (unpacked) unpacked = staging.check_move({member});
  if (unpacked) return 0;
  const std::string shown = travek::TerminalEscaped(member);
  if (unpacked.name == member && unpacked.error == travek::security::UnpackError::kType) {
    error_print("The ini file is not a regular file: %s\n", shown.c_str());
    return EINVAL;
  }
  if (unpacked.name == member && unpacked.error == travek::security::UnpackError::kSize) {
    error_print("The ini file is too large: %s\n", shown.c_str());
    return EFBIG;
  }
  error_print("Failed to unpack %s: %s\n", travek::TerminalEscaped(archive).c_str(), unpacked.message.c_str());
  return kUnpackFailed;
}

// The argument vector for the report program: the archive's name, when it begins with
// "-", as "./<name>", so that the program reads it as the name it is and not as an option.
// The new word lives in *word; the caller's vector is left as it is.
std::vector<char*> ReportArguments(int argc, char** argv, int archive_index, std::string* word) {
  std::vector<char*> args(argv, argv + argc + 1);
  if (argv[archive_index][0] == '-') {
    *word = std::string("./") + argv[archive_index];
    args[archive_index] = word->data();
  }
  return args;
}

// Reads <dir>/<base>/report.ini.
int load_report_ini(const char* dir, const char* base, IniPtr* out) {
  IniPtr object(init_ini());
  if (!object) return -1;
  char path[DOCTOR_PATH_SIZE];
  if (sprintf_s(path, sizeof path, "%s/%s", dir, travek::memwatch::report_ini_path(base).c_str()) < 0) {
    error_print("Failed to get report ini file path.");
    return -1;
  }
  // The member comes from an unchecked archive: a link, a device or a fifo is not read.
  struct stat st {};
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    error_print("The ini file is not a regular file: %s\n", travek::TerminalEscaped(path).c_str());
    return EINVAL;
  }
  if (st.st_size > kMaxIniSize) {
    error_print("The ini file is too large: %s\n", travek::TerminalEscaped(path).c_str());
    return EFBIG;
  }
  const int rc = parse_ini(path, object.get());
  if (rc != 0) return rc;
  *out = std::move(object);
  return 0;
}

int init_report_info(const char* type) {
  debug_print("task: %s report enter\n", ShownType(type).c_str());
  char* so_dir = nullptr;
  if (doctor::library_directory(&so_dir) != doctor::LibraryDirError::kNone) {
    perror_print("error: get quarn so path error");
    return errno;
  }
  free(g_r_conf.so_dir);
  g_r_conf.so_dir = so_dir;
  if (getcwd(g_r_conf.cwd, sizeof g_r_conf.cwd) == nullptr) {
    const int err = errno;
    perror_print("error: get quarn plugin pwd failed");
    return err;
  }
  if (type == nullptr || strcmp(type, kReportTemplate.name) != 0) return 0;
  doctor_task_info resolved;
  const int rc = doctor::resolve_call_name(kReportTemplate, g_r_conf.so_dir, &resolved);
  if (rc == ENOMEM) {
    errno = ENOMEM;
    perror_print("error: duplicate call_name of r_infos failed");
    return -1;
  }
  if (rc != 0) {
    error_print("failed to initialize %s binary path.", kReportTemplate.name);
    return -1;
  }
  r_info = resolved;
  return 0;
}

}  // namespace

extern "C" {

int check_help(int argc, char** argv) {
  if (argv == nullptr) return 0;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return 1;
  }
  return 0;
}

int check_report(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr) return -1;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    if ((strcmp(argv[i], "-i") == 0 || strcmp(argv[i], "--input") == 0) && argv[i + 1] != nullptr) {
      return i + 1;
    }
  }
  return -1;
}

int report_memalloc(int argc, char** argv) {
  debug_print("memalloc report start\n");
  argv[0] = r_info.call_name;
  return execvp_cmd(r_info.call_name, argc, argv);
}

int diagnosis_report_enter(int argc, char** argv) {
  if (doctor::parse_log_level_option(argc, argv) != 0) return -1;
  const int archive_index = check_report(argc, argv);
  if (check_help(argc, argv) != 0 || archive_index <= 0) {
    printf("Usage: travek report [-h | --help] [-i <task_result>]\n\n");
    return 0;
  }
  const char* archive = argv[archive_index];
  CText archive_copy(strdup(archive));
  if (!archive_copy) return -1;
  const char* base = ArchiveBaseName(archive_copy.get());
  // An empty name, "." or ".." would not put report.ini in a directory of its own below
  // the working directory.
  if (base[0] == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
    error_print("Failed to get report ini file path.");
    return -1;
  }
  IniPtr report_ini;
  int rc = 0;
  try {
    // Gone, with what it holds, before the report program runs.
    travek::security::Staging staging(".");
    rc = UnpackReportIni(staging, archive, base);
    if (rc != 0) return rc;
    rc = load_report_ini(staging.path_of("").c_str(), base, &report_ini);
    if (rc != 0) return rc;
  } catch (const std::exception& failure) {
    error_print("Failed to read the report ini file of %s: %s\n", travek::TerminalEscaped(archive).c_str(),
                travek::TerminalEscaped(failure.what()).c_str());
    return -1;
  }
  const char* type = get_ini_value(report_ini.get(), "report", "task");
  rc = init_report_info(type);
  if (rc != 0) return rc;
  if (type == nullptr || strcmp(type, kReportTemplate.name) != 0) {
    error_print("Unknown report task type: %s\n", ShownType(type).c_str());
    return 129;
  }
  std::string dashed_name;
  std::vector<char*> args = ReportArguments(argc, argv, archive_index, &dashed_name);
  rc = doctor::run_task(report_memalloc, argc, args.data());
  argv[0] = args[0];
  return rc;
}

}  // extern "C"
