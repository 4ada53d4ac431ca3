// The ini reader, the string helpers, the levelled output and the processor table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bounds/bounds_checked.h"
#include "doctor/doctor.h"
#include "doctor/veltrin_ids.h"
#include "testing/testing.h"

namespace {

using travek::testing::TempDir;
using travek::testing::WriteFile;

// Calls the ini parser, its string helpers, the levelled printing, the processor lookup and
// sprintf_s directly in the test process. The ini tests write a text to a file, parse it into an
// object from init_ini and look values up by section and key, and IniPtr gives the object to
// destroy_ini at the end of its scope. The printing test changes the global g_log_level, so it
// saves the level and puts it back.
struct IniDeleter {
  void operator()(ini* object) const { destroy_ini(object); }
};
using IniPtr = std::unique_ptr<ini, IniDeleter>;

class DoctorIniFile : public ::testing::Test {
 protected:
  // Each call overwrites the one report.ini but fills a new object, so no case sees the sections
  // of an earlier one. Without rc, a nonzero parse result fails the test.
  IniPtr Parse(const std::string& text, int* rc = nullptr) {
    const auto path = dir_ / "report.ini";
    WriteFile(path, text, 0600);
    IniPtr object(init_ini());
    EXPECT_NE(object, nullptr);
    const int result = parse_ini(path.c_str(), object.get());
    if (rc != nullptr) *rc = result;
    else EXPECT_EQ(result, 0);
    return object;
  }
  static std::string Value(const ini* object, const char* section, const char* key) {
    const char* value = get_ini_value(object, section, key);
    return value != nullptr ? value : "<none>";
  }
  TempDir dir_;
};

TEST_F(DoctorIniFile, ReadsTheReportFileAndItsLineForms) {
  struct Case {
    const char* text;
    const char* key;
    const char* want;
  };
  // "ab=" has exactly three characters, the shortest line accepted, and gives an empty value
  // rather than none. "k = v = w" splits at its first equals sign, so the value keeps the second.
  const std::vector<Case> cases = {
      {"[report]\nplugin = doctor\ntask = memalloc\ntype = \n\n", "task", "memalloc"},
      {"[report]\nplugin = doctor\ntask = memalloc\ntype = \n\n", "plugin", "doctor"},
      {"[report]\nplugin = doctor\ntask = memalloc\ntype = \n\n", "type", ""},
      {"[report]\r\ntask = memalloc\r\n", "task", "memalloc"},          // CRLF
      {"[report]\ntask = x # note\n", "task", "x # note"},                 // only whole lines are comments
      {"[report]\n  # task = commented\ntask = y\n", "task", "y"},
      {"[report]\na=\n", "a", "<none>"},                                 // shorter than 3
      {"[report]\na= \n", "a", "<none>"},                                // cut to a= first
      {"[report]\nab=\n", "ab", ""},
      {"[report]\nk = v = w\n", "k", "v = w"},
      {"[[report]]\ntask = doubled\n", "task", "doubled"},
      {"\t[report]\ntask = z\n", "task", "<none>"},                      // header not in column 1
      {"  [report]\ntask = z\n", "task", "<none>"},
      {"task = orphan\n[report]\n", "task", "<none>"},                    // key before any section
      {"[report]\ntask = a\n[report]\ntask = b\n", "task", "b"},          // later section wins
      {"[report]\ntask = a\ntask = c\n", "task", "a"},                    // first key in a section wins
      {"[other]\ntask = a\n", "task", "<none>"},
      {"[report]\n\ttask\t=\tq\t\n", "task", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IniPtr object = Parse(c.text);
    EXPECT_EQ(Value(object.get(), "report", c.key), c.want);
  }
}

TEST_F(DoctorIniFile, LongLinesArriveInPieces) {
  // A 5000-byte line is read as a 4095-byte piece and the rest, each a line of its own.
  const std::string text = "[report]\n" + std::string(4095, 'x') + "key = tail\n";
  // The 4095 x's fill the first piece exactly, so the second starts at "key" and is stored in the
  // section still open.
  IniPtr object = Parse(text);
  EXPECT_EQ(Value(object.get(), "report", "key"), "tail");
}

TEST_F(DoctorIniFile, SectionsAndEntriesGrowByFour) {
  std::string text;
  // Thirteen is one more than 12, a multiple of four, so both arrays must grow to 16.
  for (int s = 0; s < 13; ++s) {
    text += "[s" + std::to_string(s) + "]\n";
    // The value encodes section and key, so an entry filed in the wrong place shows: section 12,
    // key 12 gives 1212.
    for (int e = 0; e < 13; ++e) text += "k" + std::to_string(e) + " = v" + std::to_string(s * 100 + e) + "\n";
  }
  IniPtr object = Parse(text);
  EXPECT_EQ(object->count, 13u);
  EXPECT_EQ(object->capacity, 16u);
  for (uint64_t s = 0; s < object->count; ++s) {
    EXPECT_EQ(object->sections[s]->count, 13u);
    EXPECT_EQ(object->sections[s]->capacity, 16u);
  }
  EXPECT_EQ(Value(object.get(), "s12", "k12"), "v1212");
  EXPECT_EQ(Value(object.get(), "s8", "k8"), "v808");

  IniPtr nine(init_ini());
  // Equal names are not merged: nine sections called "x" take nine slots, and the capacity rounds
  // up to 12, leaving three spare.
  for (int s = 0; s < 9; ++s) ASSERT_EQ(add_section(nine.get(), "x"), 0);
  EXPECT_EQ(nine->capacity, 12u);
  // Every slot, used or not, holds an object that destroy_ini frees (checked by ASan).
  for (uint64_t s = 0; s < nine->capacity; ++s) ASSERT_NE(nine->sections[s], nullptr);
}

TEST_F(DoctorIniFile, FailuresGiveTheErrorNumber) {
  IniPtr object(init_ini());
  ::testing::internal::CaptureStderr();
  // The result is the positive errno value, not -1. The same object goes into the next failing
  // parse and must still be fit for destroy_ini.
  EXPECT_EQ(parse_ini((dir_ / "missing.ini").c_str(), object.get()), ENOENT);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: Unable to realpath ini file: " + (dir_ / "missing.ini").string() + "\n");

  // A directory opens for reading but every read fails.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(parse_ini(dir_.path().c_str(), object.get()), EISDIR);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: Unable to read ini file: " + dir_.path().string() + "\n");

  IniPtr filled = Parse("[report]\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(get_ini_value(filled.get(), "report", "task"), nullptr);
  // Null names are a plain miss with a warning, not a crash.
  EXPECT_EQ(get_ini_value(filled.get(), nullptr, nullptr), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: get value of section: report key: task failed.\n"
            "warning: get value of section: (null) key: (null) failed.\n");
}

TEST(DoctorIniStrings, StripEmptyAndSuffix) {
  char padded[] = "  ab  ";
  char* kept = str_strip(padded, " ");
  // Stripping works in place: the result points two characters into the buffer and a terminator is
  // written at index 4. For heap text, the original pointer is therefore the one to free.
  EXPECT_EQ(kept, padded + 2);
  EXPECT_STREQ(kept, "ab");
  EXPECT_STREQ(padded + 4, "");
  char blanks[] = "   ";
  EXPECT_STREQ(str_strip(blanks, " "), "");
  char single[] = "a";
  EXPECT_STREQ(str_strip(single, "a"), "");

  // Zero means empty and -1 means not empty, so a bare truth test reads backwards. Null counts as
  // not empty.
  EXPECT_EQ(str_is_empty(""), 0);
  EXPECT_EQ(str_is_empty("x"), -1);
  EXPECT_EQ(str_is_empty(nullptr), -1);

  char archive[] = "out.tar";
  remove_suffix(archive, ".tar");
  EXPECT_STREQ(archive, "out");
  char twice[] = "a.tar.tar";
  // One call removes one suffix, even when the text ends in two.
  remove_suffix(twice, ".tar");
  EXPECT_STREQ(twice, "a.tar");
  char shorter[] = "ar";
  // The text has two characters and the suffix four, so subtracting the lengths without a check
  // would point before the buffer.
  remove_suffix(shorter, ".tar");
  EXPECT_STREQ(shorter, "ar");

  char comment[] = "  # x\r\n";
  // -1 marks a line that holds no data, either a comment or only blanks; 0 means the line was
  // trimmed in place and can be parsed.
  EXPECT_EQ(get_valid_line(comment), -1);
  char blank[] = " \t\r\n";
  EXPECT_EQ(get_valid_line(blank), -1);
  char line[] = "k = v \r\n";
  EXPECT_EQ(get_valid_line(line), 0);
  EXPECT_STREQ(line, "k = v");
}

TEST(DoctorConsole, LevelsAndStreams) {
  struct Case {
    int level;
    const char* out;
    const char* err;
  };
  // A message prints when its own level is at least the current one: at 2, warnings and errors
  // remain. perror_print counts as an error. A level of -1 silences everything instead of printing
  // all.
  const std::vector<Case> cases = {
      {0, "debug: d1\ninfo: i1\n", "warning: w1\nerror: e1\nctx: Permission denied\n"},
      {1, "info: i1\n", "warning: w1\nerror: e1\nctx: Permission denied\n"},
      {2, "", "warning: w1\nerror: e1\nctx: Permission denied\n"},
      {3, "", "error: e1\nctx: Permission denied\n"},
      {4, "", ""},
      {-1, "", ""},
  };
  const int saved = g_log_level;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    g_log_level = c.level;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    debug_print("d%d\n", 1);
    info_print("i%d\n", 1);
    warning_print("w%d\n", 1);
    error_print("e%d\n", 1);
    // Set right before the call, because the prints above may change errno.
    errno = EACCES;
    perror_print("ctx");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
  }
  g_log_level = saved;
}

TEST(DoctorProcessorTable, ExactTextsOnly) {
  int model = 1;
  for (const char* accepted : doctor::kVeltrinMidrTable) {
    ASSERT_EQ(strlen(accepted), 18u);
    // The result is the table position plus one, which leaves 0 free to mean no match.
    EXPECT_EQ(check_cpu_is_veltrin(accepted), model++);
  }
  std::string revision = doctor::kVeltrinMidrTable[0];
  // Changing just the last character keeps the length and the rest equal, so a prefix comparison
  // would wrongly accept it.
  revision.back() = revision.back() == '0' ? '1' : '0';
  EXPECT_EQ(check_cpu_is_veltrin(revision.c_str()), 0);
  // A trailing blank is not ignored, so callers must trim the text before the lookup.
  EXPECT_EQ(check_cpu_is_veltrin((std::string(doctor::kVeltrinMidrTable[0]) + " ").c_str()), 0);
  EXPECT_EQ(check_cpu_is_veltrin(""), 0);
  EXPECT_EQ(check_cpu_is_veltrin(nullptr), 0);
}

TEST(DoctorSprintfS, TooLongLeavesAnEmptyText) {
  const std::string part(5000, 'p');
  char dest[4096] = "stale";
  // The full text would need 5000 + 1 + 5000 = 10001 characters. Starting from "stale" shows that
  // the failure clears the buffer rather than leaving old or cut text.
  EXPECT_EQ(sprintf_s(dest, sizeof dest, "%s/%s", part.c_str(), part.c_str()), -1);
  EXPECT_STREQ(dest, "");
  // Success returns the length without the terminator: 3 + 1 + 12 = 16.
  EXPECT_EQ(sprintf_s(dest, sizeof dest, "%s/%s", "dir", "bin/memalloc"), 16);
  EXPECT_STREQ(dest, "dir/bin/memalloc");
}

}  // namespace
