// The run-time half of a task: five stages in a fixed order, the console settings taken
// from the options, and SIGINT/SIGQUIT/SIGTERM turned into calls of the tasker's hooks
// (SIGHUP is taken for a SIGTERM: its hook and finalize run with the number 1).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "collector_common/parsers.h"

namespace travek::cli {

// Error kinds of taskers; the text shown to the user is the message itself.
class BaseException : public std::runtime_error {
 public:
  explicit BaseException(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};
class TaskerEnterError : public BaseException {
  using BaseException::BaseException;
};
class PlatformNotSupport : public BaseException {
  using BaseException::BaseException;
};
class CollectFailed : public BaseException {
  using BaseException::BaseException;
};

// Shared by the whole process. The handlers set and test only sigquit_flag, for all three
// signals; taskers read it to learn that a signal has arrived.
struct SignalFlag {
  static inline bool sigterm_flag = false;
  static inline bool sigint_flag = false;
  static inline bool sigquit_flag = false;
};

class BaseTasker {
 public:
  static constexpr std::string_view TASKER = "base";

  explicit BaseTasker(BaseArgsParser& parser) : parser_(parser) {}
  virtual ~BaseTasker() = default;
  BaseTasker(const BaseTasker&) = delete;
  BaseTasker& operator=(const BaseTasker&) = delete;

  virtual BaseArgsParser& args_parser() = 0;

  virtual void set_log_config() final;
  virtual void initialize() {}
  virtual void collect() {}
  virtual void analysis() {}
  virtual void report() {}
  // Must be safe to call more than once: each step tests its precondition first.
  virtual void finalize() {}
  virtual void sigterm_handler(int signum) final;
  virtual void sigint_handler(int signum) final;
  virtual void sigquit_handler(int signum) final;
  virtual void sig_func_register() final;
  virtual void enter() final;
  virtual void inner_sigterm_handler(int) {}
  virtual void inner_sigint_handler(int) {}
  virtual void inner_sigquit_handler(int) {}

  int return_code() const { return return_code_; }
  // The stage that runs (or last ran), for the diagnostic trace of an error.
  const std::string& stage() const { return stage_; }

 protected:
  BaseArgsParser& parser() { return parser_; }
  void set_return_code(int code) { return_code_ = code; }

 private:
  void run_stage(const char* name, void (BaseTasker::*step)());

  BaseArgsParser& parser_;
  int return_code_ = 0;
  std::string stage_;
};

// The hidden task "inner": each stage and hook only announces itself.
class InnerTasker : public BaseTasker {
 public:
  static constexpr std::string_view TASKER = "inner";
  explicit InnerTasker(BaseArgsParser& parser) : BaseTasker(parser) {}
  BaseArgsParser& args_parser() override { return parser(); }
  void initialize() override;
  void collect() override;
  void analysis() override;
  void report() override;
  void finalize() override;
  void inner_sigterm_handler(int signum) override;
  void inner_sigint_handler(int signum) override;
  void inner_sigquit_handler(int signum) override;
};

}  // namespace travek::cli
