#include "memwatch/memalloc_report_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector_common/checkers.h"
#include "collector_common/output.h"
#include "common/path_safety.h"
#include "common/posix.h"
#include "leakwatch/report_layout.h"
#include "memwatch/cli_export_util.h"
#include "travek_security/safe_archive.h"
#include "travek_security/safe_unpack.h"

namespace travek::memwatch {
namespace {

using cli::Output;

constexpr std::string_view REPORT_JSON = "report.json";

std::string last_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name without its last extension; leading dots start no extension (".tar" stays).
std::string without_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return name;
  return name.substr(0, dot);
}

void require(const security::UnpackResult& done) {
  if (!done) throw std::runtime_error(done.message);
}

// Checked first, then unpacked into the staging directory: only the names given get there,
// and a member is begun only while the file system keeps the checker's floor free besides it.
void unpack(security::Staging& staging, const std::string& archive, const std::vector<std::string>& names) {
  validate_tar_file(archive);
  require(staging.unpack({.archive = archive,
                          .names = names,
                          .min_free_space = security::SafeArchiveChecker::kDefaultMinFreeMemory}));
}

[[noreturn]] void fail_on(const std::string& path) {
  throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
}

// The report text of <data_dir>/report.json, read without following a link.
std::string read_report_text(int data_dir, const std::string& path) {
  if (data_dir < 0) fail_on(path);
  const UniqueFd fd(openat(data_dir, std::string(REPORT_JSON).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string text;
  if (!fd || !ReadAll(fd.get(), text)) fail_on(path);
  return nlohmann::json::parse(text).get<std::string>();
}

bool exists_at(int dir, std::string_view name) {
  struct stat st {};
  return dir >= 0 && fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Both archives unpacked and checked in a directory of the task's own, and the report text
// read there, before anything reaches the working directory: then only M arrives (without
// the report text). A refused archive leaves the working directory as it was; db.json and
// M.tar.gz are read where they were unpacked, and files of those names in the working
// directory are never touched.
std::string unpack_result(const std::string& archive, const std::string& base) {
  const std::string inner = base + ".tar.gz";
  const std::string data_path = base + "/memorydiagnostic/data";
  const std::string report_json = "./" + data_path + "/" + std::string(REPORT_JSON);
  security::Staging staging(".");
  unpack(staging, archive, {base, inner, std::string(DB_JSON)});
  if (!exists_at(staging.fd(), inner)) {
    throw std::runtime_error("'" + security::printable(inner) + "' is not in the archive");
  }
  unpack(staging, staging.path_of(inner), {base});
  const UniqueFd data_dir = OpenDirBelow(staging.fd(), data_path);
  std::string text = read_report_text(data_dir.get(), report_json);
  if (unlinkat(data_dir.get(), std::string(REPORT_JSON).c_str(), 0) != 0) fail_on(report_json);
  require(staging.move({base}));
  return text;
}

std::string hex_escape(std::string_view prefix, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string(prefix) + kDigits[c >> 4] + kDigits[c & 15];
}

}  // namespace

std::string terminal_text(const std::string& text) {
  namespace layout = leakwatch::layout;
  static constexpr std::array<std::string_view, 6> kOwnSequences = {
      layout::MESSAGE_COLOUR, layout::BOLD, layout::DEBUG_COLOUR, layout::WARNING_COLOUR, layout::ERROR_COLOUR,
      layout::RESET};
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == 0x1b) {
      const auto own = std::find_if(kOwnSequences.begin(), kOwnSequences.end(),
                                    [&](std::string_view seq) { return text.compare(at, seq.size(), seq) == 0; });
      if (own != kOwnSequences.end()) {
        shown += *own;
        at += own->size();
        continue;
      }
    }
    if (c == '\t' || c == '\n' || (c >= 0x20 && c != 0x7f)) {
      // U+0080 to U+009F (C2 80 to C2 9F): the terminal's 8-bit controls.
      const auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
      if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
        shown += hex_escape("\\u00", next);
        at += 2;
        continue;
      }
      shown += text[at++];
      continue;
    }
    shown += hex_escape("\\x", c);
    ++at;
  }
  return shown;
}

MemAllocReportParser::MemAllocReportParser()
    : BaseArgsParser(std::string(TASK),
                     {"\n        travek doctor report - Run a command to report the memory allocate task.\n  ", "", ""}) {}

void MemAllocReportParser::add_arguments(cli::FormatParser& parser) {
  parser.add_argument({"-h", "--help"}, {.action = args::Action::Help, .help = std::string(cli::HELP_HELP)});
  parser.add_argument({"-i", "--input"}, {.dest = std::string(INPUT),
                                          .type = cli::ArgsChecker::path_type(cli::PathCheckType::FILE),
                                          .help = "Input xxx.tar."});
  parser.add_argument({"-l", "--log-level"}, {.dest = std::string(LOG_LEVEL),
                                              .choices = cli::LogLevel::ALL(),
                                              .default_value = std::string(cli::LogLevel::WARNING),
                                              .help = std::string(cli::LOG_LEVEL_HELP)});
}

void validate_tar_file(const std::string& archive_path) {
  const auto [ok, message] = security::SafeArchiveChecker().pre_check(archive_path, ".");
  if (!ok) throw cli::BaseException(message);
}

void MemAllocReportTasker::report() {
  Output::debug("report start");
  const args::Value& input = parser().get(std::string(MemAllocReportParser::INPUT));
  const auto* archive = std::get_if<std::string>(&input);
  if (archive == nullptr) throw cli::BaseException("No result archive is given: name it with -i/--input.");
  try {
    Output::message(terminal_text(unpack_result(*archive, without_extension(last_name(*archive)))));
  } catch (const std::exception& failure) {
    Output::error("Error occurred: %s", failure);
    set_return_code(1);
  }
  Output::debug("report end");
}

}  // namespace travek::memwatch
