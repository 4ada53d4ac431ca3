// The report entry: reads report.ini from a result archive and runs the report program.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "bounds/bounds_checked.h"
#include "doctor/doctor.h"
#include "internal.h"

namespace {

constexpr doctor_task_info kReportTemplate = {"memalloc", 1, 0, "bin/memalloc_report"};
constexpr const char* kIniName = "report.ini";
// The memalloc task writes a report.ini of a few short lines. The ini reader grows its arrays
// by four slots at a time, so its cost rises with the square of the line count: a crafted
// file of some hundred kilobytes would keep the command busy for minutes.
constexpr off_t kMaxIniSize = 16 * 1024;

struct IniDeleter {
  void operator()(ini* object) const { destroy_ini(object); }
};
using IniPtr = std::unique_ptr<ini, IniDeleter>;

struct FreeDeleter {
  void operator()(char* text) const { free(text); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// The archive's name without its directory and without a trailing ".tar", in place.
char* ArchiveBaseName(char* archive_copy) {
  char* slash = strrchr(archive_copy, '/');
  char* base = slash != nullptr ? slash + 1 : archive_copy;
  remove_suffix(base, ".tar");
  return base;
}

// Unpacks only <base>/report.ini: the archive is not checked yet, and the report program
// extracts the rest after its own check. The archive is only ever the value of -f, owners
// and modes from the archive are not applied, and a colon never makes it a remote archive.
int ExtractReportIni(const char* archive, const char* base) {
  char member[DOCTOR_PATH_SIZE];
  if (sprintf_s(member, sizeof member, "%s/%s", base, kIniName) < 0) {
    error_print("Failed to get report ini file path.");
    return -1;
  }
  char tar[] = "tar";
  char force_local[] = "--force-local";
  char no_same_owner[] = "--no-same-owner";
  char no_same_permissions[] = "--no-same-permissions";
  char extract[] = "-x";
  char file_option[] = "-f";
  char end_of_options[] = "--";
  // "-" alone would make tar read standard input.
  char stdin_named_file[] = "./-";
  char* file = strcmp(archive, "-") == 0 ? stdin_named_file : const_cast<char*>(archive);
  char* argv[] = {tar, force_local, no_same_owner, no_same_permissions, extract, file_option,
                  file, end_of_options, member, nullptr};
  constexpr int argc = static_cast<int>(sizeof argv / sizeof argv[0]) - 1;
  // Root unpacks an archive nobody has checked yet: whatever tar creates from it (a device
  // node named report.ini, say) must be reachable by root alone.
  constexpr int kOwnerOnly = 077;
  return doctor::run_program(tar, argc, argv, kOwnerOnly);
}

int load_report_ini(const char* base, IniPtr* out) {
  IniPtr object(init_ini());
  if (!object) return -1;
  char path[DOCTOR_PATH_SIZE];
  if (sprintf_s(path, sizeof path, "%s/%s", base, kIniName) < 0) {
    error_print("Failed to get report ini file path.");
    return -1;
  }
  // The member comes from an unchecked archive: a link, a device or a fifo is not read.
  struct stat st {};
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    error_print("The ini file is not a regular file: %s\n", path);
    return EINVAL;
  }
  if (st.st_size > kMaxIniSize) {
    error_print("The ini file is too large: %s\n", path);
    return EFBIG;
  }
  const int rc = parse_ini(path, object.get());
  if (rc != 0) return rc;
  *out = std::move(object);
  return 0;
}

int init_report_info(const char* type) {
  debug_print("task: %s report enter\n", OrNull(type));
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
  // An empty name or ".." would put report.ini outside the working directory.
  if (base[0] == '\0' || strcmp(base, "..") == 0) {
    error_print("Failed to get report ini file path.");
    return -1;
  }
  int rc = ExtractReportIni(archive, base);
  if (rc != 0) return rc;

  IniPtr report_ini;
  rc = load_report_ini(base, &report_ini);
  if (rc != 0) return rc;
  const char* type = get_ini_value(report_ini.get(), "report", "task");
  rc = init_report_info(type);
  if (rc != 0) return rc;
  if (type == nullptr || strcmp(type, kReportTemplate.name) != 0) {
    error_print("Unknown report task type: %s\n", OrNull(type));
    return 129;
  }
  return doctor::run_task(report_memalloc, argc, argv);
}

}  // extern "C"
