/*
 * Checks the console printer from outside: the bytes of a rendered line, which kinds print at
 * which level, the stream each kind goes to, and what the timing and profiling wrappers return.
 * Tests that need real output put a pipe in place of descriptor 1 or 2 through Capture, print, and
 * compare what take() reads back. The level and the verbose flag are static members of Output, so
 * a test that changes them changes them for the whole process; the fixture sets both back after
 * each test.
 */
#include "collector_common/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using travek::cli::Output;
using Kind = travek::cli::Output::Kind;

// Captures what the printer writes to one descriptor.
class Capture {
 public:
  // The old target is duplicated before dup2 replaces it. The other way round, saved_ would be a
  // copy of the pipe and the real stream could not be put back.
  explicit Capture(int fd) : fd_(fd) {
    // O_NONBLOCK lets take() stop when the pipe is empty. The write end stays open as long as the
    // object lives, so a blocking read would wait for an end of file that does not come.
    EXPECT_EQ(pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    saved_ = dup(fd);
    dup2(pipe_[1], fd);
  }
  // Puts the real stream back before closing its copy. Captures of different descriptors can live
  // side by side, as each restores just its own.
  ~Capture() {
    dup2(saved_, fd_);
    close(saved_);
    close(pipe_[0]);
    close(pipe_[1]);
  }
  // Drains what was written since the last call, so one Capture can check several phases of a
  // test. An empty pipe makes read fail at once and gives an empty string.
  std::string take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
  int pipe_[2];
  int saved_;
};

// TearDown runs after a failed check too, so a test that stops half-way does not pass its level on
// to the next one.
class OutputTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Output::log_level = std::string(travek::cli::LogLevel::INFO);
    Output::verbose_flag = false;
  }
};

// Pins the byte order: colour, prefix with no space after it, text, newline, and the reset after
// the newline. Message differs from Verbose only by the missing prefix.
TEST_F(OutputTest, LinesCarryColourPrefixNewlineThenReset) {
  EXPECT_EQ(Output::render(Kind::Warning, "x"), "\x1b[33m[WARNING]x\n\x1b[0m");
  EXPECT_EQ(Output::render(Kind::Error, "e"), "\x1b[31m[ERROR]e\n\x1b[0m");
  EXPECT_EQ(Output::render(Kind::Info, "i"), "\x1b[32m[INFO]i\n\x1b[0m");
  EXPECT_EQ(Output::render(Kind::Debug, "d"), "\x1b[34m[DEBUG]d\n\x1b[0m");
  EXPECT_EQ(Output::render(Kind::Verbose, "v"), "\x1b[38m[VERBOSE]v\n\x1b[0m");
  EXPECT_EQ(Output::render(Kind::Message, "m"), "\x1b[38mm\n\x1b[0m");
}

// Each level hides the kinds below it: "2" drops Debug and Info but keeps Warning and Error.
// Message ignores the level, and Verbose follows its flag alone.
TEST_F(OutputTest, LevelTable) {
  struct Row {
    const char* level;
    bool debug, info, warning, error;
  };
  for (const Row& r : {Row{"0", true, true, true, true}, Row{"1", false, true, true, true},
                       Row{"2", false, false, true, true}, Row{"3", false, false, false, true}}) {
    Output::log_level = std::string(r.level);
    EXPECT_EQ(Output::prints(Kind::Debug), r.debug) << r.level;
    EXPECT_EQ(Output::prints(Kind::Info), r.info) << r.level;
    EXPECT_EQ(Output::prints(Kind::Warning), r.warning) << r.level;
    EXPECT_EQ(Output::prints(Kind::Error), r.error) << r.level;
    EXPECT_TRUE(Output::prints(Kind::Message));
    EXPECT_FALSE(Output::prints(Kind::Verbose));
  }
  // The level is still "3" from the last row, so this shows that the flag wins even at the
  // strictest level of the table.
  Output::verbose_flag = true;
  EXPECT_TRUE(Output::prints(Kind::Verbose));
}

TEST_F(OutputTest, StreamsAndPlaceholders) {
  Capture out(STDOUT_FILENO);
  Capture err(STDERR_FILENO);
  Output::debug("hidden at the default level");
  // Only "%s" is replaced; the "% " before it stays as it is, which gives "100% done".
  Output::info("100% %s", "done");
  Output::message("50% %d %x");  // no arguments: printed as it stands
  // An exception passed as an argument appears as its what() text, here "disk full".
  Output::error("Create ini file failed: %s", std::runtime_error("disk full"));
  Output::warning("%s of %s", 3, "%s");  // an argument's text is never a format
  Output::verbose("not shown");
  // Info and Message share standard output, Error and Warning standard error. The hidden debug and
  // verbose calls must leave no bytes at all.
  EXPECT_EQ(out.take(), "\x1b[32m[INFO]100% done\n\x1b[0m\x1b[38m50% %d %x\n\x1b[0m");
  EXPECT_EQ(err.take(),
            "\x1b[31m[ERROR]Create ini file failed: disk full\n\x1b[0m\x1b[33m[WARNING]3 of %s\n\x1b[0m");
  Output::log_level = std::string(travek::cli::LogLevel::ERROR);
  Output::verbose_flag = true;
  Output::info("gone");
  Output::message("always");
  Output::verbose("trace");
  EXPECT_EQ(out.take(), "\x1b[38malways\n\x1b[0m");
  EXPECT_EQ(err.take(), "\x1b[38m[VERBOSE]trace\n\x1b[0m");
}

// A line written in pieces has the bytes of the whole line; one whose text fails half-way
// is still ended, so the next line starts on a line of its own.
TEST_F(OutputTest, LineInPiecesIsTheWholeLine) {
  Capture out(STDOUT_FILENO);
  Capture err(STDERR_FILENO);
  const std::vector<std::string> pieces = {"first ", "", "50% %s", " last"};
  std::size_t next = 0;
  // The callback appends one piece and returns whether more follow: true three times here, then
  // false with the fourth. The empty second piece must not end the line, and the "%s" in the third
  // must stay as text.
  Output::emit_in_pieces(Kind::Message, [&](std::string& piece) {
    piece += pieces[next++];
    return next < pieces.size();
  });
  EXPECT_EQ(out.take(), Output::render(Kind::Message, "first 50% %s last"));
  // The error reaches the caller, but only after the line was closed: "half" was appended before
  // the throw and still gets its newline and reset.
  EXPECT_THROW(Output::emit_in_pieces(Kind::Error,
                                      [&](std::string& piece) -> bool {
                                        piece += "half";
                                        throw std::runtime_error("unreadable");
                                      }),
               std::runtime_error);
  EXPECT_EQ(err.take(), Output::render(Kind::Error, "half"));
  // Debug is hidden at the default level, so the callback must not run; if it did, its logic_error
  // would escape and fail the test.
  Output::emit_in_pieces(Kind::Debug, [](std::string&) -> bool { throw std::logic_error("not asked for"); });
  EXPECT_EQ(out.take(), "");
}

TEST_F(OutputTest, WrappersReturnTheResultAndPrintBannersAtDebug) {
  Capture out(STDOUT_FILENO);
  Output::log_level = std::string(travek::cli::LogLevel::DEBUG);
  EXPECT_EQ(travek::cli::time_cost("collect", [] { return 7; }), 7);
  EXPECT_EQ(travek::cli::perf_profile("report", [] { return 8; }), 8);  // no --verbose: no profile
  Output::verbose_flag = true;
  EXPECT_EQ(travek::cli::perf_profile("report", [] { return 9; }), 9);
  travek::cli::mem_profile("step", [] {});
  std::string text = out.take();
  EXPECT_NE(text.find("[DEBUG]collect running time: "), std::string::npos) << text;
  // Both searches giving the same position means that no perf banner stands before the "running
  // time" line. The next check rules out that both are npos.
  EXPECT_EQ(text.find("=============report perf profile=============", text.find("running time")),
            text.find("=============report perf profile============="));
  EXPECT_NE(text.find("=============report perf profile============="), std::string::npos);
  EXPECT_NE(text.find("=============step mem profile============="), std::string::npos);
  EXPECT_NE(text.find("Current memory usage is "), std::string::npos);
  EXPECT_EQ(travek::cli::now_strftime("%Y").size(), 4u);
}

}  // namespace
