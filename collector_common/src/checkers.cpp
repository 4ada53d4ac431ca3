/*
 * Validates command-line values and converts them to the form the tools use, refusing by
 * exception. BaseChecker works on raw text (numbers, paths, the program to run, process ids) and
 * throws CheckRefused with a finished message, while ParamChecker builds closures that test
 * already typed values and throw ParamException. Path checks look for links on the text as given
 * and then work on the resolved path, because resolving removes the evidence of a link. The
 * workload check keeps state in app_checked, which has to be cleared before a new command line is
 * parsed.
 */
#include "collector_common/checkers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "collector_common/install_paths.h"
#include "common/path_safety.h"
#include "common/spawn.h"
#include "collector_common/output.h"

namespace travek::cli {

namespace {

// Does not return, so the checks below can go straight on after a refuse without a return or an
// else branch.
[[noreturn]] void refuse(std::string_view format, const std::vector<std::string>& args = {}) {
  throw CheckRefused(output_detail::substitute(format, args));
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a", with no slash, gives an
// empty string.
std::string dir_name(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// A dangling link counts as absent here, because stat reports on the target.
bool exists_follow(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

// A dangling link counts as present here, because lstat reports on the link itself.
bool exists_nofollow(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Accepts anything executable that is not a directory, so a device or FIFO can pass;
// check_workload sorts those out afterwards.
bool is_executable_file(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// The platform's executable lookup: a word with "/" names the file itself, otherwise the
// first executable file of that name along PATH.
std::optional<std::string> which(const std::string& word) {
  for (std::string& candidate : SearchPathCandidates(word)) {
    if (is_executable_file(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

// Empty text is not a number, and signs or blanks are rejected too, although strtoll would take
// them.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// One or more decimal digits, optionally after a minus sign.
bool is_numeric(std::string_view text) { return all_digits(text.starts_with('-') ? text.substr(1) : text); }

// Normalises text too large for a long long: "-007" becomes "-7", and "-000" becomes "0" without
// its sign.
std::string strip_leading_zeros(std::string digits) {
  bool negative = !digits.empty() && digits[0] == '-';
  std::string body = negative ? digits.substr(1) : digits;
  size_t nz = body.find_first_not_of('0');
  body = nz == std::string::npos ? "0" : body.substr(nz);
  return (negative && body != "0" ? "-" : "") + body;
}

}  // namespace

// Both bounds are inclusive and optional. With lower 1, "0" is refused as too small and "1"
// passes.
long long BaseChecker::check_int(const std::string& text, std::optional<long long> lower,
                                 std::optional<long long> upper) {
  // strtoll skips leading blanks and stops quietly at the first bad character, so "12x" would read
  // as 12 without this test.
  if (!is_numeric(text)) refuse(VALUE_ERROR_FORMAT);
  // strtoll sets errno only on failure, so a stale ERANGE from an earlier call has to be cleared
  // first.
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    // Beyond the 64-bit range: still report it against the bound it breaks.
    std::string shown = strip_leading_zeros(text);
    if (text[0] == '-' && lower) refuse(RANGE_LESS_ERROR_FORMAT, {shown, std::to_string(*lower)});
    if (text[0] != '-' && upper) refuse(RANGE_GREATER_ERROR_FORMAT, {shown, std::to_string(*upper)});
    refuse(VALUE_ERROR_FORMAT);
  }
  if (lower && value < *lower) refuse(RANGE_LESS_ERROR_FORMAT, {std::to_string(value), std::to_string(*lower)});
  if (upper && value > *upper) refuse(RANGE_GREATER_ERROR_FORMAT, {std::to_string(value), std::to_string(*upper)});
  return value;
}

// Returns the resolved path, which callers should use instead of the given text. For FILE and DIR
// a link in the last position is followed; only the parent is tested for links. OUTPUT must name
// something that does not exist yet, and nothing is created here.
std::string BaseChecker::check_path(const std::string& given, PathCheckType type,
                                    const std::vector<std::string>& suffixes) {
  std::string parent_of_given = dir_name(LexicalPath(given));
  if (std::string link = check_path_soft_link(parent_of_given); !link.empty()) throw CheckRefused(link);
  if (type == PathCheckType::OUTPUT) {
    // Resolving would silently send the output through the link (or its dangling target).
    if (IsSymlink(LexicalPath(given))) throw CheckRefused(given + " is link");
  }
  const std::string path = ResolvedPath(given);
  switch (type) {
    case PathCheckType::FILE:
      if (!is_regular(path)) refuse(FILE_NOT_FOUND_FORMAT, {path});
      break;
    case PathCheckType::DIR:
      if (!is_dir(path)) refuse(DIRECTORY_NOT_FOUND_FORMAT, {path});
      break;
    case PathCheckType::OUTPUT: {
      if (exists_follow(path)) {
        if (is_dir(path)) throw CheckRefused("Failed to create output file: " + path + " is a directory.\n");
        refuse(FILE_EXISTS_ERROR_FORMAT, {path});
      }
      // The suffixed names are taken as further outputs beside the path: "/tmp/out" with suffix
      // "tar" also requires that "/tmp/out.tar" is free.
      for (const auto& suffix : suffixes) {
        std::string name = path + "." + suffix;
        // A link of that name (dangling too) is taken as well: never write through it.
        if (exists_nofollow(name)) refuse(FILE_EXISTS_ERROR_FORMAT, {name});
      }
      // The file does not exist yet, so write permission can only be tested on the directory that
      // will hold it.
      std::string parent = dir_name(path);
      if (!is_dir(parent)) refuse(DIRECTORY_NOT_FOUND_FORMAT, {parent});
      if (access(parent.c_str(), W_OK) != 0) refuse(PERMISSION_ERROR_FORMAT, {std::string(PermissionType::WRITE), parent});
      break;
    }
    default:
      throw CheckRefused("Unsupported path check type: " + std::to_string(static_cast<int>(type)) + ".\n");
  }
  return path;
}

// Checks only the first word after app_checked is cleared; the words after it are the program's
// own arguments and come back unchanged. The flag is set before the tests, so it stays set even
// when the word is refused.
std::string BaseChecker::check_workload(const std::string& word) {
  if (app_checked) return word;
  app_checked = true;
  std::string program;
  if (auto found = which(word)) {
    program = *found;
  } else {
    // The lookup finds executables only. Falling back to the plain path separates a missing file
    // from one that exists without execute permission, which the access test below then reports.
    program = ResolvedPath(word);
    if (!is_regular(program)) refuse(FILE_NOT_FOUND_FORMAT, {program});
  }
  if (access(program.c_str(), X_OK) != 0) refuse(PERMISSION_ERROR_FORMAT, {std::string(PermissionType::EXECUTE), program});
  if (std::string link = check_path_soft_link(program); !link.empty()) throw CheckRefused(link);
  // Only a regular file is opened: a FIFO or device on the search path would block or lie.
  if (!is_regular(program)) refuse(CHECK_BINARY_ERROR_FORMAT, {program});
  // The path may have changed since the test above: O_NONBLOCK keeps a FIFO from blocking the open
  // and O_NOFOLLOW makes a final link fail. The fstat below repeats the type test on the file
  // really opened.
  UniqueFd fd(open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) refuse(OPEN_BINARY_ERROR_FORMAT);
  struct stat st {};
  unsigned char magic[4] = {0, 0, 0, 0};
  bool regular = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  ssize_t n = regular ? read(fd.get(), magic, sizeof magic) : -1;
  fd.reset();
  if (!regular) refuse(CHECK_BINARY_ERROR_FORMAT, {program});
  if (n < 0) refuse(OPEN_BINARY_ERROR_FORMAT);
  // The program must start with the four ELF magic bytes. A script fails here even if it is
  // executable, and so does a file shorter than four bytes, since n is then below 4.
  if (n != 4 || magic[0] != 0x7F || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F') {
    refuse(CHECK_BINARY_ERROR_FORMAT, {program});
  }
  return program;
}

// Empty text gives 0 and "-1" gives -1, both without a process lookup. Other text must be digits
// naming a live entry in /proc; that holds only at the moment of the check, as the process may end
// at any time.
long long BaseChecker::check_pid(const std::string& text) {
  if (text.empty()) return 0;
  if (text == "-1") return -1;
  if (!all_digits(text)) refuse(VALUE_ERROR_FORMAT);
  if (!is_dir("/proc/" + text)) refuse(PID_ERROR_FORMAT);
  errno = 0;
  long long pid = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) refuse(PID_ERROR_FORMAT);
  return pid;
}

// The flag tells whether the interval was given. An absent one becomes 1 and is not compared with
// the duration, so a duration of 0 yields {1, false}. An interval equal to the duration is
// accepted.
std::pair<long long, bool> BaseChecker::check_relative_interval(std::optional<long long> interval, long long duration) {
  if (!interval) return {1, false};
  if (*interval > duration) refuse(INTERVAL_ERROR_FORMAT, {std::to_string(*interval), std::to_string(duration)});
  return {*interval, true};
}

namespace {

// Strings are quoted, alone or inside a list, so that the text "1" and the number 1 look different
// in an error message.
std::string py_repr(const args::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return args::quote(*s);
  if (const auto* l = std::get_if<std::vector<std::string>>(&v)) {
    std::string out = "[";
    for (size_t i = 0; i < l->size(); ++i) out += (i ? ", " : "") + args::quote((*l)[i]);
    return out + "]";
  }
  return args::to_text(v);
}

// The cases follow the order of the alternatives in args::Value, so reordering or extending that
// type requires a change here.
std::string py_type_name(const args::Value& v) {
  switch (v.index()) {
    case 0: return "NoneType";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "str";
    default: return "list";
  }
}

}  // namespace

// The closure holds its own copy of the allowed values, since it outlives this call. A match needs
// the same type as well as the same value: the string "1" does not match the integer 1.
std::function<args::Value(const args::Value&)> ParamChecker::choice_type(std::vector<args::Value> allowed) {
  return [allowed](const args::Value& value) -> args::Value {
    for (const auto& a : allowed) {
      if (a == value) return value;
    }
    std::string list = "[";
    for (size_t i = 0; i < allowed.size(); ++i) list += (i ? ", " : "") + py_repr(allowed[i]);
    list += "]";
    throw ParamException(output_detail::substitute(CHOICE_ERROR_FORMAT, {args::to_text(value), list}));
  };
}

// Nothing is converted: the integer 1 is refused, and the message names its type as "int".
std::function<args::Value(const args::Value&)> ParamChecker::bool_type() {
  return [](const args::Value& value) -> args::Value {
    if (std::holds_alternative<bool>(value)) return value;
    throw ParamException(output_detail::substitute(BOOL_ERROR_FORMAT, {py_type_name(value)}));
  };
}

}  // namespace travek::cli
