// libquicktask: answers the RPC host's "updateMount" request with the machine's NFS or dpc
// mounts, their mount points masked.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#define QUICKTASK_API __attribute__((visibility("default")))

class QUICKTASK_API SysStorageIO {
 public:
  SysStorageIO() = delete;

  // Command word ("nfs", "dpc") to the fixed shell pipeline that lists its mounts.
  static std::map<std::string, std::string> mountCmdMap;

  // The reply object: "data" with the mount object's text, or "info"/"status" when the
  // pipeline could not be started. Throws when a mount line cannot be turned into text.
  static nlohmann::json GetMountInfo(const std::string& command);
  // The mount object text (compact, keys sorted; "{}" when empty) of `mount` output.
  static std::string DealResult(const std::string& output, const std::string& command);
  // Masked mount point, " (", the server, ")" and "-hard" for a hard mount. Throws
  // std::invalid_argument when the source before the separator holds no ':'.
  static std::string DealNfsResult(const std::string& command, const std::string& line,
                                   const std::string& separator, const std::string& mountPoint);
  // "/**", then the masked next-to-last and the last component: the depth stays hidden.
  static std::string AnonymousPath(const std::string& path);
  static std::string AnonymousItem(const std::string& item, const std::string& mask);
};

// The reply text to a request text; every failure is a reply, never an exception.
QUICKTASK_API std::string QuickTask(std::string request);

// The library's entry: C linkage, but standard-library strings in and out, so the host must
// share this standard library's string layout.
// The host looks the name up unmangled and calls it as C++, so clang's warning on a C
// declaration returning a class does not apply here.
#pragma GCC diagnostic push
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" QUICKTASK_API std::string DoQuickTask(const std::string& request);
#pragma GCC diagnostic pop
