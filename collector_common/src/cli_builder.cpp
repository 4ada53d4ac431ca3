/*
 * Turns a command line into one finished task run and an exit code. CliBuilder registers a
 * subcommand for the entries of the task table, parses the words, keeps the argument parser of the
 * chosen task and has its tasker made from it, then enters the tasker. The order is fixed: the
 * tasker needs the parsed arguments, and without a chosen task both pointers stay null and the
 * later steps do nothing. Errors are reported and turned into a return code in enter, except
 * ParserExit, which travels up to allocwatch_main.
 */
#include "collector_common/cli_builder.h"

#include <cxxabi.h>
#include <unistd.h>

#include <typeinfo>

#include "collector_common/output.h"
#include "common/posix.h"

namespace travek::cli {

namespace {

// typeid on the reference gives the thrown class, not std::exception. The demangled buffer comes
// from malloc, hence std::free as deleter; if demangling fails, the raw name is used.
std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? demangled.get() : typeid(e).name();
}

// The diagnostic trace: where the error arose and its kind.
std::string trace_of(const std::exception& e, BaseTasker* tasker) {
  // A null tasker means the error came before one was made, so there is no stage or task to name.
  std::string where = tasker ? "stage '" + tasker->stage() + "' of task '" + tasker->args_parser().task() + "'"
                             : std::string("building the task");
  return "Traceback: error raised in " + where + ": " + type_name(e) + ": " + e.what();
}

}  // namespace

ArgsParserFactory::ArgsParserFactory(const TaskTable& tasks) {
  for (const auto& entry : tasks) {
    auto parser = entry.make_parser();
    std::string task = parser->task();
    parsers_.emplace_back(std::move(task), std::move(parser));
  }
}

// Lends the parser; the factory keeps ownership, so the pointer is valid only while the factory
// lives and the entry has not been taken.
BaseArgsParser* ArgsParserFactory::get_args_parser(const std::string& task) const {
  for (const auto& [name, parser] : parsers_) {
    if (name == task) return parser.get();
  }
  return nullptr;
}

// Moves the parser out and leaves a null entry behind, so a second request for the same task
// returns null.
std::unique_ptr<BaseArgsParser> ArgsParserFactory::take_args_parser(const std::string& task) {
  for (auto& [name, parser] : parsers_) {
    if (name == task) return std::move(parser);
  }
  return nullptr;
}

// Stores only the maker functions; a tasker is built when get_tasker is called.
TaskerFactory::TaskerFactory(const TaskTable& tasks) {
  for (const auto& entry : tasks) taskers_.emplace_back(entry.task, entry.make_tasker);
}

std::unique_ptr<BaseTasker> TaskerFactory::get_tasker(BaseArgsParser& args_parser) const {
  for (const auto& [name, make] : taskers_) {
    if (name == args_parser.task()) return make(args_parser);
  }
  return nullptr;
}

// subparser_ is created from parser_, so parser_ must be declared before it in the class.
CliBuilder::CliBuilder(std::vector<std::string> words, const TaskTable& tasks)
    : words_(std::move(words)),
      tasks_(tasks),
      parser_(std::string(COMMAND)),
      subparser_(parser_.add_subparsers(std::string(TASK_DEST))) {}

void CliBuilder::build_args_parser() {
  ArgsParserFactory factory(tasks_);
  for (const auto& entry : tasks_) {
    BaseArgsParser* object = factory.get_args_parser(entry.task);
    if (!object) continue;
    // The cast relies on FormatParser::make_subparser, which creates subparsers as FormatParser
    // objects.
    auto& sub = static_cast<FormatParser&>(subparser_.add_parser(entry.task, entry.hidden));
    object->set_parser(sub);
  }
  args::Namespace values = parser_.parse_args(words_);
  const std::string dest(TASK_DEST);
  if (values.is_none(dest)) {
    WriteAll(STDOUT_FILENO, parser_.format_usage());
    return;
  }
  // The factory is local and destroys the parsers it still owns on return, so the chosen one has
  // to be moved out.
  args_parser_ = factory.take_args_parser(values.get<std::string>(dest));
  args_parser_->set_args(values);
  // Rules that span several options can be tested only once all values are set.
  if (const std::optional<std::string> refused = args_parser_->refused_combination()) {
    subparser_.find(args_parser_->task())->error(*refused);
  }
}

void CliBuilder::build_tasker() {
  if (!args_parser_) return;
  TaskerFactory factory(tasks_);
  tasker_ = factory.get_tasker(*args_parser_);
  if (!tasker_) throw TaskerEnterError("No tasker is registered for the task " + args_parser_->task());
}

void CliBuilder::build() {
  build_args_parser();
  build_tasker();
}

void CliBuilder::do_work() {
  build();
  if (tasker_) tasker_->enter();
}

void CliBuilder::finalize() {
  if (tasker_) tasker_->finalize();
}

// Cleans up after a failed run; a failing clean-up must not hide the error that led to it.
void CliBuilder::finalize_after_error() {
  if (!tasker_) return;
  try {
    tasker_->finalize();
  } catch (const std::exception& fe) {
    Output::error(fe);
  } catch (...) {
    Output::error("finalize failed with an unknown error");
  }
}

// On failure the tasker is cleaned up before the error is reported. A ParserExit gets neither
// clean-up nor report here.
void CliBuilder::enter() {
  try {
    do_work();
  } catch (const args::ParserExit&) {
    throw;
  } catch (const std::exception& e) {
    finalize_after_error();
    Output::verbose(trace_of(e, tasker_.get()));
    Output::error(e);
    return_code_ = 1;
  } catch (...) {
    finalize_after_error();
    Output::error("unknown error");
    return_code_ = 1;
  }
  // The tasker's own non-zero code wins over the 1 set for an exception: 3 gives 3, while 0 leaves
  // the 1 in place.
  if (tasker_ && tasker_->return_code() != 0) return_code_ = tasker_->return_code();
}

int allocwatch_main(int argc, char** argv, const TaskTable& tasks) {
  try {
    CliBuilder cli(args::words(argc, argv), tasks);
    cli.enter();
    return cli.return_code();
  } catch (const args::ParserExit& exit) {
    // Unwinding has already destroyed the CliBuilder by the time the exit is emitted.
    return exit.emit();
  }
}

}  // namespace travek::cli
