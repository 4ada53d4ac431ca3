/*
 * Gathers helpers for analysis runs: they read and write small tables, ini and JSON files, round
 * and divide numbers exactly, and start, watch and stop programs. A watched run begins with
 * execute_shell_non_block, whose Process goes to monitor_size_process; that forks a child which
 * polls the directory size and stops the process at a limit, while the parent drains the output
 * through communicate. The child reports through a StopSign cell in shared memory, which has to be
 * made before the fork. Process ids given as text pass positive_decimal before a signal is sent.
 */
#include "support/tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ini.h>
#include <limits>
#include <numeric>
#include <thread>

#include "common/path_safety.h"
#include "common/spawn.h"
#include "support/file_logger.h"
#include "support/public_function.h"
#include "support/shell_cmd.h"

namespace travek::support::tools {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

Logger& log() { return *public_function_log(); }

std::string join_path(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string sql_text(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<long long>(&value)) return std::to_string(*number);
  // The JSON form is short and reads back to the same number, 0.1 as "0.1", where std::to_string
  // would give "0.100000". A null falls through to the empty text.
  if (const auto* real = std::get_if<double>(&value)) return ordered_json(*real).dump();
  return "";
}

std::string trim_line_breaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && (text[start] == '\n' || text[start] == '\r')) ++start;
  return text.substr(start);
}

std::string password_result_path(const path_util::InstallLayout& layout) {
  return join_path(layout.TRAVEK_INSTALL_PATH(), kPasswordResultFile);
}

// A positive decimal id as text without leading zeros; none for anything else.
std::optional<std::string> positive_decimal(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // The upper limit is the largest int, so callers may pass the text to std::stoi. A minus sign
  // was already refused as a non-digit and zero is refused here, which keeps out the values that
  // kill applies to process groups. " 007 " becomes "7".
  if (value <= 0 || value > 0x7fffffff) return std::nullopt;
  return std::to_string(value);
}

// A decimal text split into its sign, its digits and the number of them after the point.
struct Decimal {
  bool negative = false;
  std::string digits;
  std::size_t places = 0;
};

Decimal parse_decimal(const std::string& text) {
  Decimal number;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) number.negative = text[i++] == '-';
  // This zero is not part of the input: it takes the carry when 9.96 is rounded to 10.0, and a
  // length of 1 after the loop means that no digit was read. "-12.50" gives negative, "01250" and
  // 2 places.
  std::string digits = "0";
  bool point = false;
  for (; i < text.size(); ++i) {
    if (text[i] == '.' && !point) {
      point = true;
    } else if (text[i] >= '0' && text[i] <= '9') {
      digits += text[i];
      if (point) ++number.places;
    } else {
      break;
    }
  }
  if (i != text.size() || digits.size() == 1) throw std::invalid_argument("not a decimal number: " + text);
  number.digits = std::move(digits);
  return number;
}

}  // namespace

// ---- small functions ----

Fraction divide_secure(long long a, long long b) {
  if (b == 0) throw DivisionError("division by zero");
  // In magnitudes, which hold 2^63 (the magnitude of the least value) too.
  const auto magnitude = [](long long value) {
    return value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  };
  // b is not zero, so the divisor is at least 1. For 6 and -4 it is 2 and the result is -3 over 2,
  // with the sign in the numerator. For a = 0 it is the magnitude of b, which gives 0 over 1.
  const unsigned long long divisor = std::gcd(magnitude(a), magnitude(b));
  const unsigned long long numerator = magnitude(a) / divisor;
  const unsigned long long denominator = magnitude(b) / divisor;
  const bool negative = numerator != 0 && (a < 0) != (b < 0);
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // A negative numerator may be one larger in magnitude than a positive one. The least value over
  // 1 passes; over -1 it would be +2^63 and throws, as does 1 over the least value, whose
  // denominator does not fit.
  if (denominator > kMax || numerator > kMax + (negative ? 1 : 0)) {
    throw std::overflow_error("quotient out of range");
  }
  // -(numerator - 1) - 1 reaches the least value without passing through +2^63.
  const long long signed_numerator =
      negative ? -static_cast<long long>(numerator - 1) - 1 : static_cast<long long>(numerator);
  return {signed_numerator, static_cast<long long>(denominator)};
}

ordered_json process_return_info() {
  return {{"status", 0}, {"info", ""}, {"data", ordered_json::object()}, {"err_code", ""}};
}

// Merges the outcome of a later step into a record so that the first failure stays: a first whose
// status is not the number 0 is left alone. A second without a status counts as 0, and its info
// replaces the old one even on success. The data and err_code fields are not carried over.
void deal_data_result(ordered_json& first, const ordered_json& second) {
  // The fields are compared and copied as they are: a status may be a text, an info null.
  const auto field = [](const ordered_json& record, const char* key, ordered_json missing) {
    if (!record.is_object()) return missing;
    const auto found = record.find(key);
    return found == record.end() ? missing : *found;
  };
  if (!first.is_object() || field(first, "status", 0) != 0) return;
  first["status"] = field(second, "status", 0);
  first["info"] = field(second, "info", "");
}

std::optional<ordered_json> read_json_from_txt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    if (!in) throw std::runtime_error(path + ": " + std::strerror(errno));
    return ordered_json::parse(in);
  } catch (const std::exception& error) {
    log().error("read json file error: %s", error.what());
    return std::nullopt;
  }
}

void create_common_info_table(SqliteCursor& cursor) {
  // SQLite gives a column of this declared type numeric affinity, so a value written as the text
  // 12 comes back as an integer; get_common_info makes it text again with sql_text.
  if (SqliteDbOperation().execute_db(cursor, "CREATE TABLE IF NOT EXISTS common_info ( key str[50], value str[50])")) {
    log().info("create common_info table success!");
  }
}

// Adds to the rows already there and does not commit: a transaction opened by executemany is left
// to the caller, also after a failure.
bool write_common_info_table(SqliteCursor& cursor, const std::string& json_file) {
  const std::optional<ordered_json> data = read_json_from_txt(json_file);
  if (!data || !data->is_object()) return false;
  std::vector<SqlRow> rows;
  for (const auto& [key, value] : data->items()) {
    // A text goes in without the quotes that dump would put around it; other values go in as their
    // JSON text.
    rows.push_back({key, value.is_string() ? value.get<std::string>() : value.dump()});
  }
  try {
    cursor.executemany("INSERT INTO common_info (key, value) VALUES(?,?)", rows);
  } catch (const SqliteError& error) {
    log().error("write_common_info_table, error = %s", error.what());
    return false;
  }
  log().info("insert data into common_info!");
  return true;
}

// An empty map stands for a failed open or query as well as for an empty table; only the log tells
// them apart.
std::map<std::string, std::string> get_common_info(const std::string& db_path) {
  const SqliteDbOperation db_operation;
  std::optional<SqliteDb> db = db_operation.connect_db(db_path);
  if (!db) return {};
  std::map<std::string, std::string> info;
  try {
    db->cursor.execute("SELECT key, value FROM common_info");
    for (const SqlRow& row : db->cursor.fetchall()) info[sql_text(row.at(0))] = sql_text(row.at(1));
  } catch (const std::exception& error) {
    db_operation.get_db_error(error);
    log().error("query common_analyzer_func info data error! %s", error.what());
    return {};
  }
  if (info.empty()) log().debug("common_analyzer_func info is null");
  return info;
}

void deal_with_optimize_str(const std::string& text, const std::string& lang, std::map<std::string, std::string>& out) {
  const std::size_t line_end = text.find('\n');
  out["title_" + lang] = text.substr(0, line_end);
  std::string rest;
  // In each pass start stands on a line break, and the text up to the next one is added without
  // the break. The lines A, B and C give the title "A" and the suggestion "BC"; without a break
  // the loop does not run and the suggestion is empty.
  for (std::size_t start = line_end; start != std::string::npos && start < text.size();) {
    const std::size_t end = text.find('\n', start + 1);
    rest += text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    start = end;
  }
  out["suggest_" + lang] = rest;
}

std::map<std::string, std::string> get_optimize_suggest(const std::string& key, const std::string& db_dir) {
  std::map<std::string, std::string> suggest;
  const SqliteDbOperation db_operation;
  std::optional<SqliteDb> db = db_operation.connect_db(join_path(db_dir, "standard_common.db"));
  if (!db) return suggest;
  try {
    const SqlValue parameter = key;
    db->cursor.execute("select suggest_chs, suggest_en from optimize_suggest where suggest_key = ? ", {&parameter, 1});
    for (const SqlRow& row : db->cursor.fetchall()) {
      deal_with_optimize_str(sql_text(row.at(0)), "chs", suggest);
      deal_with_optimize_str(sql_text(row.at(1)), "en", suggest);
    }
  } catch (const std::exception& error) {
    db_operation.get_db_error(error);
    log().error("get optimize suggest of %s failed: %s", key, error.what());
  }
  return suggest;
}

bool write_sample_ini(const std::string& dir, const IniEntries& entries) {
  std::string text = "[GENERAL]\n";
  for (const auto& [key, value] : entries) {
    // A line break would let one entry pass for further lines or a new section. The entries are
    // tested before the file is opened, so a refused one leaves the old file as it was.
    if (key.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      log().error("sample.ini entry %s holds a line break, nothing written", key);
      return false;
    }
    text += key + "=" + value + "\n";
  }
  const std::string path = join_path(dir, "sample.ini");
  UniqueFd file = CreateOwnerOnlyFile(path, O_WRONLY | O_TRUNC);
  if (!file || !WriteAll(file.get(), text) || !file.reset()) {
    log().error("write %s failed: %s", path, std::strerror(errno));
    return false;
  }
  return true;
}

std::map<std::string, std::string> readinifile(const std::string& dir) {
  const std::string path = join_path(dir, "sample.ini");
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error(path + " file does not exist!");
  std::map<std::string, std::string> section;
  // Without a capture the lambda converts to the C callback type, so the map comes in through
  // user. Returning 1 reports success to the parser.
  const auto handler = [](void* user, const char* name, const char* key, const char* value) -> int {
    if (std::strcmp(name, "GENERAL") == 0) (*static_cast<std::map<std::string, std::string>*>(user))[key] = value;
    return 1;
  };
  // Only a negative result throws. A positive one is the number of a line that did not parse, and
  // the entries gathered are still returned.
  if (ini_parse(path.c_str(), handler, &section) < 0) throw std::runtime_error(path + " file does not exist!");
  return section;
}

// A child still owned is killed and then waited for, so that no zombie stays. communicate sets
// pid_ to -1 once it has the exit status, so a number the system may have given to another process
// is not signalled.
Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitExit(pid_);
  }
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      out_text_(std::move(other.out_text_)),
      err_text_(std::move(other.err_text_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far moves to old, which kills and reaps it at the end of this block, after
    // the new one has been taken over.
    Process old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    out_text_ = std::move(other.out_text_);
    err_text_ = std::move(other.err_text_);
  }
  return *this;
}

// Drains both pipes until they end and then waits for the exit. Reading them together matters: a
// child blocked on one full pipe would never finish the other. When the time runs out nothing is
// returned, the child goes on running and the text read so far stays, so a further call continues
// from there.
std::optional<ExitStatus> Process::communicate(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline =
      timeout == std::chrono::milliseconds::max() ? Clock::time_point::max() : Clock::now() + timeout;
  std::pair<UniqueFd*, std::string*> streams[] = {{&out_, &out_text_}, {&err_, &err_text_}};
  while (out_ || err_) {
    std::vector<pollfd> fds;
    std::vector<std::pair<UniqueFd*, std::string*>> targets;
    for (auto& stream : streams) {
      if (!*stream.first) continue;
      fds.push_back({stream.first->get(), POLLIN, 0});
      targets.push_back(stream);
    }
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so that 0.4 ms left is a wait of 1 ms and not already a time-out. Longer waits
      // are cut to 2^30 ms to fit the int that poll takes, and the loop then works out the rest.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      // After a hang-up the pipe may still hold data, so it is closed only when read returns 0 or
      // fails.
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        targets[i].second->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        targets[i].first->reset();
      }
    }
  }
  // Both pipes may be closed while the child still runs, so the wait for its exit gets what is
  // left of the time.
  const auto left = deadline == Clock::time_point::max()
                        ? std::chrono::milliseconds::max()
                        : std::max(std::chrono::milliseconds(0),
                                   std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
  const std::optional<ExitStatus> status =
      left == std::chrono::milliseconds::max() ? WaitExit(pid_) : WaitExitFor(pid_, left);
  if (status) pid_ = -1;
  return status;
}

Process execute_shell_non_block(const std::string& cmd) {
  try {
    const std::vector<std::string> words = shell_split(cmd);
    if (words.empty()) throw std::invalid_argument("empty command");
    std::optional<Pipe> out = OpenPipe();
    std::optional<Pipe> err = OpenPipe();
    if (!out || !err) throw std::runtime_error(std::strerror(errno));
    const pid_t pid = Spawn({.argv = words, .searchPath = true, .in = Stream::Null(),
                             .out = Stream::Fd(out->writeEnd.get()), .err = Stream::Fd(err->writeEnd.get())});
    if (pid < 0) throw std::runtime_error(words.front() + ": " + std::strerror(errno));
    // The write ends close as out and err leave the scope. If the parent kept them, communicate
    // would not see the end of the output.
    return Process(pid, std::move(out->readEnd), std::move(err->readEnd));
  } catch (const std::exception& error) {
    log().error("execute failed,err info:%s", error.what());
    return {};
  }
}

// Rounds half to even on the decimal digits, so no binary fraction disturbs the result. Of form
// only the number of places counts: "0.00" means 2. The minus sign stays even when the digits
// round to zero, as in "-0.00".
std::string dec_form(const std::string& value, const std::string& form) {
  Decimal number = parse_decimal(value);
  const std::size_t places = parse_decimal(form).places;
  if (places >= number.places) {
    number.digits.append(places - number.places, '0');
  } else {
    // For "2.345" and 2 places the digits are "02345", cut is 5 - 1 = 4 and rest is "5": a tie
    // behind an even 4, so the result is 2.34. "2.355" has an odd 5 there and goes up to 2.36.
    const std::size_t cut = number.digits.size() - (number.places - places);
    const std::string rest = number.digits.substr(cut);
    number.digits.resize(cut);
    const bool above_half = rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos);
    const bool tie = rest[0] == '5' && !above_half;
    if (above_half || (tie && (number.digits.back() - '0') % 2 == 1)) {
      // Carries over nines: "9.96" with 1 place is cut to "099", the two nines become zeros and
      // the leading zero becomes 1, which gives "100", written as 10.0.
      std::size_t i = number.digits.size();
      while (i > 0 && number.digits[i - 1] == '9') number.digits[--i] = '0';
      if (i == 0) {
        number.digits.insert(number.digits.begin(), '1');
      } else {
        ++number.digits[i - 1];
      }
    }
  }
  std::string whole = number.digits.substr(0, number.digits.size() - places);
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
  std::string text = (number.negative ? "-" : "") + whole;
  if (places > 0) text += "." + number.digits.substr(number.digits.size() - places);
  return text;
}

double dec_form_float(const std::string& value, const std::string& form) { return std::stod(dec_form(value, form)); }

std::optional<SqliteDb> create_analysys_db(const std::string& dir, const std::string& name) {
  return SqliteDbOperation().create_db(ResolvedPath(join_path(dir, name)), 0600);
}

std::optional<std::string> get_short_task_id(std::string_view task_id) {
  if (task_id.empty()) {
    log().error("task id is null");
    return std::nullopt;
  }
  return std::string(task_id.substr(0, task_id.find('-')));
}

int system_kill(const std::string& pid, const std::string& sig) {
  const std::optional<std::string> id = positive_decimal(pid);
  // Signal 0 needs its own case, as positive_decimal refuses zero; kill then only tests whether
  // the process exists and may be signalled.
  const std::optional<std::string> number = sig == "0" ? std::optional<std::string>("0") : positive_decimal(sig);
  if (!id || !number || std::stoi(*number) > 64) {
    log().error("system_kill failed: %s", "invalid process id or signal");
    return 1;
  }
  if (kill(std::stoi(*id), std::stoi(*number)) == 0) return 0;
  if (errno == ESRCH) {
    log().warning("system_kill: process %s not found", *id);
  } else if (errno == EPERM) {
    log().error("system_kill: no permission to kill process %s", *id);
  } else {
    log().error("system_kill failed: %s", std::strerror(errno));
  }
  return 1;
}

void reopen_public_logger() { file_log::reopen_logger_file(*public_function_log()); }

// Consumes the stored result: it is read and then reset to 0, so a later call does not report it
// again. The status stays as it is when the file cannot be opened or the result is not in the
// table.
void set_password_err(ordered_json& status, const path_util::InstallLayout& layout) {
  const UniqueFd file(open(password_result_path(layout).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return;
  std::string old;
  if (!ReadAll(file.get(), old, 4096)) return;
  if (pwrite(file.get(), "0", 1, 0) != 1) log().error("reset password check result failed: %s", std::strerror(errno));
  const std::string result = trim_line_breaks(old);
  if (result == "0") return;
  if (const auto text = PASSWORD_CHECK_DICT.find(result); text != PASSWORD_CHECK_DICT.end()) {
    status["info"] = text->second;
  }
}

// Leaves the result in place, unlike set_password_err. A missing file throws, so that the caller
// cannot take it for a passed check.
void set_status_code(ordered_json& status, const path_util::InstallLayout& layout) {
  const std::optional<std::string> real = CanonicalPath(password_result_path(layout));
  std::ifstream in(real.value_or(""), std::ios::binary);
  if (!real || !in) throw std::runtime_error(password_result_path(layout) + " does not exist");
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (trim_line_breaks(content) == "1") status["info"] = kPasswordError;
}

std::string performance_ver_err_check(std::string_view error_output) {
  for (const std::string_view keyword : PERF_VERSION_ERROR_KW) {
    if (error_output.find(keyword) != std::string_view::npos) {
      return "Quenby.Common.Analysis.PerfVersionNotCompatibleError";
    }
  }
  return "";
}

// ---- size monitor and process stopping ----

StopSign::StopSign() {
  static_assert(std::atomic<int>::is_always_lock_free, "the cell must work across processes");
  // A shared mapping stays common to parent and child after a fork, where ordinary memory would be
  // copied. The cell holds 0 while running, 1 after a stop at the time-out and 2 after a stop at
  // the size limit.
  void* memory = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap stop sign");
  cell_ = new (memory) std::atomic<int>(0);
}

StopSign::~StopSign() { munmap(cell_, sizeof(std::atomic<int>)); }

std::optional<long long> get_dir_size(const std::string& path) {
  // "--": a path that begins with "-" stays a path.
  const PipelineRun run = run_pipeline({{"du", "-sm", "--", path}}, std::nullopt, std::chrono::seconds(CMD_TIMEOUT));
  if (!run.start_error.empty() || run.timed_out || !run.last.Succeeded()) return std::nullopt;
  std::size_t end = 0;
  while (end < run.out.size() && run.out[end] >= '0' && run.out[end] <= '9') ++end;
  if (end == 0) return std::nullopt;
  return std::stoll(run.out.substr(0, end));
}

// Returns true once it has tried to stop the process, false when the size can no longer be read.
// The size is tested before the time, so a run that passes both limits in the same round counts as
// too large. A time_out of 0 or less means no time limit.
bool monitor_file_size(const MonitorArgs& args) {
  const auto start = Clock::now();
  std::optional<long long> size;
  while (true) {
    size = get_dir_size(args.path);
    if (!size) {
      log().warning("monitor: %s is gone", args.path);
      return false;
    }
    if (*size >= args.max_size) break;
    if (args.time_out > 0 && Clock::now() - start > std::chrono::duration<double>(args.time_out)) {
      args.stop_sign->cell().store(1);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  log().warning("file size(%s) is bigger than max size", *size);
  int running = 0;
  // Sets 2 only over 0, so a time-out recorded as 1 stays. The sign is written before the process
  // is stopped, so whoever sees the process end can already read the reason.
  args.stop_sign->cell().compare_exchange_strong(running, 2);
  if (args.sudo_flag) {
    clean_super_process(static_cast<long long>(args.pid), SIG_TERM, args.kill);
  } else {
    clean_process(args.pid, SIGTERM);
  }
  return true;
}

std::pair<bool, std::string> monitor_size_process(Process& process, const MonitorArgs& args) {
  std::string name = args.path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const bool schedule = name.substr(name.rfind('/') + 1) == "schedule";
  // Without a time-out of its own the process may take as long as it needs.
  const std::chrono::milliseconds wait =
      schedule ? std::chrono::seconds(3600)
      : args.time_out > 0
          ? std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(args.time_out + 3))
          : std::chrono::milliseconds::max();

  // The monitor runs in a child so that its polling and stopping never wait on the caller;
  // it only polls, logs and starts programs, and tells its outcome through the stop sign.
  const pid_t monitor = fork();
  if (monitor == 0) {
    // The default action comes back first and the mask is cleared after it, so that the parent's
    // SIGTERM ends the child whatever handler or blocking it inherited.
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // _exit leaves out the exit handlers and stream buffers copied from the parent, which would
    // otherwise run and be written a second time.
    _exit(monitor_file_size(args) ? 0 : 1);
  }
  if (monitor < 0) log().error("instance run error: %s", std::strerror(errno));

  // Outside schedule the wait is 3 s longer than a positive time_out, 13 s for 10, which gives the
  // monitor time to stop the process first; the branch below is the fallback.
  std::optional<ExitStatus> status = process.communicate(wait);
  if (!status) {
    log().error("instance %s run timeout", process.pid());
    clean_super_process(static_cast<long long>(process.pid()), SIG_TERM, args.kill);
    status = process.communicate(std::chrono::seconds(5));
  }
  std::string error = process.err();
  if (!error.empty()) log().error("instance run error: %s", error);
  if (monitor > 0) {
    // Until it is waited for, the monitor's number cannot pass to another process, so the signal
    // hits no stranger even if the monitor has already ended.
    kill(monitor, SIGTERM);
    WaitExit(monitor);
  }
  bool ok = status && status->Succeeded();
  // A death by SIGTERM is what a stop by the monitor looks like, so for schedule it counts as
  // success unless the password result is 1.
  if (!ok && status && !status->exited && status->signal == SIGTERM && schedule) {
    ordered_json check = process_return_info();
    try {
      set_status_code(check, args.layout != nullptr ? *args.layout : path_util::InstallLayout::current());
      ok = check["info"] == "";
    } catch (const std::exception& failure) {
      // Without the password check the stop cannot count as the task's own.
      log().error("instance run error: %s", failure.what());
      error += (error.empty() ? "" : "\n") + std::string(failure.what());
    }
  }
  return {ok, error};
}

namespace {

// Sets the modes below an open directory; links are skipped by type, and every change
// goes through a name opened without following links.
void chmod_below(int dir_fd) {
  // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and dir_fd
  // stays open for the calls by name.
  const int list_fd = dup(dir_fd);
  if (list_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(list_fd), closedir);
  if (!listing) {
    close(list_fd);
    return;
  }
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      const UniqueFd sub(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // The mode is set before going down, since entries can be reached only with search
      // permission on the directory. A failure skips this subtree and the loop goes on.
      if (!sub || fchmod(sub.get(), 0700) != 0) {
        log().error("chmod %s failed: %s", name, std::strerror(errno));
        continue;
      }
      chmod_below(sub.get());
    } else if (fchmodat(dir_fd, name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
      log().error("chmod %s failed: %s", name, std::strerror(errno));
    }
  }
}

}  // namespace

void files_chmod(const std::string& dir) {
  const UniqueFd top(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top || fchmod(top.get(), 0700) != 0) {
    log().error("chmod %s failed: %s", dir, std::strerror(errno));
    return;
  }
  chmod_below(top.get());
}

// Goes on to the next id after a failure and returns true only if none failed, so an empty vector
// gives true.
bool clean_super_process(const PidList& pids, int sig, const common::KillSettings& kill_settings) {
  std::vector<std::string> ids;
  if (const auto* text = std::get_if<std::string>(&pids)) {
    // The text "12,34" gives two ids. start may equal the size, so "12," gives "12" and an empty
    // id, which is refused further down and makes the result false.
    for (std::size_t start = 0; start <= text->size();) {
      const std::size_t comma = std::min(text->find(',', start), text->size());
      ids.push_back(text->substr(start, comma - start));
      start = comma + 1;
    }
  } else if (const auto* number = std::get_if<long long>(&pids)) {
    ids.push_back(std::to_string(*number));
  } else {
    ids = std::get<std::vector<std::string>>(pids);
  }
  bool all = true;
  for (const std::string& id : ids) {
    // Only a decimal id reaches the script, which runs as root, as one argument.
    const std::optional<std::string> pid = positive_decimal(id);
    if (!pid) {
      log().error("clean_super_process: invalid process id %s", id);
      all = false;
      continue;
    }
    const int code = common::system_kill_with(kill_settings, *pid, std::to_string(sig));
    if (code != 0) {
      log().error("clean_super_process: stopping %s failed: %s", *pid, code);
      all = false;
    }
  }
  return all;
}

bool clean_process(pid_t pid, int sig) {
  // The signal goes to the whole process group of pid, so helpers that run in that group get it
  // too. The test for pid > 0 is needed because getpgid(0) gives the caller's own group.
  const pid_t group = pid > 0 ? getpgid(pid) : -1;
  if (group < 0 || killpg(group, sig) != 0) {
    log().error("process %s kill failed: %s", pid, pid > 0 ? std::strerror(errno) : "invalid process id");
    return false;
  }
  return true;
}

bool clean_pid_list(const std::vector<std::string>& pids, int sig) {
  bool all = true;
  for (const std::string& id : pids) {
    if (id.empty()) {
      log().warning("pid item is None");
      continue;
    }
    const std::optional<std::string> pid = positive_decimal(id);
    // The call stands before all in the condition, so later ids are still signalled after a
    // failure.
    all = (pid && clean_process(std::stoi(*pid), sig)) && all;
  }
  return all;
}

// Runs the commands as one pipeline and returns the status of the last, even if out_file could not
// be written. When a command does not split or start, or the time runs out, nothing is returned
// and out_file is left untouched.
std::optional<ExitStatus> execute_cmd(const std::vector<std::string>& cmds, const std::string& out_file, int err_fd) {
  std::vector<std::vector<std::string>> stages;
  try {
    for (const std::string& cmd : cmds) stages.push_back(shell_split(cmd));
  } catch (const std::invalid_argument& error) {
    log().error("execute failed,err info:%s", error.what());
    return std::nullopt;
  }
  const PipelineRun run = run_pipeline(stages, std::nullopt, std::chrono::seconds(path_util::COMMUNICATE_TIMEOUT));
  if (!run.start_error.empty() || run.timed_out) {
    log().error("execute failed,err info:%s", run.timed_out ? TIMEOUT_ERROR_INFO : run.start_error);
    return std::nullopt;
  }
  UniqueFd out = CreateOwnerOnlyFile(out_file, O_WRONLY | O_TRUNC);
  if (!out || !WriteAll(out.get(), run.out)) log().error("write %s failed: %s", out_file, std::strerror(errno));
  if (err_fd >= 0) WriteAll(err_fd, run.err);
  return run.last;
}

}  // namespace travek::support::tools
