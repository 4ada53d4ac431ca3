/*
 * The error code tables are held to their ten-digit layout, and the message lookup is run against
 * small ini files written into a temporary directory. A code such as 5001133606 splits into
 * component 5001, function 13 and detail 3606; the first test ties the function digits to the
 * constant's name, and the lookup tests use the parts as keys into the sections of the language's
 * file. The first test reads the built-in tables alone, while the lookup tests rewrite a language
 * file midway and expect the next call to see the new contents.
 */
#include "common/errcode.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "testing/testing.h"

namespace {

using travek::common::CommonErrcode;
using travek::common::ErrorCode;
using travek::common::MemDioErrcode;

TEST(Errcode, TablesHoldDistinctTenDigitCodesWhoseFunctionMatchesTheNamePrefix) {
  // The exact sizes make an added or dropped constant fail here, so these numbers change together
  // with the tables.
  ASSERT_EQ(MemDioErrcode::all().size(), 75u);
  ASSERT_EQ(CommonErrcode::all().size(), 5u);
  const std::map<std::string, std::string> function_of_prefix = {
      {"SU", "09"}, {"CR", "10"}, {"CA", "11"}, {"ST", "12"}, {"SA", "13"},
      {"AN", "14"}, {"QU", "15"}, {"TEM_ADD", "16"}, {"TEM_DEL", "17"}};
  // Shared by both loops, so a code may not repeat within a table or across the two.
  std::set<std::string_view> seen;
  for (const auto& [name, code] : MemDioErrcode::all()) {
    // Stops the test at a wrong length, because substr(4, 2) further down throws when the code has
    // fewer than four characters.
    ASSERT_EQ(code.size(), 10u) << name;
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string_view::npos) << name;
    EXPECT_TRUE(seen.insert(code).second) << "duplicate " << name;
    EXPECT_EQ(code.substr(0, 2), "50") << name;
    std::string n(name);
    // Two letters cannot tell the TEM_ names apart, so seven are taken: TEM_ADD gives 16 and
    // TEM_DEL gives 17, while SA_USAGE_MEM_NOT_ENOUGH is cut to SA and gives 13.
    std::string prefix = n.starts_with("TEM_") ? n.substr(0, 7) : n.substr(0, 2);
    // An unknown prefix ends the test here with the name, before at() would throw.
    ASSERT_TRUE(function_of_prefix.count(prefix)) << name;
    EXPECT_EQ(std::string(code.substr(4, 2)), function_of_prefix.at(prefix)) << name;
  }
  for (const auto& [name, code] : CommonErrcode::all()) {
    EXPECT_EQ(code.size(), 10u) << name;
    EXPECT_EQ(code.substr(0, 4), "0100") << name;
    EXPECT_TRUE(seen.insert(code).second) << "duplicate " << name;
  }
  EXPECT_EQ(MemDioErrcode::SA_USAGE_MEM_NOT_ENOUGH, "5001133609");
  EXPECT_EQ(CommonErrcode::TERM_COLLECT_IN_ADVANCE, "0100090005");
  EXPECT_EQ(travek::common::Component::MEM_DIOGNOSE_DEFAULT, "5000");
  EXPECT_EQ(travek::common::Component::COMMON_DEFAULT, "0100");
  EXPECT_EQ(travek::common::ErrorType::PERMISSON, "32");
  EXPECT_EQ(travek::common::Function::CREAT_TASK, "10");
}

TEST(Errcode, MessageLookup) {
  travek::testing::TempDir dir;
  // The doubled backslash puts the two characters \n into the file; the lookup is expected to turn
  // them into a real line break.
  travek::testing::WriteFile(dir / "error_message_en.ini",
                             "[Detailed]\n3606 = The command or process failed.\\nCheck it.\n0002 = The app ended.\n"
                             "[Component]\n5001 = memory usage\n0100 = common\n"
                             "[Function]\n13 = sample\n09 = succeed\n");
  travek::testing::WriteFile(dir / "error_message_zh.ini",
                             "[Detailed]\n3606 = 命令失败\n[Component]\n5001 = 内存\n[Function]\n13 = 采集\n");
  const std::string d = dir.path().string();
  // NORMAL joins all three parts: 13 gives "sample", 5001 gives "memory usage", and 3606 gives the
  // sentence after them. The region in en-US plays no part in choosing the file.
  EXPECT_EQ(ErrorCode::get_error_info("5001133606", "en-US", ErrorCode::NORMAL, d),
            "Failed to sample memory usage. The command or process failed.\nCheck it.");
  // ERROR_INFO_LIST gives the detailed text without the leading sentence.
  EXPECT_EQ(ErrorCode::get_error_info("5001133606", "en", ErrorCode::ERROR_INFO_LIST, d),
            "The command or process failed.\nCheck it.");
  // Chinese has its own word order, component before function, and its own full-width comma.
  EXPECT_EQ(ErrorCode::get_error_info("5001133606", "zh-CN", ErrorCode::NORMAL, d), "内存采集失败，命令失败");
  // Success information and component 0100 look up the detailed text alone.
  EXPECT_EQ(ErrorCode::get_error_info("0100090002", "en", ErrorCode::NORMAL, d), "The app ended.");
  EXPECT_EQ(ErrorCode::get_error_info("5001133606", "fr", ErrorCode::NORMAL, d), "");
  EXPECT_EQ(ErrorCode::get_error_info("5001133606", "en", ErrorCode::NORMAL, d + "/missing"), "");
  EXPECT_EQ(ErrorCode::get_language_type("zh"), "zh");
  // The language is judged by how the tag begins, so an "en" further back does not count.
  EXPECT_EQ(ErrorCode::get_language_type("de-en"), "unknown");
  // With the component and function sections gone, NORMAL gives nothing rather than half a
  // message.
  travek::testing::WriteFile(dir / "error_message_en.ini", "[Detailed]\n3606 = x\n");
  EXPECT_EQ(ErrorCode::get_error_info("5001133606", "en", ErrorCode::NORMAL, d), "");
}

TEST(Errcode, MessageFilesWithLongLinesSemicolonsAndContinuations) {
  travek::testing::TempDir dir;
  // 429 bytes with a semicolon inside, so a length limit and a comment cut would both show.
  const std::string long_text = "The sampler could not start; " + std::string(400, 'x');
  const std::string long_zh = [] {
    std::string t;
    for (int i = 0; i < 90; ++i) t += "内存";  // 540 bytes of UTF-8
    return t;
  }();
  // The indented line continues 3606: its indent is dropped and a line break joins it to the
  // first. The semicolon in 2302 has a blank before it and still belongs to the value.
  travek::testing::WriteFile(dir / "error_message_en.ini",
                             "# messages\n[Detailed]\n1006 = " + long_text + "\n3606 = first line\n  second line\n"
                             "2302 = Check the value ; then retry.\n[Component]\n5001 = memory usage\n"
                             "[Function]\n13 = sample\n");
  travek::testing::WriteFile(dir / "error_message_zh.ini",
                             "[Detailed]\n1006 = " + long_zh + "\n[Component]\n5001 = 内存\n[Function]\n13 = 采集\n");
  const std::string d = dir.path().string();
  // One long line must not cost the entries around it, nor be cut.
  EXPECT_EQ(ErrorCode::get_error_info("5001131006", "en", ErrorCode::ERROR_INFO_LIST, d), long_text);
  EXPECT_EQ(ErrorCode::get_error_info("5001133606", "en", ErrorCode::ERROR_INFO_LIST, d), "first line\nsecond line");
  EXPECT_EQ(ErrorCode::get_error_info("5001132302", "en", ErrorCode::ERROR_INFO_LIST, d),
            "Check the value ; then retry.");
  EXPECT_EQ(ErrorCode::get_error_info("5001131006", "zh", ErrorCode::NORMAL, d), "内存采集失败，" + long_zh);
  // A line that is no header, entry, comment or continuation spoils the file.
  travek::testing::WriteFile(dir / "error_message_en.ini",
                             "[Detailed]\n3606 = x\nbroken\n[Component]\n5001 = m\n[Function]\n13 = s\n");
  // The entry for 3606 stands before the broken line and is lost all the same: a file is taken
  // whole or not at all.
  EXPECT_EQ(ErrorCode::get_error_info("5001133606", "en", ErrorCode::ERROR_INFO_LIST, d), "");
  // A file that does not decode as UTF-8 (here a Latin-1 byte, a cut character, a surrogate)
  // cannot be read in UTF-8: no text of it is handed out.
  for (const std::string bad : {"\xE9" "chec", "\xE5\x86", "\xED\xA0\x80"}) {
    // The three values fail differently: E9 is followed by a letter instead of a continuation
    // byte, E5 86 lacks its third byte, and ED A0 80 would encode the surrogate D800.
    travek::testing::WriteFile(dir / "error_message_en.ini",
                               "[Detailed]\n3606 = " + bad + "\n[Component]\n5001 = m\n[Function]\n13 = s\n");
    EXPECT_EQ(ErrorCode::get_error_info("5001133606", "en", ErrorCode::ERROR_INFO_LIST, d), "") << bad;
  }
}

}  // namespace
