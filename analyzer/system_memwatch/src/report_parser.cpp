#include "memwatch/report_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "collector_common/output.h"
#include "common/path_safety.h"
#include "common/posix.h"
#include "common/utf8.h"
#include "memwatch/leak_report.h"
#include "memwatch/mem_data_storage.h"
#include "support/json_line.h"

namespace travek::memwatch {
namespace {

constexpr std::size_t kReadSize = 65536;
constexpr std::size_t kPieceSize = 8192;

// Turns bytes into well-formed UTF-8, dropping the bytes that belong to no character; a
// character cut by the end of a read waits for the next one. Well-formed input, the rule,
// passes without a copy.
class Utf8Decoder {
 public:
  // The well-formed text of `bytes` (after what the previous call held back); valid until
  // the next call.
  std::string_view decode(std::string_view bytes) {
    pending_.erase(0, consumed_);
    pending_.append(bytes);
    const std::string_view in(pending_);
    clean_.clear();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the well-formed run that i ends
    bool dropped = false;
    while (i < in.size()) {
      if (static_cast<unsigned char>(in[i]) < 0x80) {
        ++i;
        continue;
      }
      const std::size_t length = Utf8SequenceLength(in, i);
      if (length > 0) {
        i += length;
        continue;
      }
      if (in.size() - i < 4 && MayContinue(in.substr(i))) break;
      clean_.append(in, run, i - run);
      dropped = true;
      run = ++i;
    }
    consumed_ = i;
    if (!dropped) return in.substr(0, i);
    clean_.append(in, run, i - run);
    return clean_;
  }

 private:
  // A lead byte of a multi-byte character followed by nothing but continuation bytes.
  static bool MayContinue(std::string_view tail) {
    const auto lead = static_cast<unsigned char>(tail[0]);
    if (lead < 0xC2 || lead > 0xF4) return false;
    for (std::size_t k = 1; k < tail.size(); ++k) {
      if ((static_cast<unsigned char>(tail[k]) & 0xC0) != 0x80) return false;
    }
    return true;
  }

  std::string pending_;
  std::size_t consumed_ = 0;
  std::string clean_;
};

// report.json written as the output arrives: a quote, the escaped text chunk by chunk
// through the task files' JSON writer, a quote. Chunks end between characters, so the
// escapes are those of the whole text.
class JsonStringFile {
 public:
  JsonStringFile(const std::string& path, support::Logger& log) : path_(path), log_(log) {
    fd_ = CreateOwnerOnlyFile(path, O_WRONLY | O_TRUNC);
    if (!fd_) {
      report("cannot create");
      return;
    }
    put("\"");
  }

  void append(std::string_view text) {
    while (fd_ && !text.empty()) {
      // Small pieces keep the writer's copies of them below the size at which the
      // allocator hands memory back to the system after each one.
      std::size_t size = std::min(text.size(), kPieceSize);
      while (size < text.size() && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
      const std::string escaped = support::dump_json_line(nlohmann::ordered_json(std::string(text.substr(0, size))));
      put(std::string_view(escaped).substr(1, escaped.size() - 2));
      text.remove_prefix(size);
    }
  }

  void close() {
    if (!fd_) return;
    put("\"");
    if (fd_ && !fd_.reset()) report("cannot write");
  }
  // The first failure, with its reason; empty while there is none.
  const std::string& failure() const { return failure_; }

 private:
  void put(std::string_view bytes) {
    if (!WriteAll(fd_.get(), bytes)) {
      report("cannot write");
      fd_.reset();
    }
  }
  void report(const char* what) {
    const std::string text = std::string(what) + " " + path_ + ": " + std::strerror(errno);
    log_.error("%s", text);
    if (failure_.empty()) failure_ = text;
  }

  std::string path_;
  support::Logger& log_;
  UniqueFd fd_;
  std::string failure_;
};

class NoStorage final : public StackTimeRowSink {
 public:
  void add_time_rows(std::span<const StackTimeRow>) override {}
};

class ConsoleNotes final : public ParseNotes {
 public:
  explicit ConsoleNotes(support::Logger& log) : log_(log) {}
  void walk_ended(std::string_view line) override { log_.error("handle_data has problem %s", line); }
  void piece_failed(const std::string& description) override {
    cli::Output::error("err is " + description);
    log_.error("err is %s", description);
  }

 private:
  support::Logger& log_;
};

}  // namespace

ParseResult LeakReportParser::handle_result(const std::string& output_file, const std::string& data_dir) {
  JsonStringFile report(data_dir + "/report.json", *log_);

  std::unique_ptr<MemDataStorage> storage;
  std::string storage_error;
  try {
    storage = std::make_unique<MemDataStorage>(data_dir + "/memwatch.db", storage_log_);
  } catch (const std::exception& error) {
    cli::Output::error("Error occurred while storing data: " + std::string(error.what()));
    log_->error("Error occurred while storing data: %s", error.what());
    storage_error = std::string("cannot store the stack tables: ") + error.what();
  }
  NoStorage no_storage;
  ConsoleNotes notes(*log_);
  LeakReportParse parse(storage ? static_cast<StackTimeRowSink&>(*storage) : no_storage, notes);

  const UniqueFd in = OpenInCanonicalParent(output_file, O_RDONLY);
  if (!in) {
    log_->error("cannot open the sampler output %s: %s", output_file, std::strerror(errno));
  }
  Utf8Decoder decoder;
  std::string buffer(kReadSize, '\0');
  while (in) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_->error("cannot read the sampler output %s: %s", output_file, std::strerror(errno));
    }
    if (n <= 0) break;
    const std::string_view text = decoder.decode(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    report.append(text);
    parse.feed(text);
  }
  report.close();

  ParseOutcome outcome = parse.finish();
  if (storage) {
    if (outcome.parsed) {
      storage->data_instore(outcome.stack_rows);
      if (storage->failed()) storage_error = "cannot store the stack tables in memwatch.db: " + storage->failure();
    } else {
      storage->abandon();
    }
  } else if (!outcome.parsed) {
    storage_error.clear();  // nothing was to be stored
  }
  ParseResult result{outcome.parsed, outcome.pieces, outcome.intervals_seen, report.failure()};
  if (result.write_error.empty()) result.write_error = storage_error;
  return result;
}

}  // namespace travek::memwatch
