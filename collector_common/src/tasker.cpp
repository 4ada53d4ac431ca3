/*
 * Runs a task through its fixed stages and routes queued signals to the task's own handlers.
 * enter() applies the log options, registers the signals and then runs initialize, collect,
 * analysis, report and finalize in that order. The handlers are called from
 * SignalQueue::dispatch(), thus as ordinary code and not inside a signal handler. They share
 * SignalFlag::sigquit_flag, which lets only the first interrupt or quit through.
 */
#include "collector_common/tasker.h"

#include <signal.h>

#include "collector_common/output.h"
#include "collector_common/signals.h"

namespace travek::cli {

void BaseTasker::set_log_config() {
  BaseArgsParser& p = args_parser();
  if (!p.has_args()) return;
  const args::Namespace& values = p.args();
  const std::string level_key(BaseArgsParser::LOG_LEVEL);
  const std::string verbose_key(BaseArgsParser::VERBOSE);
  if (values.contains(level_key)) {
    // A value of another type, such as none, leaves the current setting alone.
    if (const auto* level = std::get_if<std::string>(&values.at(level_key))) Output::log_level = *level;
  }
  if (values.contains(verbose_key)) {
    if (const auto* verbose = std::get_if<bool>(&values.at(verbose_key))) Output::verbose_flag = *verbose;
  }
}

// Unlike the two handlers below it does not test the flag, so a SIGTERM still acts after a SIGINT.
// finalize() is also the last stage of enter(), so it can run a second time if this handler
// returns.
void BaseTasker::sigterm_handler(int signum) {
  SignalFlag::sigquit_flag = true;
  inner_sigterm_handler(signum);
  finalize();
}

void BaseTasker::sigint_handler(int signum) {
  if (SignalFlag::sigquit_flag) return;
  SignalFlag::sigquit_flag = true;
  inner_sigint_handler(signum);
}

void BaseTasker::sigquit_handler(int signum) {
  if (SignalFlag::sigquit_flag) return;
  SignalFlag::sigquit_flag = true;
  inner_sigquit_handler(signum);
}

// The installed function keeps this in a process-wide slot, so the task must outlive the last
// dispatch.
void BaseTasker::sig_func_register() {
  // A hang-up (the terminal closed) ends the task as a SIGTERM does: by default it would
  // kill the program outright, leaving its children and its work directory behind.
  SignalQueue::install({SIGTERM, SIGHUP, SIGINT, SIGQUIT}, [this](int signum) {
    switch (signum) {
      case SIGTERM:
      case SIGHUP: sigterm_handler(signum); break;
      case SIGINT: sigint_handler(signum); break;
      case SIGQUIT: sigquit_handler(signum); break;
      default: break;
    }
  });
}

void BaseTasker::run_stage(const char* name, void (BaseTasker::*step)()) {
  // Set before the step runs, so that stage_ still names the step if it throws.
  stage_ = name;
  (this->*step)();
  // Signals that arrived during the stage are handled before the next one starts.
  SignalQueue::dispatch();
}

void BaseTasker::enter() {
  stage_ = "set_log_config";
  set_log_config();
  stage_ = "sig_func_register";
  sig_func_register();
  run_stage("initialize", &BaseTasker::initialize);
  run_stage("collect", &BaseTasker::collect);
  run_stage("analysis", &BaseTasker::analysis);
  run_stage("report", &BaseTasker::report);
  run_stage("finalize", &BaseTasker::finalize);
}

void InnerTasker::initialize() { Output::debug("initialize"); }
void InnerTasker::collect() { Output::debug("collect"); }
void InnerTasker::analysis() { Output::debug("analysis"); }
void InnerTasker::report() { Output::debug("report"); }
void InnerTasker::finalize() { Output::debug("finalize"); }
void InnerTasker::inner_sigterm_handler(int signum) { Output::debug("Catch signum: %s", signum); }
void InnerTasker::inner_sigint_handler(int signum) { Output::debug("Catch signum: %s", signum); }
void InnerTasker::inner_sigquit_handler(int signum) { Output::debug("Catch signum: %s", signum); }

}  // namespace travek::cli
