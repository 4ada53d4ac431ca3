// Tests, resolution and creation of files and directories. A path holding ".." is refused,
// and a directory in which something is created must be canonical. Failures are thrown as
// std::runtime_error (std::invalid_argument, std::out_of_range where noted).
#pragma once

#include <string>

#include "travek_common/export.h"

namespace TravekCommon {

// Results of GetFileType.
enum FileType : int {
  kRegularFile = 0,
  kDirectory = 1,
  kCharDevice = 2,
  kBlockDevice = 3,
  kFifo = 4,
  kSymbolicLink = 5,
  kSocket = 6,
  kOtherFile = 7,  // anything else, or the entry cannot be examined
};

// An entry of that name exists (a dangling symbolic link counts as missing).
TRAVEK_COMMON_API bool ExistFile(const std::string& path);
// access(2) with the mode (R_OK, W_OK, X_OK or F_OK) succeeds.
TRAVEK_COMMON_API bool VerifyPermissions(const std::string& path, int mode);
// The kind of the entry itself, symbolic links not followed.
TRAVEK_COMMON_API int GetFileType(const std::string& path);
// The directory of the running executable, with its trailing separator
// (std::invalid_argument when /proc/self/exe cannot be read).
TRAVEK_COMMON_API std::string GetExecutionPath();
// The parent by text alone; a first-level path is its own parent
// (std::out_of_range for an empty path).
TRAVEK_COMMON_API std::string GetParentPath(const std::string& path);
// The canonical form of a path that may not exist yet: realpath's result, or what it
// resolved before it stopped.
TRAVEK_COMMON_API std::string GetRealPath(const std::string& path);
// Throws unless the path exists and names itself canonically.
TRAVEK_COMMON_API void CheckCanonicalPath(const std::string& path);
// Creates the directory and its missing ancestors (mkdir with the mode; an existing
// directory is an error).
TRAVEK_COMMON_API void CreateFolder(const std::string& path, unsigned int mode);
// Creates the file with the mode when it is missing; an existing file keeps its content and
// mode. Never follows a symbolic link at the name.
TRAVEK_COMMON_API void CreateFile(const std::string& path, unsigned int mode);
// The whole content of the file, empty when it cannot be opened.
TRAVEK_COMMON_API std::string ReadAll(const std::string& path);
TRAVEK_COMMON_API std::string GetCurrentDir();

}  // namespace TravekCommon
