// The hidden task "memalloc-report" of allocwatch (reached through "travek report -i <A>"):
// unpacks a result archive A and the work directory archive inside it, after the
// safe-archive check of each, and prints the sampler report it holds.
//
// Both archives go into a directory of the task's own first (the unpack routine of
// travek_security), and of them only the paths of a result (memwatch/result_layout.h):
// M/ with report.ini, M.tar.gz and db.json of A, and M/ with the task's data directory of
// M.tar.gz (M = A's name without its extension); any other member is passed over. Only once
// both are checked and the report text is found to be one JSON string does M (without
// report.json) move into the working directory: files of its paths are replaced, an
// existing directory on the way is added to (nothing in it of other names is touched) when
// it is the caller's and no other user may write it, and a link on the way, or a directory
// of another user's or that others may write, refuses the archive. A refused archive leaves
// the working directory as it was; its db.json and M.tar.gz are not touched. Each archive is
// opened once, and its check and its unpack read that descriptor. The report text is then
// printed as it is decoded, a block at a time, whatever its size.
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

// The safe-archive check of the archive opened as `archive_fd` (SafeArchiveChecker::open),
// named `archive_path`, with the working directory as the target; throws
// cli::BaseException with the checker's message when the archive is refused.
void validate_tar_file(int archive_fd, const std::string& archive_path);

}  // namespace travek::memwatch
