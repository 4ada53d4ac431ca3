// The collector object as the suite's backend sees it. The order of the virtual
// operations is the binary interface between a plug-in and its host: the host calls them
// through the object's table, so it must never change.
#pragma once

#include <string>

// (plug-in tag, file real path, file relative path) for every file that the collector
// announces and every progress file; called from two threads at once.
#include "travek_common/host_callback.h"

class CollParent {
 public:
  CollParent();
  CollParent(const CollParent&) = delete;
  CollParent& operator=(const CollParent&) = delete;

  virtual ~CollParent();                                                       // slots 0, 1
  virtual std::string StartCollector(TravekCommon::HostCallback callback) = 0;  // slot 2
  virtual std::string SetLogLevel(std::string level) = 0;                       // slot 3
  virtual std::string TerminateCollector() = 0;                                 // slot 4
  virtual std::string StopCollector() = 0;                                      // slot 5
  virtual void SetDiskFull(bool diskFull);                                      // slot 6
  virtual bool GetDiskFull();                                                   // slot 7

 protected:
  // Why the logger set-up failed when the object was made; empty when it succeeded.
  const std::string& SetUpError() const { return mSetUpError; }

 private:
  bool mDiskFull = false;
  // Never set by the plug-in; kept for the host's layout of the object.
  std::string mReserved;
  std::string mSetUpError;
};

extern "C" {
// Entry points that the host resolves by name.
__attribute__((visibility("default"))) CollParent* CreatePluginCollChild(std::string params);
__attribute__((visibility("default"))) void DestroyPluginCollChild(CollParent* object);
}
