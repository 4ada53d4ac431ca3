// The bytes of the sampler's per-interval leak report that its reader relies on: the
// console writer's colour sequences, the field labels and their column, the header texts,
// the rules and the frame-line shape. leakwatch's printer builds the report from these and
// the memory diagnosis parses it with them, so the two cannot drift apart.
//
// One report with one stack, as the console writer puts it on standard output (every write
// is <colour><text>"\n"<RESET>):
//
//   <MESSAGE><BOLD>Memory Allocate Summary Report-1<24 blanks><RESET>Time:2026/01/02 03:04:05
//   <RESET><MESSAGE>================================================================================
//
//   <RESET><MESSAGE>Top 1 stacks with outstanding allocations:
//
//   <RESET><BOLD>Top 1 stack
//   <RESET><MESSAGE>────────────────────────────────────────────────────────────────────────────────
//   <RESET><MESSAGE>stack_name                leak+0x1a [/bin/app] [/src/app.c:12]
//   stack_id                  7
//   alloc_size                20480B
//   alloc_count               5
//   alloc_distribution        4KB-8KB 5
//   alloc_pid                 4242
//
//   stack_info:
//   0x0000000000401000        leak+0x1a [/bin/app] [/src/app.c:12]
//
//   <RESET>
//
// A frame text longer than WRAP_WIDTH characters goes on over lines that begin with
// PREFIX_SPACES blanks.
//
// Where the eBPF program could not record some allocations, the report says so on a line of
// its own, written right after the title rule (and only then); nothing else moves:
//
//   <MESSAGE><BOLD>Memory Allocate Summary Report-1<24 blanks><RESET>Time:2026/01/02 03:04:05
//   <RESET><MESSAGE>================================================================================
//
//   <RESET><MESSAGE>Allocations not counted: 5 (stack did not fit the stack map: 4, map full: 1)
//
//   <RESET><MESSAGE>Top 1 stacks with outstanding allocations:
//   ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace leakwatch {

// Labels are left-justified in this many columns; it is also the indentation of a wrapped
// frame text's continuation lines.
inline constexpr int PREFIX_SPACES = 26;
// Width of a frame line: a frame text wraps after TEXT_WIDTH - PREFIX_SPACES characters.
inline constexpr int TEXT_WIDTH = 180;
inline constexpr int WRAP_WIDTH = TEXT_WIDTH - PREFIX_SPACES;  // 154 characters

namespace layout {

// The console writer's sequences: each write starts with its kind's colour and ends with a
// line end and RESET, so RESET opens the next line of output.
inline constexpr std::string_view MESSAGE_COLOUR = "\x1b[38m";
inline constexpr std::string_view BOLD = "\x1b[1m";
inline constexpr std::string_view DEBUG_COLOUR = "\x1b[34m";
inline constexpr std::string_view WARNING_COLOUR = "\x1b[33m";
inline constexpr std::string_view ERROR_COLOUR = "\x1b[31m";
inline constexpr std::string_view RESET = "\x1b[0m";

// The field labels of a stack block.
struct Format {
  static constexpr std::string_view STACK_NAME = "stack_name";
  static constexpr std::string_view STACK_ID = "stack_id";
  static constexpr std::string_view ALLOC_SIZE = "alloc_size";
  static constexpr std::string_view ALLOC_COUNT = "alloc_count";
  static constexpr std::string_view ALLOC_DISTRIBUTION = "alloc_distribution";
  static constexpr std::string_view ALLOC_PID = "alloc_pid";
  static constexpr std::string_view STACK_INFO = "stack_info";
};

// A label as it starts its line: left-justified to PREFIX_SPACES columns.
inline std::string padded_label(std::string_view label) {
  std::string out(label);
  if (out.size() < static_cast<std::size_t>(PREFIX_SPACES)) out.append(PREFIX_SPACES - out.size(), ' ');
  return out;
}

// The unit behind the alloc_size value.
inline constexpr std::string_view SIZE_UNIT = "B";
// The line that opens a stack's frame lines (the STACK_INFO label and a colon).
inline constexpr std::string_view FRAMES_LINE = "stack_info:";

// Title line: TITLE, the report number (from 1) left-justified in TITLE_NUMBER_WIDTH
// columns, RESET, TIME_LABEL and the local time in TIME_FORMAT.
inline constexpr std::string_view TITLE = "Memory Allocate Summary Report-";
inline constexpr int TITLE_NUMBER_WIDTH = 25;
inline constexpr std::string_view TIME_LABEL = "Time:";
inline constexpr std::string_view TIME_FORMAT = "%Y/%m/%d %H:%M:%S";

// Every report holds HEADER_PHRASE exactly once: "Top <m> " HEADER_PHRASE ":" when it lists
// m stacks, NO_STACKS_PREFIX HEADER_PHRASE "." when it lists none.
inline constexpr std::string_view HEADER_PHRASE = "stacks with outstanding allocations";
inline constexpr std::string_view TOP_PREFIX = "Top ";
inline constexpr std::string_view NO_STACKS_PREFIX = "No ";
// A stack block starts with the bold line TOP_PREFIX <j> STACK_TITLE_SUFFIX.
inline constexpr std::string_view STACK_TITLE_SUFFIX = " stack";

// The rule under the title and the rule under each stack title, RULE_WIDTH characters each.
inline constexpr int RULE_WIDTH = 80;
inline constexpr std::string_view TITLE_RULE_CHAR = "=";
inline constexpr std::string_view STACK_RULE_CHAR = "\u2500";

// Frame line: ADDRESS_PREFIX, the address in ADDRESS_DIGITS lower-case hexadecimal digits,
// FRAME_GAP, the (wrapped) frame text.
inline constexpr std::string_view ADDRESS_PREFIX = "0x";
inline constexpr int ADDRESS_DIGITS = 16;
inline constexpr std::string_view FRAME_GAP = "        ";

// The eBPF program counts the allocations it could not record. Where any were lost, the
// report says so in one message write of its own, right after the title rule, its text
// followed by a line end (so an empty line follows it, as the title rule's does):
//   LOST_PREFIX <n> LOST_STACK_PART <a> LOST_FULL_PART <b> ")"
// n = a + b, counted since the sampler started; a: the stack did not fit the stack map;
// b: a map was full. Readers pass over it.
inline constexpr std::string_view LOST_PREFIX = "Allocations not counted: ";
inline constexpr std::string_view LOST_STACK_PART = " (stack did not fit the stack map: ";
inline constexpr std::string_view LOST_FULL_PART = ", map full: ";

inline std::string lost_allocations_line(std::uint64_t stack_lost, std::uint64_t map_full) {
  return std::string(LOST_PREFIX) + std::to_string(stack_lost + map_full) + std::string(LOST_STACK_PART) +
         std::to_string(stack_lost) + std::string(LOST_FULL_PART) + std::to_string(map_full) + ")";
}

}  // namespace layout
}  // namespace leakwatch
