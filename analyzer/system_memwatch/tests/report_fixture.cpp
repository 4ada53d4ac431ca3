/*
 * Turns plain Stack values into sampler text by filling leakwatch's structures and passing them
 * through its formatter and renderer. Report and StoredFrames give both sides of a comparison from
 * one Stack: the first wraps each frame through FrameLine, the second leaves it unwrapped. Both
 * paths compute the address of frame i by the same formula, so the two must change together.
 * WithLostLine edits a finished report instead of starting from stacks.
 */
#include "report_fixture.h"

#include <stdexcept>

#include "console.h"
#include "report.h"

namespace travek::memwatch::fixture {

Stack MakeStack(std::int64_t id, std::int64_t size, int frames, const std::string& name) {
  Stack stack;
  stack.id = id;
  stack.size = size;
  // The count follows from the size, so 100 bytes give 100 / 16 + 1 = 7, and the added one keeps
  // it from being zero for sizes below 16.
  stack.count = size / 16 + 1;
  stack.distribution = "16B-32B " + std::to_string(stack.count);
  for (int i = 0; i < frames; ++i) {
    const std::string n = std::to_string(i);
    stack.frames.push_back(name + "_" + n + "+0x" + n + " [/bin/app] [/src/app.c:" + n + "]");
  }
  return stack;
}

std::string FrameLine(int i, const std::string& text) {
  return leakwatch::FrameLine(0x401000 + 0x10 * static_cast<std::uint64_t>(i), leakwatch::WrapText(text));
}

std::string StoredFrames(const Stack& stack) {
  std::string out;
  for (std::size_t i = 0; i < stack.frames.size(); ++i) {
    if (i > 0) out += "*@*";
    out += leakwatch::FrameLine(0x401000 + 0x10 * i, stack.frames[i]);
  }
  return out;
}

std::string Report(int k, const std::vector<Stack>& stacks) {
  std::vector<leakwatch::StackInfo> infos;
  for (const Stack& stack : stacks) {
    leakwatch::StackInfo info;
    info.stack_name = leakwatch::StackName(stack.frames).value_or("");
    info.stack_id = stack.id;
    info.alloc_size = stack.size;
    info.alloc_count = stack.count;
    info.alloc_distribution = stack.distribution;
    info.pid = stack.pid;
    for (std::size_t i = 0; i < stack.frames.size(); ++i) {
      // A frame line has no line end of its own, so one goes between frames and none after the
      // last.
      if (i > 0) info.stack_info += '\n';
      info.stack_info += FrameLine(static_cast<int>(i), stack.frames[i]);
    }
    infos.push_back(std::move(info));
  }
  return leakwatch::RenderReport(leakwatch::FormatReport(k, "2026/01/02 03:04:05", infos, false));
}

std::string WithLostLine(const std::string& report, std::uint64_t stack_lost, std::uint64_t map_full,
                         bool blank_after) {
  namespace layout = leakwatch::layout;
  using zelvo_utils::Output;
  std::string rule;
  for (int i = 0; i < layout::RULE_WIDTH; ++i) rule += layout::TITLE_RULE_CHAR;
  const std::string rule_write = Output::Render(Output::Kind::kMessage, rule + "\n");
  // The rule is rendered as a message of its own before the search, so the insertion lands behind
  // that whole write and not inside it.
  const std::size_t at = report.find(rule_write);
  if (at == std::string::npos) throw std::logic_error("no title rule in the report");
  std::string line = layout::lost_allocations_line(stack_lost, map_full);
  if (blank_after) line += '\n';
  std::string out = report;
  return out.insert(at + rule_write.size(), Output::Render(Output::Kind::kMessage, line));
}

std::string AttachLine(int pid) {
  return zelvo_utils::Output::Render(zelvo_utils::Output::Kind::kMessage,
                                     "Attaching to pid " + std::to_string(pid) + ", Ctrl+C to quit.\n");
}

}  // namespace travek::memwatch::fixture
