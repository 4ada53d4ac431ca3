// Appending lines to a handler's log file and rotating it into bzip2 archives.
#pragma once

#include "log/log_cfg.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace TravekLog {

inline constexpr const char* kBzExt = ".bz2";
// A log path containing this text is shared with a group: files get mode 0660, not 0600.
inline constexpr const char* kModuleLogMark = "module_log";
// bzip2 block size in units of 100 kB.
inline constexpr int kBzBlockSize = 7;

// Appends the text (whole lines, ending in a line feed) to the log file, then rotates when
// the file has reached its size. The file holds whole lines only: a line that does not fit
// (a full disk) is not kept in part, and a tail without a line feed that a writer killed in
// the middle of a line left is cut away before the next line. The line is appended, and the
// file rotated, under an exclusive flock on the log file, which every writer of it takes,
// whatever its configuration; a writer that finds the file rotated once it has the lock
// writes to the new one. The lock is waited for kLineFileLockWait at most: without it the
// line is appended as it is, and nothing is rotated; a rotation that moves the file aside
// meanwhile keeps such a line, in its archive or, when it came after the archive read the
// file through, in the new log. Only a regular file is written: the file is opened without
// waiting, and anything else at its name (a FIFO, a device) is refused with a self-log line.
void LogString(const LogCfgInfo& cfg, std::string_view text);
// Rotates when the file has reached its size, under the same lock.
void DumpLogFile(const LogCfgInfo& cfg);
// One rotation, with the log file's lock held: take up what killed or failed rotations left
// (see TakeUpLeftovers in the source), prune the oldest archive when enough exist, move the
// log aside, compress it.
int CompressData(const LogCfgInfo& cfg);
// Full paths of the archives of a log in a directory.
void GetBzFileNames(const std::string& dir, const std::string& prefix, const std::string& ext,
                    std::vector<std::string>& names);
// Compresses a rotated log file into "<file>.bz2" (adding a further bzip2 stream when that
// archive exists), under the rotated file's lock. The archive is written and flushed as
// "<file>.bz2.tmp"; then the rotated file is removed and the archive takes its name, so it
// is never seen cut short and never holds lines that are still in a rotated file. On a
// failure before the rotated file goes, the archive and the rotated file stay as they were;
// so they do when lines came into the rotated file after it was read through.
int CompressFile(const std::string& tmpFileName);
// Compresses an open input stream into an open output file as one bzip2 stream.
int CompressFile(FILE* input, FILE* output);

}  // namespace TravekLog
