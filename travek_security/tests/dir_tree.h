// What a directory holds, for comparing it before and after: every name below it with what
// it is.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "testing/testing.h"

namespace travek::security::testing {

// "/" for a directory, "-> target" for a link (never followed), "= content" for a file,
// "|" for anything else.
inline std::map<std::string, std::string> Tree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(dir).string();
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      tree[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      tree[name] = "/";
    } else if (fs::is_regular_file(st)) {
      tree[name] = "= " + travek::testing::ReadFile(it->path());
    } else {
      tree[name] = "|";
    }
  }
  return tree;
}

}  // namespace travek::security::testing
