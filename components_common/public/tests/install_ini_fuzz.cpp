// Fuzzes the readers of install.ini and of the useradd file with arbitrary file contents.
// read_install_ini must give exactly the pairs of a plain reading of its rule; a layout
// built over the file never throws and its install path is absolute; the section lookups
// of the suite's other tools throw nothing but std::runtime_error; the home comes from the
// first HOME= line or is the default.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "support/path_util.h"
#include "testing/fuzz.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using travek::support::path_util::InstallLayout;
using travek::support::path_util::InstallSources;
using travek::support::path_util::PathUtil;

using travek::testing::FuzzFail;

// Lines end at "\n", a "\r" before it goes with it; a pair is a line with one "=", not at
// its start, that does not start with "#"; a later pair of the same key wins.
std::map<std::string, std::string> Pairs(std::string_view text) {
  std::map<std::string, std::string> pairs;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos || line.front() == '#' || line.rfind('=') != eq) continue;
    pairs[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return pairs;
}

// The value of the first line starting "HOME=", blanks around it stripped, unless it holds
// "HOME=" once more.
std::string HomeLine(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("HOME=")) continue;
    line.remove_prefix(5);
    while (!line.empty() && std::string_view(" \t\n\r\v\f").find(line.back()) != std::string_view::npos) {
      line.remove_suffix(1);
    }
    return line.find("HOME=") == std::string_view::npos ? std::string(line) : "";
  }
  return "";
}

template <typename F>
void OnlyRuntimeErrors(F&& lookup) {
  try {
    lookup();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const travek::testing::TempDir home("install-ini-fuzz", travek::testing::ScratchBase());
  static const fs::path root = fs::canonical(home.path()) / "Travek";
  static const bool made = fs::create_directories(home / "Travek/conf") && fs::create_directories(root / "config");
  if (!made) FuzzFail("cannot make the tree");
  const fs::path ini = home / "Travek/conf/install.ini";
  travek::testing::WriteFile(ini, text);
  travek::testing::WriteFile(root / "config/install.ini", text);

  if (PathUtil::read_install_ini(ini.string()) != Pairs(text)) FuzzFail("read_install_ini differs from its rule");

  const InstallLayout layout(InstallSources{.executable = (root / "tools/x").string(), .home = home.path().string()});
  const std::string& install = layout.TRAVEK_INSTALL_PATH();
  if (install.empty() || install.front() != '/' || (install.size() > 1 && install.back() == '/')) {
    FuzzFail("the install path is not absolute without a trailing slash");
  }
  if (!layout.TMP_PATH().ends_with("/Travek/tmp_logs/")) FuzzFail("the temporary path is not below Travek/tmp_logs");
  OnlyRuntimeErrors([&] { PathUtil::get_install_path(layout); });
  OnlyRuntimeErrors([&] { PathUtil::get_user_value(layout); });

  const std::string found = PathUtil::home_path_from(ini.string());
  if (found != "/home" && found != HomeLine(text)) FuzzFail("the home is neither the HOME= line nor the default");
  return 0;
}
