// Fuzzes the collector's line protocol: a stream read through the message buffer in chunks
// cut at positions the input chooses, and each line's reading as a status line or a file
// notice.
//
// Input: one byte n (splits, n % 16), then n two-byte cut positions, then the stream.
// Checked: the lines of the chunked read equal those of a one-piece read and those of a
// plain split at line feeds (empty lines dropped, the unfinished tail a line at the end);
// the buffer is empty afterwards; a line is a notice exactly when a JSON document reading
// finds one, with the same three texts, and a status line exactly when the document has a
// numeric "status".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "travek_common/error_code.h"
#include "travek_common/json_nesting.h"
#include "travek_common/message_buffer.h"
#include "travek_common/sub_process.h"

namespace {

using TravekCommon::MessageBuffer;
namespace CE = TravekCommon::ErrorCode::CommonError;

// Well below a pipe's capacity, so that every chunk is written without a reader.
constexpr size_t kMaxStream = 60000;

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { Require(pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void Write(std::string_view bytes) {
    Require(write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter() {
    close(fds[1]);
    fds[1] = -1;
  }
};

// Reads what the pipe holds and takes every finished line, as the collector runner does.
void Drain(MessageBuffer& buffer, int fd, std::vector<std::string>& lines) {
  Require(buffer.Read(fd) == CE::Success);
  for (;;) {
    uint64_t consumed = 0;
    const size_t before = lines.size();
    Require(buffer.GetMessage(lines, consumed) == CE::Success);
    Require(buffer.PopFront(consumed) == CE::Success);
    if (consumed == 0) {
      Require(lines.size() == before);
      return;
    }
  }
}

std::vector<std::string> ReadInChunks(std::string_view stream, const std::vector<size_t>& cuts) {
  Pipe pipe;
  MessageBuffer buffer;
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t cut : cuts) {
    pipe.Write(stream.substr(from, cut - from));
    Drain(buffer, pipe.fds[0], lines);
    from = cut;
  }
  pipe.Write(stream.substr(from));
  pipe.CloseWriter();
  Drain(buffer, pipe.fds[0], lines);
  Require(buffer.AtEndOfStream() && buffer.IsEmpty());
  return lines;
}

std::vector<std::string> SplitAtLineFeeds(std::string_view stream) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < stream.size()) {
    size_t end = stream.find('\n', start);
    if (end == std::string_view::npos) end = stream.size();
    if (end > start) lines.emplace_back(stream.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Notice {
  std::string tag, realPath, relativePath;
  bool operator==(const Notice&) const = default;
};

// The notice a document reading of the line finds, if any.
bool DocumentNotice(const nlohmann::json& doc, Notice& notice) {
  if (!doc.is_object()) return false;
  const auto type = doc.find("type");
  const auto message = doc.find("message");
  if (type == doc.end() || *type != "transferFile" || message == doc.end() || !message->is_object()) return false;
  const auto text = [&](const char* key, std::string& out) {
    const auto member = message->find(key);
    if (member == message->end() || !member->is_string()) return false;
    out = member->get<std::string>();
    return true;
  };
  return text("pluginTag", notice.tag) && text("fileRealPath", notice.realPath) &&
         text("fileRelativePath", notice.relativePath);
}

void CheckLine(const std::string& line) {
  Require(!line.empty() && line.find('\n') == std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
  const bool readable = !doc.is_discarded() && TravekCommon::NestingWithin(doc, TravekCommon::kMaxJsonNesting);

  Notice expected;
  const bool isNotice = readable && DocumentNotice(doc, expected);
  Notice seen;
  int calls = 0;
  TravekCommon::SubProcess runner;
  const bool handled = runner.HandlerTransferMessage(
      line, [&](const std::string& tag, const std::string& realPath, const std::string& relativePath) {
        ++calls;
        seen = {tag, realPath, relativePath};
      });
  Require(handled == isNotice && calls == (isNotice ? 1 : 0));
  if (isNotice) Require(seen == expected);

  nlohmann::json value;
  const bool status = MessageBuffer::CheckMessage(line, value) == CE::Success;
  const bool expectStatus = !doc.is_discarded() && doc.is_object() && doc.contains("status") && doc["status"].is_number();
  Require(status == expectStatus);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t splits = data[0] % 16;
  if (size < 1 + 2 * splits) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + 2 * splits, size - 1 - 2 * splits);
  if (stream.size() > kMaxStream) return 0;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < splits; ++i) {
    const size_t at = static_cast<size_t>(data[1 + 2 * i]) << 8 | data[2 + 2 * i];
    cuts.push_back(stream.empty() ? 0 : at % (stream.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());

  const std::vector<std::string> chunked = ReadInChunks(stream, cuts);
  Require(chunked == ReadInChunks(stream, {}));
  Require(chunked == SplitAtLineFeeds(stream));
  for (const std::string& line : chunked) CheckLine(line);
  return 0;
}
