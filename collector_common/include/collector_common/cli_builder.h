// allocwatch's spine: the command "travek doctor" with one subcommand per task, the task
// table that pairs each task's parser class with its tasker class, and the run that turns
// the outcome into the exit code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector_common/parsers.h"
#include "collector_common/tasker.h"

namespace travek::cli {

// One registered task: its word (the parser's task and the tasker's TASKER), whether it is
// left out of the lists shown to users, and how to make its two halves.
struct TaskEntry {
  std::string task;
  bool hidden = false;
  std::function<std::unique_ptr<BaseArgsParser>()> make_parser;
  std::function<std::unique_ptr<BaseTasker>(BaseArgsParser&)> make_tasker;
};
using TaskTable = std::vector<TaskEntry>;

template <class Parser, class Tasker>
TaskEntry make_task_entry(bool hidden) {
  static_assert(std::is_base_of_v<BaseArgsParser, Parser> && std::is_base_of_v<BaseTasker, Tasker>);
  return TaskEntry{std::string(Tasker::TASKER), hidden, [] { return std::make_unique<Parser>(); },
                   [](BaseArgsParser& p) { return std::make_unique<Tasker>(p); }};
}

// allocwatch's tasks in registration order: inner (hidden), memalloc, memalloc-report (hidden).
// Defined with the allocwatch executable (src/task_table.cpp), which links every task's library.
const TaskTable& allocwatch_tasks();

class ArgsParserFactory {
 public:
  explicit ArgsParserFactory(const TaskTable& tasks);
  // In registration order, keyed by each object's task.
  const std::vector<std::pair<std::string, std::unique_ptr<BaseArgsParser>>>& args_parsers() const { return parsers_; }
  BaseArgsParser* get_args_parser(const std::string& task) const;
  // Hands the object of that task over to the caller (it outlives the factory).
  std::unique_ptr<BaseArgsParser> take_args_parser(const std::string& task);

 private:
  std::vector<std::pair<std::string, std::unique_ptr<BaseArgsParser>>> parsers_;
};

class TaskerFactory {
 public:
  explicit TaskerFactory(const TaskTable& tasks);
  // A new tasker of the class registered under the parser object's task; none if unknown.
  std::unique_ptr<BaseTasker> get_tasker(BaseArgsParser& args_parser) const;

 private:
  std::vector<std::pair<std::string, std::function<std::unique_ptr<BaseTasker>(BaseArgsParser&)>>> taskers_;
};

class CliBuilder {
 public:
  static constexpr std::string_view COMMAND = "travek doctor";
  static constexpr std::string_view TASK_DEST = "task";

  // `words`: the process's arguments after the program name.
  CliBuilder(std::vector<std::string> words, const TaskTable& tasks);

  // The whole run. Reports every error of building or of a stage itself; the parser's own
  // exits (help, argument errors) leave as args::ParserExit for the program entry.
  void enter();
  void do_work();
  void build();
  void build_args_parser();
  void build_tasker();
  void finalize();

  FormatParser& parser() { return parser_; }
  args::Subparsers& subparser() { return subparser_; }
  BaseArgsParser* args_parser() { return args_parser_.get(); }
  BaseTasker* tasker() { return tasker_.get(); }
  int return_code() const { return return_code_; }

 private:
  void finalize_after_error();
  std::vector<std::string> words_;
  const TaskTable& tasks_;
  FormatParser parser_;
  args::Subparsers& subparser_;
  std::unique_ptr<BaseArgsParser> args_parser_;
  std::unique_ptr<BaseTasker> tasker_;
  int return_code_ = 0;
};

// The program entry of allocwatch: builds, runs and returns the exit code.
int allocwatch_main(int argc, char** argv, const TaskTable& tasks);

}  // namespace travek::cli
