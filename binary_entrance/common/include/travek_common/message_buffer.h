// The unread bytes of one stream of a collector process, and their splitting into lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace TravekCommon {

class MessageBuffer {
 public:
  static constexpr uint64_t kBlockSize = 4096;
  // A line (or an unfinished tail) longer than this ends the stream with 421.
  static constexpr uint64_t kMaxLineSize = 20971520;

  MessageBuffer();
  ~MessageBuffer() = default;
  MessageBuffer(MessageBuffer&& other) noexcept;
  MessageBuffer& operator=(MessageBuffer&& other) noexcept;
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  bool IsEmpty() const { return mSize == 0; }
  uint64_t Capacity() const { return mCapacity; }
  uint64_t Size() const { return mSize; }
  const uint8_t* Data() const { return mData.get(); }
  // True once a Read has met the end of the stream (all writers closed).
  bool AtEndOfStream() const { return mEndOfStream; }

  // Makes room for n more bytes (the held bytes always stay below the capacity).
  int Prepare(uint64_t n);
  int PushbackData(const void* data, uint64_t count);
  // Appends everything the non-blocking descriptor holds now, in pieces of 4096 bytes;
  // stops early once the held bytes exceed kMaxLineSize so that GetMessage can decide.
  int Read(int fd);
  // Appends the finished, non-empty lines to `lines`; `consumed` is the count of bytes they
  // cover. An unfinished tail stays held and is handed out once its newline (or the end of
  // the stream) has arrived.
  int GetMessage(std::vector<std::string>& lines, uint64_t& consumed) const;
  int PopFront(uint64_t count);
  int PopFrontData(uint64_t count);
  int PopFrontDataSub(uint64_t count);
  int BufferClear();

  // 400 when the line is a status line (a JSON object with a numeric "status"), else 418.
  static int CheckMessage(const std::string& line, nlohmann::json& value);
  // 418 when the line tells that the collector failed to load its runtime, else 400.
  static int CheckErrorMessage(const std::string& line);

 private:
  uint64_t mCapacity = 0;
  uint64_t mSize = 0;
  std::unique_ptr<uint8_t[]> mData;
  bool mEndOfStream = false;
  // Count of leading held bytes already searched and known to hold no newline.
  mutable uint64_t mScanned = 0;
};

}  // namespace TravekCommon
