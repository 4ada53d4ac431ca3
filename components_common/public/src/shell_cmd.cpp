/*
 * Runs command lines given as text, without a shell: the text is split at bars into stages and
 * each stage into words, and the stages are started as processes joined by pipes. One poll loop
 * then gathers the output until the last stage is done or the time is up, after which every
 * started stage is stopped and reaped. The exec functions on top turn the outcome into a text and
 * a code, where the text is either the last stage's output or an error message. Only the last
 * stage decides the code and the error text.
 */
#include "support/shell_cmd.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/spawn.h"
#include "common/utf8.h"
#include "support/file_logger.h"
#include "support/json_line.h"
#include "support/public_function.h"

namespace travek::support {
namespace {

using Clock = std::chrono::steady_clock;

// Stages still alive at the end get this long to go on SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kTermGrace{1000};
// The most that one drain call takes from a pipe; longer output needs several rounds of the poll
// loop.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr const char* kLocale = "en_GB.UTF-8";

bool is_shell_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Shell-like words: blanks separate; '...' is literal; "..." groups with \" and \\ as the
// only escapes; a backslash outside quotes takes the next character as it is.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: the text a '' b gives three words, the middle one empty,
  // though nothing was added to it.
  bool in_word = false;
  enum class Quote { None, Single, Double } quote = Quote::None;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == Quote::Single) {
      if (c == '\'') quote = Quote::None;
      else word.push_back(c);
    } else if (quote == Quote::Double) {
      if (c == '"') {
        quote = Quote::None;
      } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
        // Other backslashes inside double quotes stay: "\n" in the text gives a backslash and an
        // n.
        word.push_back(text[++i]);
      } else {
        word.push_back(c);
      }
    } else if (is_shell_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      // A quote also starts or continues a word, so a"b c"d is the single word "ab cd".
      in_word = true;
      if (c == '\'') {
        quote = Quote::Single;
      } else if (c == '"') {
        quote = Quote::Double;
      } else if (c == '\\') {
        if (i + 1 == text.size()) throw std::invalid_argument("No escaped character");
        word.push_back(text[++i]);
      } else {
        word.push_back(c);
      }
    }
  }
  // Text that ends inside quotes is refused as a whole; exec_shell_cmd_with_pipe turns the
  // exception into a FAIL result.
  if (quote != Quote::None) throw std::invalid_argument("No closing quotation");
  if (in_word) words.push_back(std::move(word));
  return words;
}

nlohmann::ordered_json to_json(const std::vector<std::vector<std::string>>& stages) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& stage : stages) list.push_back(stage);
  return list;
}

// Valid UTF-8 with every byte that starts no well-formed sequence dropped.
std::string drop_invalid_utf8(const std::string& bytes, bool* dropped) {
  std::string text;
  text.reserve(bytes.size());
  *dropped = false;
  for (std::size_t i = 0; i < bytes.size();) {
    // A length of zero means no well-formed sequence starts here. Only that byte is skipped, so
    // the bytes a, 0xFF, b give "ab" and set the flag.
    const std::size_t length = Utf8SequenceLength(bytes, i);
    if (length == 0) {
      *dropped = true;
      ++i;
      continue;
    }
    text.append(bytes, i, length);
    i += length;
  }
  return text;
}

// The first `count` characters of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  // Moves on by at least one byte, so the loop also ends on bytes that are not valid UTF-8.
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += std::max<std::size_t>(1, Utf8SequenceLength(text, at));
  return text.substr(0, at);
}

// Gives texts such as "[Errno 2] No such file or directory: 'foo'".
std::string os_error_text(int error, const std::string& name) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + name + "'";
}

// One started process with the read end of its error pipe. The object owns that descriptor; an
// empty err means the stream has ended or was closed.
struct Stage {
  explicit Stage(pid_t pid, UniqueFd err_pipe) : watch(pid), err(std::move(err_pipe)) {}
  ChildWatch watch;
  UniqueFd err;
  std::string err_text;
};

// Signals only stages that are still running (a reaped pid may belong to another process
// by now), waits, kills what is left, and reaps every stage.
void stop_and_reap(std::vector<std::unique_ptr<Stage>>& stages) {
  bool any_running = false;
  for (auto& stage : stages) {
    if (stage->watch.Check() == ChildWatch::State::kRunning) {
      kill(stage->watch.pid(), SIGTERM);
      any_running = true;
    }
  }
  if (!any_running) return;
  // One deadline for all stages together: three stubborn stages get one second in total, not one
  // each. Once it has passed, the wait time is zero and the rest are killed at once.
  const auto deadline = Clock::now() + kTermGrace;
  for (auto& stage : stages) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (stage->watch.WaitFor(std::max(left, std::chrono::milliseconds(0))) == ChildWatch::State::kRunning) {
      kill(stage->watch.pid(), SIGKILL);
      // The wait can be without limit because SIGKILL cannot be caught or ignored.
      stage->watch.WaitFor(std::chrono::milliseconds::max());
    }
  }
}

// Appends what the descriptor has; false at end of file or on an error.
bool drain(int fd, std::string& into) {
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

std::vector<std::string> shell_split(const std::string& text) { return split_words(text); }

std::vector<std::vector<std::string>> shell_cmd_format(const std::string& cmd, Logger* logger) {
  Logger& log = logger != nullptr ? *logger : *public_function_log();
  if (cmd.empty()) {
    log.warning("cmd is NULL");
    return {};
  }
  std::vector<std::vector<std::string>> stages;
  // Bars are split off before quotes are looked at. Two bars in a row, or one at the end, leave a
  // stage without words, which run_pipeline reports as "empty command".
  if (cmd.find('|') != std::string::npos) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (std::size_t bar; (bar = cmd.find('|', at)) != std::string::npos; at = bar + 1) pieces.push_back(cmd.substr(at, bar - at));
    pieces.push_back(cmd.substr(at));
    log.debug("cmd is: %s", dump_json_line(nlohmann::ordered_json(pieces)));
    for (const auto& piece : pieces) stages.push_back(split_words(piece));
  } else {
    stages.push_back(split_words(cmd));
  }
  log.debug("all cmd is: %s", dump_json_line(to_json(stages)));
  return stages;
}

// Starts the stages from first to last, each reading the output of the one before. Problems are
// returned in start_error or timed_out instead of being thrown, and stages already started are
// stopped before it returns.
PipelineRun run_pipeline(const std::vector<std::vector<std::string>>& argvs,
                         const std::optional<std::vector<std::string>>& env, std::chrono::milliseconds timeout,
                         const std::function<void(const std::vector<pid_t>&)>& started) {
  PipelineRun run;
  std::vector<std::unique_ptr<Stage>> stages;
  UniqueFd feed;  // the previous stage's output, read by the next one
  for (const auto& argv : argvs) {
    if (argv.empty()) {
      run.start_error = "empty command";
      break;
    }
    std::optional<Pipe> out = OpenPipe();
    std::optional<Pipe> err = OpenPipe();
    if (!out || !err) {
      run.start_error = os_error_text(errno, argv.front());
      break;
    }
    // The first stage reads from the null stream, so it cannot wait for input from this process's
    // terminal. The parent's write ends close at the end of each round; while one stayed open, the
    // reader would never see end of file.
    const pid_t pid = Spawn({.argv = argv,
                             .searchPath = true,
                             .env = env,
                             .in = feed ? Stream::Fd(feed.get()) : Stream::Null(),
                             .out = Stream::Fd(out->writeEnd.get()),
                             .err = Stream::Fd(err->writeEnd.get())});
    // Saved at once, because the move on the next line closes a descriptor and may change errno.
    const int spawn_errno = errno;
    // Also closes the parent's copy of the previous read end. A stage whose reader has ended then
    // gets SIGPIPE instead of blocking on a full pipe.
    feed = std::move(out->readEnd);
    if (pid < 0) {
      run.start_error = os_error_text(spawn_errno, argv.front());
      break;
    }
    run.pids.push_back(pid);
    stages.push_back(std::make_unique<Stage>(pid, std::move(err->readEnd)));
  }
  if (!run.start_error.empty() || stages.empty()) {
    if (run.start_error.empty()) run.start_error = "empty command";
    feed.reset();
    stop_and_reap(stages);
    return run;
  }
  // Called once all stages run and before the deadline is set, so time spent in the callback does
  // not count against the timeout.
  if (started) started(run.pids);

  // One loop drains the last stage's output and every stage's error output, so that no
  // stage blocks on a full pipe, until the last stage has ended and closed its streams.
  Stage& last = *stages.back();
  UniqueFd& out = feed;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const bool last_running = last.watch.Check() == ChildWatch::State::kRunning;
    // The exit of the last process is not enough: a child it left behind may still hold the output
    // open, and the loop then goes on until end of file or the deadline.
    if (!last_running && !out && !last.err) break;
    std::vector<pollfd> fds;
    // Runs parallel to fds: entry i says where the data of descriptor i goes. The process
    // descriptor is added last and has no target, so it only wakes the poll and is never read.
    std::vector<std::pair<UniqueFd*, std::string*>> targets;
    if (out) {
      fds.push_back({out.get(), POLLIN, 0});
      targets.push_back({&out, &run.out});
    }
    for (auto& stage : stages) {
      if (!stage->err) continue;
      fds.push_back({stage->err.get(), POLLIN, 0});
      targets.push_back({&stage->err, &stage->err_text});
    }
    const bool watch_last = last_running && last.watch.fd() >= 0;
    if (watch_last) fds.push_back({last.watch.fd(), POLLIN, 0});
    // Rounded up, so that the last 0.4 ms count as 1 and not as 0, which would end the run too
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    // Without a pidfd the end of the last stage is looked for every few milliseconds.
    const long long wait_ms = last_running && !watch_last ? std::min<long long>(left.count(), 10) : left.count();
    // poll takes an int, so a long timeout is cut to a value that fits; the loop simply polls
    // again until the real deadline.
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (ready < 0 && errno != EINTR) {
      run.start_error = os_error_text(errno, "poll");
      break;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // A pipe whose writers are gone may report POLLHUP without POLLIN. It must still be read to
      // find end of file and be closed, or poll would return at once in every round.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (!drain(targets[i].first->get(), *targets[i].second)) targets[i].first->reset();
    }
    // Earlier stages' error output is read only to keep them going.
    for (std::size_t s = 0; s + 1 < stages.size(); ++s) stages[s]->err_text.clear();
  }
  // After a timeout the last stage is killed without grace, while earlier stages still get SIGTERM
  // first in stop_and_reap.
  if (run.timed_out && last.watch.Check() == ChildWatch::State::kRunning) kill(last.watch.pid(), SIGKILL);
  // The read ends are closed before the wait, so a stage blocked in a write fails or gets SIGPIPE
  // instead of using up its grace time.
  out.reset();
  for (auto& stage : stages) stage->err.reset();
  stop_and_reap(stages);
  // The status is taken only when the loop ended normally, so run.last has no meaning after a
  // timeout or a start error.
  if (!run.timed_out && run.start_error.empty()) run.last = last.watch.status();
  run.err = std::move(last.err_text);
  return run;
}

std::string exec_shell_cmd_with_pipe(const std::string& cmd, std::map<std::string, std::string>* env, int* exit_code,
                                     const std::string& result_dir, std::chrono::milliseconds timeout,
                                     Logger* logger) {
  Logger& log = logger != nullptr ? *logger : *public_function_log();
  // Every return goes through here, so the caller's exit code is set on each path and may also be
  // null.
  const auto finish = [&](std::string text, int code) {
    if (exit_code != nullptr) *exit_code = code;
    return text;
  };
  log.info("exec_shell_cmd_with_pipe args:%s", cmd);
  std::vector<std::vector<std::string>> stages;
  try {
    stages = shell_cmd_format(cmd, &log);
  } catch (const std::invalid_argument& error) {
    const std::string text = std::string("execute failed,err info:") + error.what();
    log.error("%s", text);
    return finish(text, FAIL);
  }
  // Only an empty command gets here and counts as success. A command of blanks gives one stage
  // without words and ends as FAIL with "empty command".
  if (stages.empty()) {
    log.warning("shell cmd is None!");
    return finish("", SUCCESS);
  }
  std::optional<std::vector<std::string>> child_env;
  // The locale is written into the caller's own map and stays there after the call. A given map is
  // turned into "key=value" texts for the stages.
  if (env != nullptr) {
    (*env)["LC_ALL"] = kLocale;
    child_env.emplace();
    for (const auto& [key, value] : *env) child_env->push_back(key + "=" + value);
  }
  log.info("exec_shell_cmd_with_pipe start:%s", cmd);
  PipelineRun run = run_pipeline(stages, child_env, timeout, [&](const std::vector<pid_t>& pids) {
    // Written while the stages run, so the pids can be found before the command ends.
    if (!result_dir.empty()) write_pid_to_file(pids, result_dir);
  });
  log.info("exec_shell_cmd_with_pipe end:%s", cmd);
  if (!run.start_error.empty()) {
    const std::string text = "execute failed,err info:" + run.start_error;
    log.error("%s", text);
    return finish(text, FAIL);
  }
  if (run.timed_out) {
    log.error("%s", TIMEOUT_ERROR_INFO);
    // Output gathered before the timeout is discarded; the caller gets only the timeout text.
    return finish(TIMEOUT_ERROR_INFO, FAIL);
  }
  const int code = run.last.SignedCode();
  bool dropped = false;
  std::string out = drop_invalid_utf8(run.out, &dropped);
  // Logged only: the cleaned output is still returned, with the command's own code.
  if (dropped) log.error("execute failed,err info:output is not valid UTF-8");
  if (code == 0) {
    // Counts characters, not bytes, so the logged excerpt does not end in the middle of one.
    log.debug("execute success, out info[100]: %s", first_characters(out, 100));
  } else {
    bool ignored = false;
    log.error("execute fail, ret code: %s, err info: %s", std::to_string(code), drop_invalid_utf8(run.err, &ignored));
  }
  return finish(std::move(out), code);
}

std::pair<std::string, int> exec_shell_cmd(const std::string& cmd, std::map<std::string, std::string>* env,
                                           const std::string& result_dir, std::chrono::milliseconds timeout,
                                           Logger* logger) {
  Logger& log = logger != nullptr ? *logger : *public_function_log();
  // Done before anything is logged for this command; the pipe variant called below does not do it,
  // so its direct callers log without reopening.
  file_log::reopen_logger_file(log);
  int code = 0;
  std::string out = exec_shell_cmd_with_pipe(cmd, env, &code, result_dir, timeout, &log);
  return {std::move(out), code};
}

}  // namespace travek::support
