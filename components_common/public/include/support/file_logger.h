// The rotating file logger: log lines written straight into a file of the caller's
// directory, without the suite's logging library.
//
// Line: time|pid:tid|file:line|function|LEVEL|message, the time as
// "%Y-%m-%d  %H:%M:%S %a". A file that reaches MAX_BYTES is compressed into F.1.zip (one
// deflated member named after F), the older backup moving to F.2.zip, and starts empty
// again. The new backup is written whole as F.1.zip.tmp first and flushed, then F is
// emptied, and only then do the backups move: a rotation that is killed or fails before F
// is emptied (a full disk) leaves every backup as it was and the lines in F; one killed
// after leaves them in F.1.zip.tmp alone, and the next rotation puts that in place, so
// every line stays in one place only. F holds whole lines only: a line that fits only in
// part (a full disk) is cut away again, and so is the part of a line that a writer killed in
// the middle of it wrote, before the next line or rotation. A file that was removed or
// replaced is reopened before the next line. Files are created owner-only (0600). Only a
// regular file is written: a FIFO, a device or a socket at F's name is never waited on or
// written to; its lines are dropped, with one line on standard error (COMMON()).
//
// Several processes may append to one file: every append and rotation holds an exclusive
// flock on the file, so no line is lost to a rotation made by another process. The lock is
// waited for kLineFileLockWait at most: without it the line is appended as it is and
// nothing is rotated; a rotation that holds the lock meanwhile keeps such a line in the
// emptied file. A forked child opens the file again before its first line: a descriptor
// inherited across fork shares the parent's lock, which would then exclude nothing.
// close_log() switches the facility off for the process and the programs it starts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/logger.h"

namespace travek::support::file_log {

inline constexpr LogLevel LOG_LEVEL = LogLevel::WARNING;
inline constexpr std::uint64_t MAX_BYTES = 10485760;
inline constexpr int BACKUP_COUNT = 2;
inline constexpr const char* CLOSE_LOG_FLAG = "CLOSE_LOG_FLAG";

// The name of a log file's n-th backup, from 1 (the newest) to the handler's backup_count.
inline std::string backup_name(const std::string& path, int n) { return path + "." + std::to_string(n) + ".zip"; }

// Every directory or file failure of init_log: callers fall back to another place.
class LogInitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LogHandlerOptions {
  std::uint64_t max_bytes = MAX_BYTES;
  int backup_count = BACKUP_COUNT;
  // Backups are always ZIP archives; another name falls back to it.
  std::string method = "ZIP";
  // After a failed rotation the next try waits this long, doubling up to the maximum.
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{300000};
};

// One file output.
class LogHandler {
 public:
  // Opens (creating 0600) the file for appending; LogInitError when it cannot (a FIFO, a
  // device or a socket there is no error: the lines are dropped while it stays there).
  explicit LogHandler(std::string path, LogHandlerOptions options = {});
  ~LogHandler();
  LogHandler(const LogHandler&) = delete;
  LogHandler& operator=(const LogHandler&) = delete;

  // Appends the line and a line feed, reopening and rotating first when due.
  void emit(const std::string& line);
  // Closes and opens the path again.
  void reopen();
  // Sets mode 0600 on the open file (never on a device such as /dev/null, which is not opened).
  void restrict_mode();
  const std::string& path() const { return path_; }
  // Rotations tried so far, successful or not.
  unsigned rotation_attempts() const { return rotation_attempts_; }

 private:
  bool open_file();
  // Notes that a FIFO, a device or a socket stands at the path (told once for each); false.
  bool refuse(const struct stat& st);
  bool is_current() const;
  bool rotate();

  std::string path_;
  LogHandlerOptions options_;
  int fd_ = -1;           // only ever a regular file
  pid_t opened_by_ = -1;  // the process whose own open file the descriptor is
  dev_t dev_ = 0;         // of the open file, or of the refused one
  ino_t ino_ = 0;
  bool refused_ = false;
  unsigned rotation_attempts_ = 0;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point next_rotation_{};
};

// The line of a record (without the line feed).
std::string format_line(LogLevel level, const SourceLocation& where, const std::string& message);

// The file logger of a name, or a NullLog while CLOSE_LOG_FLAG is set. The logger's name is
// file_name up to its first ".", with "-" and the flag when log_flag is not empty; the file
// is base_log_dir/file_name. A second call for a name replaces the logger's file output.
// Throws LogInitError when the directory or the file cannot be made.
std::shared_ptr<Logger> init_log(const std::string& file_name, const std::string& base_log_dir,
                                 const std::string& log_flag = "", LogLevel log_level = LOG_LEVEL);
// The same with the handler's options (rotation size, back-off).
std::shared_ptr<Logger> init_log(const std::string& file_name, const std::string& base_log_dir,
                                 const std::string& log_flag, LogLevel log_level, const LogHandlerOptions& options);
// Sets CLOSE_LOG_FLAG to "1": from then on init_log gives null loggers, here and in the
// processes this one starts.
void close_log();
// Closes and reopens every file output of a file logger; other loggers are left alone.
void reopen_logger_file(Logger& logger);
// The path of a file logger's output; "" for any other logger.
std::string output_path(Logger& logger);
// Sets the level of the process's file logger of that name; none of that name: nothing.
void set_logger_level(const std::string& name, LogLevel level);

}  // namespace travek::support::file_log
