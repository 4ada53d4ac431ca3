// The hidden task "memalloc-report" of allocwatch (reached through "travek report -i <A>"):
// unpacks a result archive A (and the work directory archive inside it) into the working
// directory, after the safe-archive check of each, and prints the sampler report it holds.
//
// What it unpacks replaces db.json, M.tar.gz and the directory M of the working directory
// (M = A's name without its extension); report.json, db.json and M.tar.gz are removed
// again afterwards, the rest of M stays.
#pragma once

#include <string>
#include <string_view>

#include "collector_common/parsers.h"
#include "collector_common/tasker.h"

namespace travek::memwatch {

class MemAllocReportParser : public cli::BaseArgsParser {
 public:
  static constexpr std::string_view TASK = "memalloc-report";
  static constexpr std::string_view INPUT = "input";

  MemAllocReportParser();

 protected:
  void add_arguments(cli::FormatParser& parser) override;
};

class MemAllocReportTasker : public cli::BaseTasker {
 public:
  static constexpr std::string_view TASKER = "memalloc-report";

  explicit MemAllocReportTasker(cli::BaseArgsParser& parser) : BaseTasker(parser) {}

  cli::BaseArgsParser& args_parser() override { return parser(); }
  void report() override;
};

// The safe-archive check with the working directory as the target; throws
// cli::BaseException with the checker's message when the archive is refused.
void validate_tar_file(const std::string& archive_path);

}  // namespace travek::memwatch
