#include "memwatch/memalloc_report_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "collector_common/checkers.h"
#include "collector_common/output.h"
#include "common/path_safety.h"
#include "common/posix.h"
#include "memwatch/cli_export_util.h"
#include "memwatch/result_archive.h"
#include "travek_security/safe_archive.h"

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

bool exists_here(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void unpack(const std::string& archive) {
  validate_tar_file(archive);
  std::string error;
  if (!extract_tar_archive(archive, &error)) throw std::runtime_error(error);
}

std::string read_report_text(const std::string& path) {
  const UniqueFd fd(OpenInCanonicalParent(path, O_RDONLY));
  std::string text;
  if (!fd || !ReadAll(fd.get(), text)) {
    throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
  }
  return nlohmann::json::parse(text).get<std::string>();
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

void validate_tar_file(const std::string& archive_path) {
  const auto [ok, message] = security::SafeArchiveChecker().pre_check(archive_path, ".");
  if (!ok) throw cli::BaseException(message);
}

void MemAllocReportTasker::report() {
  Output::debug("report start");
  const args::Value& input = parser().get(std::string(MemAllocReportParser::INPUT));
  const auto* archive = std::get_if<std::string>(&input);
  if (archive == nullptr) throw cli::BaseException("No result archive is given: name it with -i/--input.");
  const std::string base = without_extension(last_name(*archive));
  const std::string inner = base + ".tar.gz";
  const std::string report_json = "./" + base + "/memorydiagnostic/data/report.json";
  try {
    unpack(*archive);
    unpack(inner);
    Output::message(read_report_text(report_json));
  } catch (const std::exception& failure) {
    Output::error("Error occurred: %s", failure);
    set_return_code(1);
  }
  if (exists_here(report_json)) {
    unlink(report_json.c_str());
    unlink(std::string(DB_JSON).c_str());
  }
  if (exists_here(inner)) unlink(inner.c_str());
  Output::debug("report end");
}

}  // namespace travek::memwatch
