#include "support/file_logger.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/path_safety.h"
#include "common/posix.h"
#include "fork_safe.h"
#include "posix_util.h"

namespace travek::support::file_log {
namespace fs = std::filesystem;

namespace {

struct FileLogTag {};
// Guards the registry and every file output: lines of the process's threads are written
// one at a time, and never half-way across a fork.
std::mutex& facility_mutex() { return detail::fork_safe_mutex<FileLogTag>(); }

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Nothing at the name, or a regular file that a rename may replace.
bool free_or_regular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

// What a log file may not be: a FIFO or a socket would hold or swallow its lines, a device
// is nobody's log.
bool is_special(const struct stat& st) {
  return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode);
}

// Where the new backup is written until it is whole; a rotation killed meanwhile leaves it
// behind, and the next rotation removes it.
std::string pending_backup_name(const std::string& path) { return backup_name(path, 1) + ".tmp"; }

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_write_free)>;
using EntryPtr = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

// Writes a ZIP archive holding one deflated member, named `member`, with the first `size`
// bytes of the file open as `source`, and flushes it to the disk.
bool write_zip(const std::string& zip_path, const std::string& member, int source, off_t size) {
  UniqueFd out = CreateOwnerOnlyFile(zip_path, O_WRONLY | O_EXCL);
  if (!out) return false;
  ArchivePtr archive(archive_write_new(), archive_write_free);
  if (!archive || archive_write_set_format_zip(archive.get()) != ARCHIVE_OK ||
      archive_write_set_options(archive.get(), "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_open_fd(archive.get(), out.get()) != ARCHIVE_OK) {
    return false;
  }
  EntryPtr entry(archive_entry_new(), archive_entry_free);
  if (!entry) return false;
  archive_entry_set_pathname(entry.get(), member.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
  if (archive_write_header(archive.get(), entry.get()) != ARCHIVE_OK) return false;
  char buf[65536];
  off_t done = 0;
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(sizeof buf), size - done));
    const ssize_t n = ::pread(source, buf, want, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (archive_write_data(archive.get(), buf, static_cast<size_t>(n)) != n) return false;
    done += n;
  }
  return archive_write_close(archive.get()) == ARCHIVE_OK && ::fsync(out.get()) == 0 && out.reset();
}

// Reads the first `size` bytes of the file open as `fd` at `offset`; false when fewer are there.
bool read_at(int fd, char* buf, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, buf, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Appends what the file open as `fd` holds from `offset` to its end to `out`.
bool read_from(int fd, off_t offset, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

// What a pending backup that a killed or failed rotation left holds.
enum class Pending {
  kUnfinished,  // cut short (or no backup at all): the lines are still in the file
  kInFile,      // whole, and the file still begins with its lines: it was not emptied
  kOnlyCopy,    // whole, and the file was emptied: the lines are there alone
};

using ReaderPtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// Reads the pending backup through (the reader checks the member's CRC) and compares its
// member with the start of the file open as `fd`.
Pending examine_pending(const std::string& pending, int fd) {
  const UniqueFd in(::open(pending.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  ReaderPtr archive(archive_read_new(), archive_read_free);
  struct archive_entry* entry = nullptr;
  if (!in || !archive || archive_read_support_format_zip_seekable(archive.get()) != ARCHIVE_OK ||
      archive_read_open_fd(archive.get(), in.get(), 65536) != ARCHIVE_OK ||
      archive_read_next_header(archive.get(), &entry) != ARCHIVE_OK) {
    return Pending::kUnfinished;
  }
  std::vector<char> member(65536);
  std::vector<char> file(member.size());
  off_t offset = 0;
  bool same = true;
  for (;;) {
    const la_ssize_t n = archive_read_data(archive.get(), member.data(), member.size());
    if (n < 0) return Pending::kUnfinished;
    if (n == 0) break;
    const auto size = static_cast<size_t>(n);
    same = same && read_at(fd, file.data(), size, offset) && std::memcmp(member.data(), file.data(), size) == 0;
    offset += n;
  }
  if (archive_read_next_header(archive.get(), &entry) != ARCHIVE_EOF) return Pending::kUnfinished;
  return same ? Pending::kInFile : Pending::kOnlyCopy;
}

// Moves the backups up by one, the oldest dropped, and gives the pending backup the name of
// backup 1. A rename that fails on the way is undone, and the pending backup stays for the
// next rotation (only the oldest backup, which the rotation drops, may be gone).
bool place_pending(const std::string& path, int backup_count) {
  std::vector<int> moved;
  bool placed = true;
  for (int n = backup_count - 1; n >= 1 && placed; --n) {
    const std::string from = backup_name(path, n);
    if (!lexists(from)) continue;
    placed = ::rename(from.c_str(), backup_name(path, n + 1).c_str()) == 0;
    if (placed) moved.push_back(n);
  }
  placed = placed && ::rename(pending_backup_name(path).c_str(), backup_name(path, 1).c_str()) == 0;
  if (!placed) {
    for (auto n = moved.rbegin(); n != moved.rend(); ++n) {
      (void)::rename(backup_name(path, *n + 1).c_str(), backup_name(path, *n).c_str());
    }
  }
  return placed;
}

// Finishes what a killed or failed rotation left as the pending backup: one that holds the
// only copy of its lines gets its place, any other goes.
bool take_up_pending(const std::string& path, int fd, int backup_count) {
  const std::string pending = pending_backup_name(path);
  struct stat st {};
  if (::lstat(pending.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode) && examine_pending(pending, fd) == Pending::kOnlyCopy) return place_pending(path, backup_count);
  return ::unlink(pending.c_str()) == 0;
}

// Moves the backups up by one and puts the file's content in backup 1, then empties the
// file. The file stays the same inode, so processes appending to it keep a valid descriptor.
// The new backup is written whole under a name of its own before the file is emptied, and
// the backups move only after that: a rotation that is killed or fails before the file is
// emptied leaves every backup as it found it and the lines in the file; one killed after
// leaves the lines in the pending backup alone, and the next rotation puts it in place.
bool rotate_file(const std::string& path, int fd, int backup_count) {
  const std::string pending = pending_backup_name(path);
  for (int n = 1; n <= backup_count; ++n) {
    if (!free_or_regular(backup_name(path, n))) return false;
  }
  if (!take_up_pending(path, fd, backup_count)) return false;
  // The backup holds whole lines only, like the file: a killed writer's unfinished line goes.
  struct stat st {};
  if (!CutUnfinishedLine(fd) || ::fstat(fd, &st) != 0) return false;
  if (!write_zip(pending, fs::path(path).filename().string(), fd, st.st_size)) {
    ::unlink(pending.c_str());
    return false;
  }
  // A writer that gave up waiting for the lock appends all the same: what came since the
  // length was taken is in no backup, and stays in the file.
  std::string late;
  if (!read_from(fd, st.st_size, late)) {
    ::unlink(pending.c_str());
    return false;
  }
  // Emptying the file hands its lines over to the pending backup.
  if (::ftruncate(fd, 0) != 0) {
    ::unlink(pending.c_str());
    return false;
  }
  // The emptied file has room for what it held a moment ago.
  if (!late.empty()) (void)WriteAll(fd, late);
  return place_pending(path, backup_count) && ::fchmod(fd, 0600) == 0;
}

class FileLogger final : public Logger {
 public:
  explicit FileLogger(std::string name) : Logger(std::move(name)) {}

  bool is_enabled_for(LogLevel level) const override { return level >= level_.load(std::memory_order_relaxed); }

  // With the facility mutex held.
  void set_output(std::shared_ptr<LogHandler> output, LogLevel level) {
    output_ = std::move(output);
    level_.store(level, std::memory_order_relaxed);
  }
  void reopen() {
    std::lock_guard<std::mutex> lock(facility_mutex());
    if (output_) output_->reopen();
  }
  void set_level(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  std::string path() {
    std::lock_guard<std::mutex> lock(facility_mutex());
    return output_ ? output_->path() : "";
  }

 protected:
  void emit(LogLevel level, const SourceLocation& where, const std::string& message) override {
    const std::string line = format_line(level, where, message);
    std::lock_guard<std::mutex> lock(facility_mutex());
    if (output_) output_->emit(line);
  }

 private:
  std::atomic<LogLevel> level_{LOG_LEVEL};
  std::shared_ptr<LogHandler> output_;
};

// One logger per name in the process; guarded by the facility mutex.
std::map<std::string, std::shared_ptr<FileLogger>>& loggers() {
  static std::map<std::string, std::shared_ptr<FileLogger>> registry;
  return registry;
}

}  // namespace

LogHandler::LogHandler(std::string path, LogHandlerOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (!open_file() && !refused_) throw LogInitError("cannot open log file " + path_ + ": " + std::strerror(errno));
}

LogHandler::~LogHandler() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogHandler::open_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Only a regular file, and without waiting on the open: a FIFO, a device or a socket at
  // the name is refused, and not even opened while it stays there.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && is_special(st)) return refuse(st);
  UniqueFd fd = CreateOwnerOnlyFile(path_, O_RDWR | O_APPEND | O_NONBLOCK);
  if (!fd) return false;
  if (::fstat(fd.get(), &st) != 0) return false;
  if (is_special(st)) return refuse(st);
  // O_NONBLOCK changes nothing for a regular file.
  refused_ = false;
  fd_ = fd.release();
  opened_by_ = ::getpid();
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

bool LogHandler::refuse(const struct stat& st) {
  if (!refused_ || st.st_dev != dev_ || st.st_ino != ino_) {
    COMMON().warning("The log file %s is not a regular file: its lines are dropped.", path_);
  }
  refused_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  errno = EINVAL;
  return false;
}

void LogHandler::reopen() { open_file(); }

bool LogHandler::is_current() const {
  struct stat st {};
  return fd_ >= 0 && opened_by_ == ::getpid() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void LogHandler::restrict_mode() {
  if (fd_ >= 0) ::fchmod(fd_, 0600);
}

void LogHandler::emit(const std::string& line) {
  // The path may be replaced while this process waits for the lock: then the lock is
  // dropped and the new file is taken.
  for (int tries = 0; tries < 3; ++tries) {
    if (!is_current() && !open_file()) return;
    // A lock not had in time is no sign of a killed writer: the line then goes in as it is,
    // and nothing is rotated.
    const travek::ExclusiveFlock lock(fd_, kLineFileLockWait);
    if (!is_current()) continue;
    // Only under the lock: the rotation cuts a tail without a line feed as a killed writer's.
    if (lock.held() && options_.backup_count > 0 && std::chrono::steady_clock::now() >= next_rotation_) {
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) + line.size() + 1 >= options_.max_bytes) {
        rotate();
      }
    }
    // Whole or not at all, so that no line starts behind the fragment of one that fit only
    // in part (a full disk) or whose writer was killed; the lock keeps the other writers out.
    // Without it, a tail without a line feed may be another writer's line in progress.
    const std::string text = line + "\n";
    lock.held() ? AppendWhole(fd_, text) : WriteAll(fd_, text);
    return;
  }
}

// With the file's lock held, so that no process that waits for it appends between the copy
// and the truncation (what one that gave up waiting appends meanwhile stays in the file).
bool LogHandler::rotate() {
  ++rotation_attempts_;
  const bool done = rotate_file(path_, fd_, options_.backup_count);
  if (done) {
    backoff_ = std::chrono::milliseconds(0);
    next_rotation_ = {};
  } else {
    // A rotation that keeps failing is retried ever more rarely instead of on every line.
    backoff_ = backoff_.count() == 0 ? options_.first_backoff : std::min(backoff_ * 2, options_.max_backoff);
    next_rotation_ = std::chrono::steady_clock::now() + backoff_;
  }
  return done;
}

std::string format_line(LogLevel level, const SourceLocation& where, const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  char stamp[64];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d  %H:%M:%S %a", &local);
  std::string line(stamp, n);
  line += "|" + std::to_string(::getpid()) + ":" + std::to_string(::gettid()) + "|";
  line += file_base_name(where.file_name());
  line += ":" + std::to_string(where.line()) + "|";
  line += function_base_name(where.function_name());
  line += "|";
  line += level_name(level);
  line += "|" + message;
  return line;
}

std::shared_ptr<Logger> init_log(const std::string& file_name, const std::string& base_log_dir,
                                 const std::string& log_flag, LogLevel log_level) {
  return init_log(file_name, base_log_dir, log_flag, log_level, LogHandlerOptions{});
}

std::shared_ptr<Logger> init_log(const std::string& file_name, const std::string& base_log_dir,
                                 const std::string& log_flag, LogLevel log_level, const LogHandlerOptions& options) {
  std::string name = file_name.substr(0, file_name.find('.'));
  const char* closed = std::getenv(CLOSE_LOG_FLAG);
  if (closed != nullptr && *closed != '\0') return std::make_shared<NullLog>(name);

  bool created = false;
  if (!detail::make_dirs(base_log_dir, &created)) {
    throw LogInitError("cannot create log directory " + base_log_dir + ": " + std::strerror(errno));
  }
  if (created) {
    // Past the creation mask; a directory another process made meanwhile is left as it is.
    const UniqueFd dir(::open(base_log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir || ::fchmod(dir.get(), 0700) != 0) {
      throw LogInitError("cannot set the mode of " + base_log_dir + ": " + std::strerror(errno));
    }
  }
  if (!log_flag.empty()) name += "-" + log_flag;

  auto output = std::make_shared<LogHandler>((fs::path(base_log_dir) / file_name).string(), options);
  output->restrict_mode();
  std::lock_guard<std::mutex> lock(facility_mutex());
  std::shared_ptr<FileLogger>& logger = loggers()[name];
  if (!logger) logger = std::make_shared<FileLogger>(name);
  logger->set_output(std::move(output), log_level);
  return logger;
}

void close_log() { ::setenv(CLOSE_LOG_FLAG, "1", 1); }

void reopen_logger_file(Logger& logger) {
  if (auto* file_logger = dynamic_cast<FileLogger*>(&logger)) file_logger->reopen();
}

std::string output_path(Logger& logger) {
  auto* file_logger = dynamic_cast<FileLogger*>(&logger);
  return file_logger != nullptr ? file_logger->path() : "";
}

void set_logger_level(const std::string& name, LogLevel level) {
  std::lock_guard<std::mutex> lock(facility_mutex());
  const auto it = loggers().find(name);
  if (it != loggers().end()) it->second->set_level(level);
}

}  // namespace travek::support::file_log
