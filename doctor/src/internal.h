// Pieces the doctor and report entries share; not exported.
#pragma once

#include "doctor/doctor.h"

namespace doctor {

// Reads -l/--log-level into g_log_level without changing argv; 0, or -1 on a bad value.
int parse_log_level_option(int argc, char** argv);

// Lists the task's arguments at debug level and runs the handler.
int run_task(doctor_task_handler handler, int argc, char** argv);

enum class LibraryDirError { kNone, kNotFound, kNameCopy, kDirCopy };

// The directory of the library file as a heap copy for *dir (the caller frees it); errno
// tells why it failed.
LibraryDirError library_directory(char** dir);

// execvp_cmd itself: runs the program in a child and waits for it.
int run_program(const char* path, int count, char** argv);

// Resolves the task program of a record template against so_dir into *record.
int resolve_call_name(const doctor_task_info& templ, const char* so_dir, doctor_task_info* record);

}  // namespace doctor
