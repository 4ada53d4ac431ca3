// Records: printf-style substitution checked against its arguments, the password and line
// break filter, and the caller's place carried by every record.
#include "support/logger.h"

#include <vector>

#include "testing/testing.h"

namespace {

using travek::support::AntiCRLFLogRecord;
using travek::support::LogArg;
using travek::support::LogLevel;

// Substitution yields an optional text: a value only when each conversion finds an argument of a
// fitting kind and no argument is left over. Otherwise the result is nullopt, not a partly filled
// text.
TEST(Record, SubstitutionFitsTheArgumentsOrGivesNothing) {
  struct Case {
    const char* format;
    std::vector<LogArg> args;
    std::optional<std::string> text;
  };
  const std::string owned = "text";
  // Some accepted forms are worth tracing: "%05.1f" with 3.14159 rounds to 3.1 and zero-fills to
  // five characters, point included, giving "003.1"; "%x" with -255 gives "-ff", a sign and a
  // magnitude, where C's printf would print two's complement. "%*d" is refused although two
  // numbers are there for its width and value.
  for (const Case& c : std::vector<Case>{
           {"%s has %d stacks", {"pid 7", 12}, "pid 7 has 12 stacks"},
           {"%s|%s|%s", {owned, 1.5, -3}, "text|1.5|-3"},
           {"[%5s][%-4s][%.2s]", {"ab", "c", "xyz"}, "[   ab][c   ][xy]"},
           {"%05.1f %x %X %o %c %u%%", {3.14159, 255, 255u, 8, 65, 7u}, "003.1 ff FF 10 A 7%"},
           {"%ld %lu %zu", {-1L, 2UL, size_t{3}}, "-1 2 3"},
           {"%x", {-255}, "-ff"},
           {"%d", {"x"}, std::nullopt},
           {"%s %s", {"one"}, std::nullopt},
           {"%s", {"one", "two"}, std::nullopt},
           {"no place", {"x"}, std::nullopt},
           {"%(name)s", {"x"}, std::nullopt},
           {"%*d", {3, 4}, std::nullopt},
           {"%", {1}, std::nullopt},
       }) {
    EXPECT_EQ(AntiCRLFLogRecord::substitute(c.format, c.args), c.text) << c.format;
  }
}

// The filter looks at the finished text: "user %s" is harmless until its argument brings in
// PASSWORD. A hit empties the whole message, and so does a failed substitution, while line breaks
// become visible escapes that keep a record on one line.
TEST(Record, MessagesAreFiltered) {
  struct Case {
    const char* format;
    std::vector<LogArg> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"%s and 100%", {}, "%s and 100%"},  // without arguments the text stands as it is
           {"Password: x", {}, ""},
           {"user %s", {"PASSWORD=1"}, ""},
           {"check_Password failed", {}, ""},
           {"SQL_PWD", {}, ""},
           {"a\nb\r\nc", {}, "a\\nb\\r\\nc"},
           {"%s", {"x\ny"}, "x\\ny"},
           {"%d", {"not a number"}, ""},
       }) {
    EXPECT_EQ(AntiCRLFLogRecord::message(c.format, c.args), c.message) << c.format;
  }
}

// The name has to be found in spite of "::" and blanks inside argument lists, return types and the
// "[with T = ...]" tail, so cutting at the last "::" of the whole text would give "pair<int,
// int>]" for h.
TEST(Record, FunctionNames) {
  for (const auto& [pretty, name] : std::vector<std::pair<std::string, std::string>>{
           {"void a::B::f(int)", "f"},
           {"int main()", "main"},
           {"std::vector<int> ns::g(std::map<int, int>)", "g"},
           {"void h(T) [with T = std::pair<int, int>]", "h"},
           {"main()::<lambda()>", "main"},
           {"plain", "plain"},
       }) {
    EXPECT_EQ(travek::support::function_base_name(pretty), name) << pretty;
  }
}

// A logger that keeps what it is given.
class Recording : public travek::support::Logger {
 public:
  Recording() : Logger("recording") {}
  // The threshold sits between DEBUG and INFO, so the test's debug call must not add an entry.
  bool is_enabled_for(LogLevel level) const override { return level >= LogLevel::INFO; }
  struct Entry {
    LogLevel level;
    std::string file;
    std::string function;
    unsigned line;
    std::string message;
  };
  std::vector<Entry> entries;

 protected:
  // The base names are turned into std::string, so an entry owns its text after the call has
  // ended.
  void emit(LogLevel level, const travek::support::SourceLocation& where, const std::string& message) override {
    entries.push_back({level, std::string(travek::support::file_base_name(where.file_name())),
                       std::string(travek::support::function_base_name(where.function_name())), where.line(),
                       message});
  }
};

TEST(Record, CarriesTheCallersPlaceAndLevel) {
  Recording logger;
  logger.debug("below the level %d", 1);
  // This must stay directly above the warning call, since the expected line is counted from here.
  const unsigned line = __LINE__ + 1;
  logger.warning("%d of %s", 2, "three");
  try {
    throw std::runtime_error("disk\nfull");
  } catch (...) {
    // Called inside the handler, because the text of the exception in flight is added to the
    // message after a line feed. That line feed and the one within "disk\nfull" both come out
    // escaped.
    logger.exception("writing %s", "db");
  }
  ASSERT_EQ(logger.entries.size(), 2u);
  EXPECT_EQ(logger.entries[0].level, LogLevel::WARNING);
  EXPECT_EQ(logger.entries[0].file, "logger_test.cpp");
  // The test macro places its body in a member function called TestBody, so this is the caller's
  // name.
  EXPECT_EQ(logger.entries[0].function, "TestBody");
  EXPECT_EQ(logger.entries[0].line, line);
  EXPECT_EQ(logger.entries[0].message, "2 of three");
  EXPECT_EQ(logger.entries[1].level, LogLevel::ERROR);
  EXPECT_EQ(logger.entries[1].message, "writing db\\ndisk\\nfull");
}

TEST(Common, WarningsAndAboveAreBareLinesOnStandardError) {
  ::testing::internal::CaptureStderr();
  // An info message leaves no trace on standard error; the comparison below is exact, so a level
  // or time prefix would fail it too.
  travek::support::COMMON().info("not shown");
  travek::support::COMMON().warning("Failed to get the config path of %s.", "x.log");
  travek::support::COMMON().error("external logger set failed.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to get the config path of x.log.\nexternal logger set failed.\n");
}

}  // namespace
