// Install tree, sleeping, path tests, small file writes and command runs of the plug-ins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "travek_common/export.h"

namespace TravekCommon {

class TRAVEK_COMMON_API PluginUtils {
 public:
  PluginUtils() = delete;

  // The INSTALL_PATH= entry of <home>/Travek/conf/install.ini, else "/opt". Read anew on
  // every call; a home directory holding ".." throws std::runtime_error.
  static std::string GetInstallPath();
  // <install>/Travek/travekplugins/sys_diagnosis/components/tool/
  static std::string GetDiagToolsDir();
  // $HOME when set (even empty), else the real user's home from the password database.
  static std::string GetHomePath();

  // Sleep the whole time, resuming after signals; 0, or negative read as signed, returns.
  static void MilliSleep(uint64_t milliseconds);
  static void SecondSleep(uint64_t seconds);

  static bool ExistFile(const std::string& path);    // a regular file, links followed
  static bool ExistFolder(const std::string& path);  // a directory, links followed
  static bool ExistPath(const std::string& path);    // anything, links followed
  static bool ExistLink(const std::string& path);    // the path itself is a symbolic link
  static bool EndWith(const std::string& text, const std::string& suffix);
  // The canonical absolute path, or empty when it cannot be resolved.
  static std::string RealPath(const std::string& path);

  // Replaces the file's content by the text and a newline, mode 0600. The file lies in an
  // existing directory and is never reached through a symbolic link at its name.
  static bool WriteDataToFile(const std::string& path, const std::string& text);
  static std::vector<std::string> StringSplit(const std::string& text, const std::string& delimiter);
  // Creates the directory and its missing ancestors with mode 0700; refuses a regular
  // file or a symbolic link on the way.
  static bool CreateDirectory(const std::string& path);
  // Runs a fixed command text of the caller through the shell and collects its standard
  // output (NUL bytes included). False when it cannot be started. Never pass text built
  // from outside input.
  static bool PopenExecuteCmd(const std::string& command, std::string& output);
};

TRAVEK_COMMON_API bool StartWith(const std::string& text, const std::string& prefix);
TRAVEK_COMMON_API std::vector<std::string> Split(const std::string& text, char delimiter);

}  // namespace TravekCommon
