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
#include <memory>

namespace TravekLog {
namespace {

constexpr size_t kReadChunk = 1024;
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

void RotateIfDue(const LogCfgInfo& cfg, uint64_t size) {
  if (cfg.GetLogSize() <= size + kRotateSlack) {
    (void)CompressData(cfg);
  }
}

}  // namespace

void LogString(const LogCfgInfo& cfg, std::string_view text) {
  const std::string& path = cfg.GetLogFilePath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, ModeFor(path));
  if (fd < 0) {
    // Only a failed open needs the directory's canonical path to tell the two causes apart.
    if (!travek::CanonicalPath(cfg.GetLogPath())) {
      LogSelf("Get absolute path failed: %s.", cfg.GetLogPath().c_str());
    } else {
      LogSelf("LogString: Open log file failed! logFile: %s", path.c_str());
    }
    return;
  }
  if (!travek::WriteAll(fd, text)) {
    ::close(fd);
    LogSelf("Write log message into log file failed.");
    return;
  }
  struct stat st {};
  bool sized = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!sized) {
    LogSelf("DumpLogFile: stat file info failed! cfg: %s", path.c_str());
    return;
  }
  RotateIfDue(cfg, static_cast<uint64_t>(st.st_size));
}

void DumpLogFile(const LogCfgInfo& cfg) {
  struct stat st {};
  if (::stat(cfg.GetLogFilePath().c_str(), &st) != 0) {
    LogSelf("DumpLogFile: stat file info failed! cfg: %s", cfg.GetLogFilePath().c_str());
    return;
  }
  RotateIfDue(cfg, static_cast<uint64_t>(st.st_size));
}

int CompressData(const LogCfgInfo& cfg) {
  std::vector<std::string> archives;
  GetBzFileNames(cfg.GetLogPath(), cfg.GetLogFile(), kBzExt, archives);
  std::sort(archives.begin(), archives.end());

  const std::string& fileName = cfg.GetLogFilePath();
  std::string tmpFileName = fileName + "." + GetTimeStr(kTimeFmtCompact);
  struct stat st {};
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
  if (CompressFile(tmpFileName) != 0) {
    LogSelf("CompressFile failed! tmpFileName: %s", tmpFileName.c_str());
    return -1;
  }
  return 0;
}

void GetBzFileNames(const std::string& dir, const std::string& prefix, const std::string& ext,
                    std::vector<std::string>& names) {
  DIR* handle = ::opendir(dir.c_str());  // opened close-on-exec
  if (handle == nullptr) {
    LogSelf("GetBzFileNames: Open log dir failed! logDir: %s", dir.c_str());
    return;
  }
  while (struct dirent* entry = ::readdir(handle)) {
    std::string name(entry->d_name);
    if (IsArchiveOf(name, prefix, ext)) {
      names.push_back(dir + "/" + name);
    }
  }
  ::closedir(handle);
}

int CompressFile(const std::string& tmpFileName) {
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
  // Appending: a second rotation within the same second adds a further bzip2 stream, which
  // every bzip2 reader decompresses after the first.
  int fd = ::open(compressName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, mode);
  struct stat st {};
  FilePtr output;
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    output.reset(::fdopen(fd, "ab"));
  }
  if (!output) {
    if (fd >= 0) {
      ::close(fd);
    }
    LogSelf("CompressFile: Compress file open failed! compressName: %s", compressName.c_str());
    return -1;
  }
  // The mode the creation mask may have narrowed; never wider than intended in between.
  (void)::fchmod(fd, mode);
  // Unbuffered, so that a failed archive can be cut back to what it held before.
  std::setvbuf(output.get(), nullptr, _IONBF, 0);
  off_t sizeBefore = st.st_size;

  if (CompressFile(input.get(), output.get()) != 0) {
    // Leave the archive as it was; the rotated file stays for a later look.
    if (sizeBefore == 0) {
      (void)::unlink(compressName.c_str());
    } else {
      (void)::ftruncate(fd, sizeBefore);
    }
    return -1;
  }
  input.reset();
  if (std::fclose(output.release()) != 0) {
    return -1;
  }
  (void)::unlink(tmpFileName.c_str());
  return 0;
}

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
