#include "support/json_line.h"

#include <gtest/gtest.h>

namespace travek::support {
namespace {

using nlohmann::ordered_json;

TEST(JsonLine, GoldenBytes) {
  struct Case {
    const char* what;
    // Plain nlohmann::json would sort the keys, so the row with "z" before "a" needs the ordered
    // type.
    ordered_json value;
    std::string text;
  };
  // The surrogate row is U+1F600: less 0x10000 leaves 0xF600, whose top ten bits give d83d and low
  // ten de00.
  const std::vector<Case> cases = {
      {"separators and a non-ASCII letter", ordered_json{{"a", "\xC3\xA9"}, {"b", {1, 2}}},
       R"({"a": "\u00e9", "b": [1, 2]})"},
      {"keys keep their order", ordered_json{{"z", 1}, {"a", 2}}, R"({"z": 1, "a": 2})"},
      {"escape character", ordered_json("\x1B[0m"), R"("\u001b[0m")"},
      {"DEL and other controls", ordered_json(std::string("\x7F\x01", 2)), R"("\u007f\u0001")"},
      {"character beyond the BMP as a surrogate pair", ordered_json("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")"},
      {"short escapes", ordered_json("q\"b\\n\nr\rt\tb\bf\f/"), R"("q\"b\\n\nr\rt\tb\bf\f/")"},
      {"non-ASCII key", ordered_json{{"\xE4\xB8\xAD", nullptr}}, R"({"\u4e2d": null})"},
      {"empty containers and scalars", ordered_json{{"o", ordered_json::object()}, {"l", ordered_json::array()},
                                                    {"t", true}, {"n", -3}, {"f", 1.5}},
       R"({"o": {}, "l": [], "t": true, "n": -3, "f": 1.5})"},
      {"nesting", ordered_json::parse(R"({"error_info_list":[{"5001133608":[["12"]]}],"success_info":"0100090002"})"),
       R"({"error_info_list": [{"5001133608": [["12"]]}], "success_info": "0100090002"})"},
  };
  // EXPECT_EQ lets later rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(dump_json_line(c.value), c.text) << c.what;
}

TEST(JsonLine, InvalidUtf8IsRefused) {
  // The byte 0xFF occurs nowhere in valid UTF-8.
  EXPECT_THROW(dump_json_line(ordered_json{{"k", "a\xFF"}}), nlohmann::ordered_json::type_error);
  EXPECT_THROW(dump_json_line(ordered_json("\xED\xA0\x80")), nlohmann::ordered_json::type_error);  // a surrogate
}

}  // namespace
}  // namespace travek::support
