// Version constants, the location of the maker's libraries and their loading.
//
// The symbol library libnomica.so and the counter library libevtrix.so lie beside the
// running program (the directory of /proc/self/exe, symbolic links resolved). Both are
// opened by absolute path with global symbol visibility, libnomica.so first, once per
// process, on the first use of any wrapper function that needs them (or by Load()).
// A failed first load is remembered: every later use fails with the same error and
// libevtrix.so is never tried when libnomica.so failed.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace travek::evtrix_wrapper {

inline constexpr int VERSION_MAJOR = 1;
inline constexpr int VERSION_MINOR = 0;
inline constexpr int VERSION_BUGFIX = 0;
inline constexpr std::string_view VERSION_SUFFIX = "";
inline constexpr std::string_view VERSION = "1.0";
// The encoding of every text that crosses between the wrapper and the libraries.
inline constexpr std::string_view UTF_8 = "utf-8";

// A library file that is missing or cannot be opened; the text names the file and gives
// the system loader's reason.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A native function that its library lacks; the text names the function.
class MissingFunctionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text handed over by a library that is not valid UTF-8.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Absolute directory that holds the running program (and therefore the two libraries).
std::string lib_path();
std::string libnomica_path();
std::string libevtrix_path();

// Opens both libraries if that has not happened yet; throws LoadError when it fails
// (now or at the first attempt).
void Load();

}  // namespace travek::evtrix_wrapper
