#include "memwatch/memalloc_report_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "collector_common/checkers.h"
#include "collector_common/output.h"
#include "common/path_safety.h"
#include "common/posix.h"
#include "common/terminal_text.h"
#include "memwatch/cli_export_util.h"
#include "memwatch/report_text.h"
#include "memwatch/result_layout.h"
#include "travek_security/safe_archive.h"
#include "travek_security/safe_unpack.h"

namespace travek::memwatch {
namespace {

using cli::Output;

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

// Checked first, then unpacked into the staging directory, both passes reading the one
// descriptor of the archive: only the paths of a result's layout below the names given get
// there, and a member is begun only while the file system keeps the checker's floor free
// besides it.
void unpack(security::Staging& staging, int archive_fd, const std::string& archive,
            const std::vector<std::string>& names, std::vector<security::LayoutPath> layout) {
  validate_tar_file(archive_fd, archive);
  require(staging.unpack({.archive = archive,
                          .archive_fd = archive_fd,
                          .names = names,
                          .layout = std::move(layout),
                          .min_free_space = security::SafeArchiveChecker::kDefaultMinFreeMemory}));
}

// The report text's name in the messages.
std::string report_text_shown(const std::string& base) {
  return TerminalEscaped(data_dir_path(base) + "/" + std::string(report_text_name()));
}

[[noreturn]] void fail_on(const std::string& shown) {
  throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + shown + "'");
}

// Reads the whole report text once, so that a text that is no JSON string is refused before
// anything of it is printed.
void check_report_text(int fd, const std::string& shown) {
  ReportTextReader reader(fd, shown);
  for (std::string piece; reader.next(piece);) piece.clear();
  if (lseek(fd, 0, SEEK_SET) != 0) fail_on(shown);
}

// Both archives unpacked and checked in a directory of the task's own, and the report text
// checked there, before anything reaches the working directory: then only the paths of the
// result's layout below M arrive (without the report text, which is read from the
// descriptor returned). A refused archive leaves the working directory as it was; db.json
// and M.tar.gz are read where they were unpacked, and files of those names in the working
// directory are never touched.
UniqueFd unpack_result(const std::string& archive, const std::string& base) {
  const std::string inner = work_archive_path(base);
  const std::string data_path = data_dir_path(base);
  const std::string report_text = std::string(report_text_name());
  const std::string shown = report_text_shown(base);
  // Opened once, without waiting on a FIFO or device put at its name meanwhile.
  const auto [outer, refusal] = security::SafeArchiveChecker::open(archive);
  if (!outer) throw cli::BaseException(refusal);
  security::Staging staging(".");
  unpack(staging, outer.get(), archive, {base, inner, std::string(DB_JSON)}, result_archive_layout(base));
  // A plain file that the unpack just wrote, in a directory nobody else may enter.
  const UniqueFd inner_fd(openat(staging.fd(), inner.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner_fd) {
    if (errno == ENOENT) throw std::runtime_error("'" + TerminalEscaped(inner) + "' is not in the archive");
    fail_on(TerminalEscaped(inner));
  }
  unpack(staging, inner_fd.get(), staging.path_of(inner), {base}, work_archive_layout(base));
  const UniqueFd data_dir = OpenDirBelow(staging.fd(), data_path);
  if (!data_dir) fail_on(shown);
  UniqueFd text(openat(data_dir.get(), report_text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!text) fail_on(shown);
  check_report_text(text.get(), shown);
  if (unlinkat(data_dir.get(), report_text.c_str(), 0) != 0) fail_on(shown);
  require(staging.move({base}));
  return text;
}

// The report text as one plain message, decoded and escaped a block at a time.
void print_report_text(int fd, const std::string& shown) {
  ReportTextReader reader(fd, shown);
  TerminalEscaper escaper(REPORT_TEXT_SEQUENCES);
  std::string decoded;
  Output::emit_in_pieces(Output::Kind::Message, [&](std::string& piece) {
    decoded.clear();
    const bool more = reader.next(decoded);
    escaper.add(decoded, piece);
    if (!more) escaper.finish(piece);
    return more;
  });
}

}  // namespace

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

void validate_tar_file(int archive_fd, const std::string& archive_path) {
  const auto [ok, message] = security::SafeArchiveChecker().pre_check(archive_fd, archive_path, ".");
  if (!ok) throw cli::BaseException(message);
}

void MemAllocReportTasker::report() {
  Output::debug("report start");
  const args::Value& input = parser().get(std::string(MemAllocReportParser::INPUT));
  const auto* archive = std::get_if<std::string>(&input);
  if (archive == nullptr) throw cli::BaseException("No result archive is given: name it with -i/--input.");
  try {
    const std::string base = without_extension(last_name(*archive));
    const UniqueFd text = unpack_result(*archive, base);
    print_report_text(text.get(), report_text_shown(base));
  } catch (const std::exception& failure) {
    Output::error("Error occurred: %s", failure);
    set_return_code(1);
  }
  Output::debug("report end");
}

}  // namespace travek::memwatch
