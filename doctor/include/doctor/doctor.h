// libdoctor: the library behind `travek doctor TASK ...` and `travek report -i <result>.tar`.
// Everything here has C linkage and is exported; results are 0 for success unless noted.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DOCTOR_PATH_SIZE 4096

#if defined(__GNUC__)
#define DOCTOR_API __attribute__((visibility("default")))
#define DOCTOR_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define DOCTOR_API
#define DOCTOR_PRINTF(f, a)
#endif

// The task program a record serves: call_name is resolved against the library's directory
// when relative is 1.
struct doctor_task_info {
  const char* name;
  int32_t relative;
  uint64_t reserved;
  char call_name[DOCTOR_PATH_SIZE];
};

// Where the library file lies and the working directory when an entry ran.
struct doctor_dir_conf {
  char* so_dir;
  char cwd[DOCTOR_PATH_SIZE];
};

typedef int (*doctor_task_handler)(int argc, char** argv);

DOCTOR_API extern struct doctor_task_info t_info;
DOCTOR_API extern struct doctor_task_info r_info;
DOCTOR_API extern struct doctor_dir_conf r_conf;
DOCTOR_API extern struct doctor_dir_conf g_r_conf;
DOCTOR_API extern int32_t g_log_level;
DOCTOR_API extern volatile sig_atomic_t SIGINT_FLAG;
DOCTOR_API extern volatile sig_atomic_t SIGTERM_FLAG;
DOCTOR_API extern volatile sig_atomic_t SIGQUIT_FLAG;
DOCTOR_API extern const char* g_diagnosis_usage_string;
DOCTOR_API extern const char* g_diagnosis_more_info_string;
DOCTOR_API extern char g_midr_el1_info[DOCTOR_PATH_SIZE];

// Doctor command: argv[0] is the task word.
DOCTOR_API int diagnosis_task_enter(int argc, char** argv);
DOCTOR_API int task_help(int argc, char** argv);
DOCTOR_API int task_memalloc(int argc, char** argv);
DOCTOR_API void diagnosis_list_commands(void);
// Runs path (looked up on PATH when bare) with argv in a child and waits for it: the child's
// exit code, 128 + the signal number when a signal ended it, or an error number.
DOCTOR_API int execvp_cmd(const char* path, int count, char** argv);
DOCTOR_API int memory_enter(void);
DOCTOR_API void sigint_handler(int signo);
DOCTOR_API void sigterm_handler(int signo);
DOCTOR_API void sigquit_handler(int signo);

// Report command: runs bin/memalloc_report for the archive after -i/--input.
DOCTOR_API int diagnosis_report_enter(int argc, char** argv);
DOCTOR_API int check_help(int argc, char** argv);
DOCTOR_API int check_report(int argc, char** argv);
DOCTOR_API int report_memalloc(int argc, char** argv);

// Processor check and levelled console output.
DOCTOR_API int get_midr_el1(void);
DOCTOR_API int check_cpu_is_veltrin(const char* midr);
DOCTOR_API void debug_print(const char* format, ...) DOCTOR_PRINTF(1, 2);
DOCTOR_API void info_print(const char* format, ...) DOCTOR_PRINTF(1, 2);
DOCTOR_API void warning_print(const char* format, ...) DOCTOR_PRINTF(1, 2);
DOCTOR_API void error_print(const char* format, ...) DOCTOR_PRINTF(1, 2);
DOCTOR_API void perror_print(const char* text);

// Ini reader: sections and entries live in preallocated slots that grow by four.
typedef struct entry {
  char* key;
  char* value;
} entry;

typedef struct section {
  char* name;
  entry** entries;
  uint64_t count;
  uint64_t capacity;
} section;

typedef struct ini {
  section** sections;
  uint64_t count;
  uint64_t capacity;
} ini;

DOCTOR_API entry* init_entry(void);
DOCTOR_API void destroy_entry(entry* e);
DOCTOR_API section* init_section(void);
DOCTOR_API int expand_entries(section* s);
DOCTOR_API int add_entry(section* s, const char* key, const char* value);
DOCTOR_API void destroy_section(section* s);
DOCTOR_API ini* init_ini(void);
DOCTOR_API int expand_sections(ini* i);
DOCTOR_API int add_section(ini* i, const char* name);
DOCTOR_API void destroy_ini(ini* i);
DOCTOR_API int get_valid_line(char* line);
DOCTOR_API int parse_ini(const char* path, ini* i);
DOCTOR_API const char* get_ini_value(const ini* i, const char* section_name, const char* key);
DOCTOR_API int str_is_empty(const char* text);
DOCTOR_API char* str_strip(char* text, const char* set);
DOCTOR_API int close_file(FILE* stream);
DOCTOR_API void remove_suffix(char* text, const char* suffix);

#ifdef __cplusplus
}
#endif
