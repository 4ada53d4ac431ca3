/*
 * Checks the message buffer that cuts a byte stream into lines at line feeds. Bytes enter through
 * Push or through a pipe and Read; GetMessage then appends the finished lines and reports how many
 * bytes they took, and the caller must hand that count to PopFront, or the same lines would come
 * again. Several tests run a table of cases with a fresh buffer for each, comparing capacities,
 * held bytes and numeric result codes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/posix.h"
#include "travek_common/message_buffer.h"

namespace {

using TravekCommon::MessageBuffer;
constexpr int kOk = 400;

// A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
void Push(MessageBuffer& buffer, const std::string& text) {
  ASSERT_EQ(buffer.PushbackData(text.data(), text.size()), kOk);
}

std::string Held(const MessageBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

// A non-blocking pipe whose read end feeds a buffer.
struct Pipe {
  // Without O_NONBLOCK a read of the emptied pipe would block for ever, as the test itself still
  // holds the write end.
  travek::Pipe ends = travek::OpenPipe(O_NONBLOCK).value();
  int reader() const { return ends.readEnd.get(); }
  void Write(const std::string& text) { ASSERT_TRUE(travek::WriteAll(ends.writeEnd.get(), text)); }
  void CloseWriter() { ends.writeEnd.reset(); }
};

// Growth counts the bytes held and added together: 4000 + 200 = 4200 needs two blocks of 4096, and
// twice that is 16384. Exactly 4096 bytes already outgrow the first array, because the size has to
// stay below the capacity.
TEST(MessageBuffer, CapacityGrowsAsComputed) {
  const struct {
    uint64_t held;
    uint64_t added;
    uint64_t capacity;
  } cases[] = {
      {0, 0, 4096},
      {0, 4095, 4096},
      {0, 4096, 8192},
      {4000, 200, 16384},
      {0, 10000, 24576},  // 2 * 4096 * ceil(10000 / 4096)
  };
  for (const auto& c : cases) {
    MessageBuffer buffer;
    Push(buffer, std::string(c.held, 'a'));
    Push(buffer, std::string(c.added, 'b'));
    EXPECT_EQ(buffer.Capacity(), c.capacity) << c.held << "+" << c.added;
    EXPECT_EQ(buffer.Size(), c.held + c.added);
    EXPECT_LT(buffer.Size(), buffer.Capacity());
  }
}

TEST(MessageBuffer, PopsShrinkOrMove) {
  const struct {
    // Several pushes reach a capacity that one cannot: 12000 bytes pushed at once would get 24576,
    // and the 11900 left would then fit in half and shrink, whereas 4000, 200 and 7800 end in
    // 16384 and stay there.
    std::vector<uint64_t> pushes;
    uint64_t popped;
    uint64_t capacity;
  } cases[] = {
      {{10000}, 0, 24576},               // nothing removed
      {{10000}, 9000, 4096},             // at most half stays: a new array of a 4096 multiple
      {{10000}, 4000, 8192},             // 6000 stay in 24576: shrinks to 8192
      {{4000, 200, 7800}, 100, 16384},   // more than half stays: moved within the array
      {{10000}, 10000, 4096},            // emptied
      {{10000}, 20000, 4096},
  };
  for (const auto& c : cases) {
    MessageBuffer buffer;
    std::string text;
    for (uint64_t chunk : c.pushes) {
      std::string piece;
      for (uint64_t i = 0; i < chunk; ++i) {
        // The alphabet runs on across the pieces, since text still has its length from before this
        // piece; bytes kept from a wrong offset therefore show below, unless it is wrong by a
        // multiple of 26.
        piece += static_cast<char>('a' + (text.size() + i) % 26);
      }
      Push(buffer, piece);
      text += piece;
    }
    ASSERT_EQ(buffer.PopFront(c.popped), kOk);
    EXPECT_EQ(buffer.Capacity(), c.capacity) << text.size() << "-" << c.popped;
    EXPECT_EQ(Held(buffer), c.popped >= text.size() ? std::string() : text.substr(c.popped));
  }
}

TEST(MessageBuffer, SplitsFinishedLinesOnly) {
  const struct {
    const char* held;
    std::vector<std::string> lines;
    // Bytes up to and including the last line feed, those of dropped empty lines too.
    uint64_t consumed;
  } cases[] = {
      {"", {}, 0},
      {"A\n\nB\n", {"A", "B"}, 5},
      {"A\nB", {"A"}, 2},  // the unfinished B stays held and is not handed out
      {"AB", {}, 0},
      {"\n\n", {}, 2},
  };
  for (const auto& c : cases) {
    MessageBuffer buffer;
    Push(buffer, c.held);
    std::vector<std::string> lines;
    // Starts at a value no case expects, so a call that leaves it unset fails.
    uint64_t consumed = 99;
    EXPECT_EQ(buffer.GetMessage(lines, consumed), kOk);
    EXPECT_EQ(lines, c.lines) << c.held;
    EXPECT_EQ(consumed, c.consumed) << c.held;
  }
}

TEST(MessageBuffer, LineInTwoReadsIsHandedOutOnceWhole) {
  Pipe pipe;
  MessageBuffer buffer;
  pipe.Write("A\nB");
  ASSERT_EQ(buffer.Read(pipe.reader()), kOk);
  std::vector<std::string> lines;
  uint64_t consumed = 0;
  ASSERT_EQ(buffer.GetMessage(lines, consumed), kOk);
  EXPECT_EQ(lines, std::vector<std::string>{"A"});
  ASSERT_EQ(buffer.PopFront(consumed), kOk);

  pipe.Write("C\nD");
  ASSERT_EQ(buffer.Read(pipe.reader()), kOk);
  // GetMessage appends to the vector, so earlier lines must go before the next comparison.
  lines.clear();
  ASSERT_EQ(buffer.GetMessage(lines, consumed), kOk);
  EXPECT_EQ(lines, std::vector<std::string>{"BC"});
  ASSERT_EQ(buffer.PopFront(consumed), kOk);

  // At the end of the stream the last line counts without its newline.
  pipe.CloseWriter();
  ASSERT_EQ(buffer.Read(pipe.reader()), kOk);
  EXPECT_TRUE(buffer.AtEndOfStream());
  lines.clear();
  ASSERT_EQ(buffer.GetMessage(lines, consumed), kOk);
  EXPECT_EQ(lines, std::vector<std::string>{"D"});
  // D alone: there was no line feed to count.
  EXPECT_EQ(consumed, 1u);
}

// A long line arriving in many small pieces, searched after each one: cut once, whole.
TEST(MessageBuffer, LongLineInManyPiecesIsCutOnceWhole) {
  MessageBuffer buffer;
  std::vector<std::string> lines;
  uint64_t consumed = 0;
  Push(buffer, "first\n");
  ASSERT_EQ(buffer.GetMessage(lines, consumed), kOk);
  ASSERT_EQ(lines, std::vector<std::string>{"first"});
  ASSERT_EQ(buffer.PopFront(consumed), kOk);
  const std::string longLine(300000, 'x');
  for (size_t at = 0; at < longLine.size(); at += 1000) {
    Push(buffer, longLine.substr(at, 1000));
    lines.clear();
    ASSERT_EQ(buffer.GetMessage(lines, consumed), kOk);
    ASSERT_TRUE(lines.empty());
    ASSERT_EQ(consumed, 0u);
  }
  // This push ends the long line and begins the next: 300001 bytes are consumed, and "sec" stays
  // held until "ond" completes it.
  Push(buffer, "\nsec");
  ASSERT_EQ(buffer.GetMessage(lines, consumed), kOk);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], longLine);
  EXPECT_EQ(consumed, longLine.size() + 1);
  ASSERT_EQ(buffer.PopFront(consumed), kOk);
  lines.clear();
  Push(buffer, "ond\n");
  ASSERT_EQ(buffer.GetMessage(lines, consumed), kOk);
  EXPECT_EQ(lines, std::vector<std::string>{"second"});
}

// Removing part of a searched, unfinished line (into a new array or moved in place) must
// not hide a newline that arrives next.
TEST(MessageBuffer, SearchResumesAfterPartOfAnUnfinishedLineIsRemoved) {
  // In an array of 4096, the 4 bytes left of 6 are under half and go to a new array, while the
  // 2998 left of 3000 are over half and move in place.
  for (size_t held : {6u, 3000u}) {
    MessageBuffer buffer;
    std::vector<std::string> lines;
    uint64_t consumed = 0;
    Push(buffer, std::string(held, 'a'));
    ASSERT_EQ(buffer.GetMessage(lines, consumed), kOk);
    ASSERT_TRUE(lines.empty());
    ASSERT_EQ(buffer.PopFront(2), kOk);
    Push(buffer, "\n");
    ASSERT_EQ(buffer.GetMessage(lines, consumed), kOk);
    EXPECT_EQ(lines, std::vector<std::string>{std::string(held - 2, 'a')}) << held;
    EXPECT_EQ(consumed, held - 1) << held;
  }
}

TEST(MessageBuffer, LineLimitOfTwentyMiB) {
  const uint64_t limit = MessageBuffer::kMaxLineSize;
  ASSERT_EQ(limit, 20971520u);
  // The limit counts the line without its line feed, so 20 * 1024 * 1024 letters plus a line feed
  // still pass.
  const struct {
    uint64_t length;
    bool newline;
    int code;
    size_t lines;
  } cases[] = {
      {limit, true, 400, 1},
      {limit + 1, true, 421, 0},
      {limit, false, 400, 0},      // may still be finished by its newline
      {limit + 1, false, 421, 0},  // an unfinished tail is bounded too
  };
  for (const auto& c : cases) {
    MessageBuffer buffer;
    std::string text(c.length, 'x');
    if (c.newline) {
      text += '\n';
    }
    Push(buffer, text);
    std::vector<std::string> lines;
    uint64_t consumed = 0;
    EXPECT_EQ(buffer.GetMessage(lines, consumed), c.code) << c.length << " newline " << c.newline;
    if (c.code == 400) {
      EXPECT_EQ(lines.size(), c.lines);
    }
  }
}

// An oversized tail is reported only once no finished line stands before it: the first call
// succeeds, and 421 comes after the pop.
TEST(MessageBuffer, FinishedLinesBeforeAnOversizedTailComeFirst) {
  MessageBuffer buffer;
  Push(buffer, "{\"status\":0}\n" + std::string(MessageBuffer::kMaxLineSize + 1, 'x'));
  std::vector<std::string> lines;
  uint64_t consumed = 0;
  ASSERT_EQ(buffer.GetMessage(lines, consumed), kOk);
  EXPECT_EQ(lines, std::vector<std::string>{"{\"status\":0}"});
  ASSERT_EQ(buffer.PopFront(consumed), kOk);
  lines.clear();
  EXPECT_EQ(buffer.GetMessage(lines, consumed), 421);
}

// Once the buffer holds more than a line may have, Read succeeds without taking anything, so the 5
// bytes written stay in the pipe.
TEST(MessageBuffer, ReadStopsDrainingBeyondTheLimit) {
  Pipe pipe;
  MessageBuffer buffer;
  Push(buffer, std::string(MessageBuffer::kMaxLineSize + 1, 'x'));
  pipe.Write("more\n");
  ASSERT_EQ(buffer.Read(pipe.reader()), kOk);
  EXPECT_EQ(buffer.Size(), MessageBuffer::kMaxLineSize + 1);
  char left[8];
  EXPECT_EQ(read(pipe.reader(), left, sizeof(left)), 5);  // still in the pipe
}

TEST(MessageBuffer, ReadErrorsAndClear) {
  MessageBuffer buffer;
  EXPECT_EQ(buffer.Read(-1), 416);
  Push(buffer, "abc");
  EXPECT_EQ(buffer.BufferClear(), kOk);
  EXPECT_TRUE(buffer.IsEmpty());
  EXPECT_EQ(buffer.Capacity(), 4096u);

  // Moving hands over the array and leaves capacity 0; Prepare on such a buffer then fails with
  // 406.
  MessageBuffer taken(std::move(buffer));
  EXPECT_EQ(taken.Capacity(), 4096u);
  EXPECT_EQ(buffer.Capacity(), 0u);  // NOLINT: the moved-from buffer holds no array
  EXPECT_EQ(buffer.Prepare(1), 406);
}

// A line is a status line only if it parses as an object whose status is a number: 0.0 and -3
// count, the text "0" and true do not.
TEST(MessageBuffer, CheckMessageKinds) {
  const struct {
    const char* line;
    int code;
  } cases[] = {
      {"{\"status\":0}", 400},
      {"{\"status\":0.0}", 400},
      {"{\"status\":-3,\"message\":\"m\"}", 400},
      {"{\"status\":\"0\"}", 418},
      {"{\"status\":true}", 418},
      {"{\"a\":1}", 418},
      {"[1,2]", 418},
      {"42", 418},
      {"null", 418},
      {"not json", 418},
      {"{\"status\":0", 418},
  };
  for (const auto& c : cases) {
    nlohmann::json value;
    EXPECT_EQ(MessageBuffer::CheckMessage(c.line, value), c.code) << c.line;
  }
}

// 418 marks a text with both the library load error and the mapping failure; either one alone
// passes as 400.
TEST(MessageBuffer, RuntimeLoadFailureNeedsBothTexts) {
  const std::string load = "Error loading Python lib '/tmp/_MEI12/libpython.so'";
  const std::string map = "failed to map segment from shared object";
  EXPECT_EQ(MessageBuffer::CheckErrorMessage(load + ": dlopen: " + map), 418);
  EXPECT_EQ(MessageBuffer::CheckErrorMessage(load), 400);
  EXPECT_EQ(MessageBuffer::CheckErrorMessage(map), 400);
}

}  // namespace
