#include "log/log_file.h"

#include "log/log_handler.h"
#include "log/log_self.h"
#include "log_util.h"

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>

namespace TravekLog {
namespace {

constexpr size_t kReadChunk = 1024;
constexpr size_t kCopyChunk = 8192;
// Digits of the compact time stamp of rotated files ("%Y%m%d%H%M%S").
constexpr size_t kTimeStampDigits = 14;
// An archive is written under its name and this until it is whole.
constexpr const char* kPendingArchiveExt = ".bz2.tmp";
// A file within this many bytes of "logSize" is rotated.
constexpr uint64_t kRotateSlack = 100;
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kGroupMode = 0660;

mode_t ModeFor(const std::string& path) {
  return path.find(kModuleLogMark) != std::string::npos ? kGroupMode : kPrivateMode;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool IsArchiveOf(const std::string& name, const std::string& prefix, const std::string& ext) {
  if (name == "." || name == "..") {
    return false;
  }
  size_t dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ext) == 0 &&
         name.compare(0, prefix.size(), prefix) == 0;
}

// The name a rotation moves the log to: the log's name, "." and the compact time stamp.
bool IsRotatedOf(std::string_view name, const std::string& logFile) {
  if (name.size() != logFile.size() + 1 + kTimeStampDigits || !name.starts_with(logFile) ||
      name[logFile.size()] != '.') {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(logFile.size() + 1), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// What rotations left in a log's directory, as full paths.
struct RotationFiles {
  std::vector<std::string> archives;  // every archive of the log (the rule of IsArchiveOf)
  std::vector<std::string> rotated;   // rotated log files that were never compressed
  std::vector<std::string> pending;   // archives not yet given their names
};

// One pass over the directory; false (self-logged) when it cannot be read.
bool ListRotationFiles(const std::string& dir, const std::string& logFile, const std::string& ext,
                       RotationFiles& found) {
  DIR* handle = ::opendir(dir.c_str());  // opened close-on-exec
  if (handle == nullptr) {
    LogSelf("GetBzFileNames: Open log dir failed! logDir: %s", dir.c_str());
    return false;
  }
  while (struct dirent* entry = ::readdir(handle)) {
    std::string name(entry->d_name);
    std::string path = dir + "/" + name;
    if (IsArchiveOf(name, logFile, ext)) {
      found.archives.push_back(std::move(path));
    } else if (IsRotatedOf(name, logFile)) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        found.rotated.push_back(std::move(path));
      }
    } else if (name.ends_with(kPendingArchiveExt) &&
               IsRotatedOf(std::string_view(name).substr(0, name.size() - std::strlen(kPendingArchiveExt)), logFile)) {
      found.pending.push_back(std::move(path));
    }
  }
  ::closedir(handle);
  return true;
}

// Opened to be taken up by a rotation: the rotated file or pending archive at `path`, or an
// invalid descriptor when nothing regular is there.
travek::UniqueFd OpenLeftover(const std::string& path) {
  return travek::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

// Whether the open file is still the one at `path`: a writer that waited for its lock finds
// it moved aside or gone once another has rotated it.
bool AtItsName(const std::string& path, const struct stat& opened) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino;
}

bool AtItsName(const std::string& path, int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && AtItsName(path, st);
}

int CompressLocked(const std::string& tmpFileName, const std::string& logPath);

// Takes up what killed or failed rotations left behind, before a rotation counts the
// archives. A rotation holds the lock of the file it rotates, and of its pending archive,
// until it is done, so what another writer is rotating right now is left alone. A pending
// archive whose rotated file is gone is whole (the rotated file goes only once its archive
// is written and flushed): its writer was killed before it gave the archive its name, which
// it now gets. A pending archive beside its rotated file is unfinished and goes, and each
// rotated file is compressed like the log, unless the newer archives and rotated files
// already fill the backups beside the one this rotation adds; then it goes too, as pruning
// would take its archive.
void TakeUpLeftovers(const LogCfgInfo& cfg) {
  RotationFiles found;
  if (!ListRotationFiles(cfg.GetLogPath(), cfg.GetLogFile(), kBzExt, found)) {
    return;
  }
  std::set<std::string> generations(found.archives.begin(), found.archives.end());
  for (const std::string& pending : found.pending) {
    const std::string rotated = pending.substr(0, pending.size() - std::strlen(kPendingArchiveExt));
    generations.insert(rotated + kBzExt);
    struct stat st {};
    if (::lstat(rotated.c_str(), &st) == 0) {
      continue;  // taken up with its rotated file
    }
    const travek::UniqueFd fd = OpenLeftover(pending);
    const travek::ExclusiveFlock lock(fd.get(), std::chrono::milliseconds(0));
    if (lock.held() && AtItsName(pending, fd.get()) && ::rename(pending.c_str(), (rotated + kBzExt).c_str()) != 0) {
      LogSelf("CompressFile: Compress file rename failed! compressName: %s%s", rotated.c_str(), kBzExt);
    }
  }
  for (const std::string& rotated : found.rotated) {
    generations.insert(rotated + kBzExt);
  }
  const size_t keepOlder = cfg.GetBackupCount() > 0 ? cfg.GetBackupCount() - 1u : 0u;
  std::sort(found.rotated.begin(), found.rotated.end());
  for (const std::string& rotated : found.rotated) {
    const travek::UniqueFd fd = OpenLeftover(rotated);
    const travek::ExclusiveFlock lock(fd.get(), std::chrono::milliseconds(0));
    if (!lock.held() || !AtItsName(rotated, fd.get())) {
      continue;  // another writer's rotation in progress, or done meanwhile
    }
    auto newer = static_cast<size_t>(std::distance(generations.upper_bound(rotated + kBzExt), generations.end()));
    if (newer >= keepOlder) {
      (void)::unlink((rotated + kPendingArchiveExt).c_str());
      (void)::unlink(rotated.c_str());
    } else if (CompressLocked(rotated, cfg.GetLogFilePath()) != 0) {
      LogSelf("CompressFile failed! tmpFileName: %s", rotated.c_str());
    }
  }
}

// Appends the archive at `path`, if there is one, to the output: a rotation within the
// same second as the last one adds its stream behind those of that second.
bool CopyArchive(const std::string& path, FILE* output) {
  travek::UniqueFd in = travek::OpenRegularFile(path, O_RDONLY);
  if (!in) {
    return errno == ENOENT;
  }
  char buf[kCopyChunk];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n == 0;
    }
    if (std::fwrite(buf, 1, static_cast<size_t>(n), output) != static_cast<size_t>(n)) {
      return false;
    }
  }
}

// Frees the bzip2 stream after a failure: libbz2 keeps its state while the output's error
// flag is set, so the flag is cleared before the stream is abandoned.
void AbandonBz(BZFILE* bz, FILE* output) {
  std::clearerr(output);
  int ignored = BZ_OK;
  BZ2_bzWriteClose(&ignored, bz, 1, nullptr, nullptr);
}

}  // namespace

namespace {

// Moves the log aside, never over a rotated file that an earlier failed compression left
// behind. Filesystems that take no rename flags (NFS, some FUSE servers) refuse
// RENAME_NOREPLACE with EINVAL; there the target is looked for first, which the write lock
// on the configuration makes safe against the other writers of this log.
int RenameNoReplace(const std::string& from, const std::string& to) {
  int ret = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (ret == 0 || (errno != EINVAL && errno != ENOSYS)) {
    return ret;
  }
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

bool RotationDue(const LogCfgInfo& cfg, uint64_t size) { return cfg.GetLogSize() <= size + kRotateSlack; }

// A log file, opened without waiting (a FIFO or a device at its name never holds the
// writer); readable too, so that a tail a writer killed in the middle of a line left is
// found, and only writable where this process may only write it. O_NONBLOCK stays: it
// changes nothing for a regular file, and nothing else is written.
travek::UniqueFd OpenLogFile(const std::string& path) {
  constexpr int kFlags = O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), O_RDWR | kFlags, ModeFor(path));
  if (fd < 0 && errno == EACCES) {
    fd = ::open(path.c_str(), O_WRONLY | kFlags, ModeFor(path));
  }
  return travek::UniqueFd(fd);
}

// Opens for a line another writer rotates meanwhile, at most, before the line goes into the
// file it has open. A file that is gone from every name would take the line with it, so
// one found removed is opened again for as long as rotations remove each one first (each
// such round is another writer's finished rotation), up to a bound against a name that
// something else keeps removing.
constexpr int kLogOpenTries = 4;
constexpr int kRemovedFileTries = 1000;

}  // namespace

void LogString(const LogCfgInfo& cfg, std::string_view text) {
  const std::string& path = cfg.GetLogFilePath();
  for (int attempt = 1;; ++attempt) {
    travek::UniqueFd fd = OpenLogFile(path);
    if (!fd) {
      // Only a failed open needs the directory's canonical path to tell the two causes apart.
      if (!travek::CanonicalPath(cfg.GetLogPath())) {
        LogSelf("Get absolute path failed: %s.", cfg.GetLogPath().c_str());
      } else {
        LogSelf("LogString: Open log file failed! logFile: %s", path.c_str());
      }
      return;
    }
    // Every writer of the file holds its lock while it appends and rotates, whatever its
    // configuration, so none takes another's line in progress for a killed writer's tail or
    // moves the file away under it. A lock that is not had in time is no sign of a killed
    // writer: the line then goes in as it is, and nothing is rotated.
    const travek::ExclusiveFlock lock(fd.get(), travek::kLineFileLockWait);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      LogSelf("DumpLogFile: stat file info failed! cfg: %s", path.c_str());
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      LogSelf("LogString: Log file is not a regular file! logFile: %s", path.c_str());
      return;
    }
    // Rotated by another writer while this one waited: the line goes into the new file. A
    // rotation removes the file it moved aside once it is done (one that failed on the way
    // leaves it, with what goes into it meanwhile, to be compressed by the next); one still
    // at work when the wait ends holds the file under another name.
    if ((st.st_nlink == 0 && attempt < kRemovedFileTries) ||
        (attempt < kLogOpenTries && !lock.held() && !AtItsName(path, st))) {
      continue;
    }
    if (!lock.held()) {
      if (!travek::WriteAll(fd.get(), text)) {
        LogSelf("Write log message into log file failed.");
      }
      return;
    }
    // Whole or not at all, so that no line starts behind the fragment of one that fit only
    // in part (a full disk) or whose writer was killed.
    std::optional<off_t> size = travek::AppendWholeAt(fd.get(), st.st_size, text);
    if (!size) {
      LogSelf("Write log message into log file failed.");
      return;
    }
    // Only the file at the log's name is rotated.
    if (RotationDue(cfg, static_cast<uint64_t>(*size)) && AtItsName(path, st)) {
      (void)CompressData(cfg);
    }
    return;
  }
}

void DumpLogFile(const LogCfgInfo& cfg) {
  const std::string& path = cfg.GetLogFilePath();
  const travek::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    LogSelf("DumpLogFile: stat file info failed! cfg: %s", path.c_str());
    return;
  }
  const travek::ExclusiveFlock lock(fd.get(), travek::kLineFileLockWait);
  if (lock.held() && S_ISREG(st.st_mode) && ::fstat(fd.get(), &st) == 0 && AtItsName(path, st) &&
      RotationDue(cfg, static_cast<uint64_t>(st.st_size))) {
    (void)CompressData(cfg);
  }
}

int CompressData(const LogCfgInfo& cfg) {
  TakeUpLeftovers(cfg);
  std::vector<std::string> archives;
  GetBzFileNames(cfg.GetLogPath(), cfg.GetLogFile(), kBzExt, archives);
  std::sort(archives.begin(), archives.end());

  const std::string& fileName = cfg.GetLogFilePath();
  std::string tmpFileName = fileName + "." + GetTimeStr(kTimeFmtCompact);
  struct stat st {};
  // A pending archive of this second is another writer's rotation that is about to give it
  // its name, or one that was left to be put in place: a rotated file beside it would be
  // taken for its own.
  if (::lstat((tmpFileName + kPendingArchiveExt).c_str(), &st) == 0) {
    LogSelf("CompressData: rename failed! fileName: %s, tmpFileName: %s, ret=%d, errno=%d",
            fileName.c_str(), tmpFileName.c_str(), -1, EEXIST);
    return -1;
  }
  // A rotation in the same second as the last one adds to that second's archive, so the
  // number of archives does not grow and none is pruned.
  bool addsArchive = ::lstat((tmpFileName + kBzExt).c_str(), &st) != 0;
  if (addsArchive && !archives.empty() && archives.size() >= cfg.GetBackupCount() &&
      ::stat(archives.front().c_str(), &st) == 0) {
    (void)::unlink(archives.front().c_str());
  }

  int ret = RenameNoReplace(fileName, tmpFileName);
  if (ret != 0) {
    LogSelf("CompressData: rename failed! fileName: %s, tmpFileName: %s, ret=%d, errno=%d",
            fileName.c_str(), tmpFileName.c_str(), ret, errno);
    return -1;
  }
  // The lock on the log is the lock on the rotated file now.
  if (CompressLocked(tmpFileName, fileName) != 0) {
    LogSelf("CompressFile failed! tmpFileName: %s", tmpFileName.c_str());
    return -1;
  }
  return 0;
}

void GetBzFileNames(const std::string& dir, const std::string& prefix, const std::string& ext,
                    std::vector<std::string>& names) {
  RotationFiles found;
  (void)ListRotationFiles(dir, prefix, ext, found);
  names.insert(names.end(), found.archives.begin(), found.archives.end());
}

int CompressFile(const std::string& tmpFileName) {
  const travek::UniqueFd fd = OpenLeftover(tmpFileName);
  const travek::ExclusiveFlock lock(fd.get(), travek::kLineFileLockWait);
  if (!lock.held() || !AtItsName(tmpFileName, fd.get())) {
    LogSelf("CompressFile: Src file open failed! srcFile: %s", tmpFileName.c_str());
    return -1;
  }
  return CompressLocked(tmpFileName, "");
}

namespace {

// The pending archive of a rotated file whose lock the caller holds, created anew: one left
// there belongs to an earlier try at this file, which did not end.
travek::UniqueFd CreatePendingArchive(const std::string& pendingName, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  travek::UniqueFd fd(::open(pendingName.c_str(), kFlags, mode));
  if (!fd && errno == EEXIST && ::unlink(pendingName.c_str()) == 0) {
    fd.reset(::open(pendingName.c_str(), kFlags, mode));
  }
  return fd;
}

// Lines that came into a rotated file after its archive read it through: a writer that gave
// up waiting for the lock and found the file at the log's name just before it was moved
// aside appends to it all the same. They go into the log at `logPath` (none: they cannot,
// and the rotated file must stay); true when there were none or they are there now.
bool KeepLateLines(FILE* input, const std::string& logPath) {
  const off_t compressed = ::ftello(input);
  std::string late;
  if (compressed < 0 || ::lseek(::fileno(input), compressed, SEEK_SET) != compressed ||
      !travek::ReadAll(::fileno(input), late)) {
    return false;
  }
  if (late.empty()) {
    return true;
  }
  if (logPath.empty()) {
    return false;
  }
  // As LogString appends a line, without rotating.
  const travek::UniqueFd fd = OpenLogFile(logPath);
  const travek::ExclusiveFlock lock(fd.get(), travek::kLineFileLockWait);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  return lock.held() ? travek::AppendWholeAt(fd.get(), st.st_size, late).has_value() : travek::WriteAll(fd.get(), late);
}

// The steps after the archive is written: the rotated file goes first, and then the pending
// archive takes its name, so that a writer killed between them leaves the lines in one of
// the two only, and the pending archive alone says it is whole (see TakeUpLeftovers).
int CompressLocked(const std::string& tmpFileName, const std::string& logPath) {
  std::optional<std::string> canonical = travek::CanonicalPath(tmpFileName);
  if (!canonical) {
    LogSelf("Canonical file path failed: %s", tmpFileName.c_str());
    return -1;
  }
  mode_t mode = ModeFor(*canonical);
  FilePtr input(std::fopen(tmpFileName.c_str(), "rbe"));
  if (!input) {
    LogSelf("CompressFile: Src file open failed! srcFile: %s", tmpFileName.c_str());
    return -1;
  }
  std::string compressName = *canonical + kBzExt;
  // The archive is written whole under a name of its own and only then takes its name, so a
  // host killed meanwhile leaves the archive as it was and the rotated file in place. Its
  // lock, held until then, tells other writers that it is being written.
  std::string pendingName = *canonical + kPendingArchiveExt;
  const travek::UniqueFd pending = CreatePendingArchive(pendingName, mode);
  const travek::ExclusiveFlock pendingLock(pending.get(), travek::kLineFileLockWait);
  FilePtr output;
  if (pendingLock.held()) {
    // The stream writes through a descriptor of its own, so that closing it keeps the lock.
    int streamFd = ::fcntl(pending.get(), F_DUPFD_CLOEXEC, 0);
    output.reset(streamFd >= 0 ? ::fdopen(streamFd, "wb") : nullptr);
    if (!output && streamFd >= 0) {
      ::close(streamFd);
    }
  }
  if (!output) {
    if (pending) {
      (void)::unlink(pendingName.c_str());
    }
    LogSelf("CompressFile: Compress file open failed! compressName: %s", compressName.c_str());
    return -1;
  }
  // The mode the creation mask may have narrowed; never wider than intended in between.
  (void)::fchmod(pending.get(), mode);
  if (!CopyArchive(compressName, output.get())) {
    output.reset();
    (void)::unlink(pendingName.c_str());
    LogSelf("CompressFile: Compress file copy failed! compressName: %s", compressName.c_str());
    return -1;
  }
  bool whole = CompressFile(input.get(), output.get()) == 0;
  if (whole && (std::fflush(output.get()) != 0 || ::fsync(pending.get()) != 0)) {
    LogSelf("CompressFile: Compress file write failed! compressName: %s", compressName.c_str());
    whole = false;
  }
  whole = std::fclose(output.release()) == 0 && whole;
  whole = whole && KeepLateLines(input.get(), logPath);
  input.reset();
  if (!whole || ::unlink(tmpFileName.c_str()) != 0) {
    // The archive stays as it was; the rotated file stays for the next rotation.
    (void)::unlink(pendingName.c_str());
    return -1;
  }
  if (::rename(pendingName.c_str(), compressName.c_str()) != 0) {
    // The lines are in the pending archive alone: the next rotation puts it in place.
    LogSelf("CompressFile: Compress file rename failed! compressName: %s", compressName.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int CompressFile(FILE* input, FILE* output) {
  int bzError = BZ_OK;
  BZFILE* bz = BZ2_bzWriteOpen(&bzError, output, kBzBlockSize, 0, 0);
  if (bzError != BZ_OK || bz == nullptr) {
    LogSelf("CompressFile: BZ2_bzWriteOpen failed! bzError: %d", bzError);
    return -1;
  }
  char buf[kReadChunk];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, input);
    if (n > 0) {
      BZ2_bzWrite(&bzError, bz, buf, static_cast<int>(n));
      if (bzError != BZ_OK) {
        AbandonBz(bz, output);
        LogSelf("CompressFile: BZ2_bzWrite failed! bzError: %d", bzError);
        return -1;
      }
    }
    if (n < sizeof buf) {
      if (std::ferror(input)) {
        // A short read is not the end of the file: an archive without the rest is no archive.
        AbandonBz(bz, output);
        LogSelf("CompressFile: Src file read failed! errno: %d", errno);
        return -1;
      }
      break;
    }
  }
  BZ2_bzWriteClose(&bzError, bz, 0, nullptr, nullptr);
  if (bzError != BZ_OK) {
    AbandonBz(bz, output);
    LogSelf("CompressFile: BZ2_bzWriteClose failed! bzError: %d", bzError);
    return -1;
  }
  return 0;
}

}  // namespace TravekLog
