// Sampler output made by leakwatch's own report printer, so that the parser's tests and
// benchmark read the real layout byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace travek::memwatch::fixture {

struct Stack {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::int64_t count = 1;
  std::string distribution;
  std::int64_t pid = 4242;
  std::vector<std::string> frames;  // frame texts, innermost first, unwrapped
};

// A stack whose frames are "<name>_<i>+0x<i> [/bin/app] [/src/app.c:<i>]", i from 0.
Stack MakeStack(std::int64_t id, std::int64_t size, int frames = 2, const std::string& name = "leak");

// The frame line the printer writes for frame i of a stack (wrapped when long).
std::string FrameLine(int i, const std::string& text);
// What the parser stores for a stack's frames: the unwrapped frame lines joined by "*@*".
std::string StoredFrames(const Stack& stack);

// The bytes of report k (from 0) listing the stacks, as leakwatch writes them.
std::string Report(int k, const std::vector<Stack>& stacks);
// A report with the line that counts the allocations the sampler could not record, written
// behind its title rule as the printer writes it; `blank_after` adds the line end a message
// of the report's head may carry, which leaves an empty line behind it.
std::string WithLostLine(const std::string& report, std::uint64_t stack_lost, std::uint64_t map_full,
                         bool blank_after = false);
// The line leakwatch prints before its first report when it attaches to a process.
std::string AttachLine(int pid);

}  // namespace travek::memwatch::fixture
