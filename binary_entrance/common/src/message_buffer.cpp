#include "travek_common/message_buffer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "bounds/bounds_checked.h"
#include "travek_common/error_code.h"

namespace TravekCommon {

namespace CE = ErrorCode::CommonError;

namespace {

constexpr const char* kRuntimeLoadError = "Error loading Python lib '/tmp/_MEI";
constexpr const char* kRuntimeMapError = "failed to map segment from shared object";

uint64_t RoundUpToBlock(uint64_t n) {
  return (n + MessageBuffer::kBlockSize - 1) / MessageBuffer::kBlockSize * MessageBuffer::kBlockSize;
}

// An array left uninitialised, or null when it cannot be had: every caller copies into it
// and zero-fills the rest with memset_s, so no byte is written twice.
std::unique_ptr<uint8_t[]> NewArray(uint64_t n) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]);
}

// Copies `size` bytes into a fresh array and zeroes the bytes behind them.
int FillNew(uint8_t* data, uint64_t capacity, const uint8_t* from, uint64_t size) {
  if (size > 0 && memcpy_s(data, capacity, from, size) != 0) {
    return CE::MemcpyFailed;
  }
  if (memset_s(data + size, capacity - size, 0, capacity - size) != 0) {
    return CE::MemsetFailed;
  }
  return CE::Success;
}

}  // namespace

MessageBuffer::MessageBuffer() : mCapacity(kBlockSize), mData(NewArray(kBlockSize)) {
  if (!mData) {
    throw std::bad_alloc();
  }
  int rc = memset_s(mData.get(), mCapacity, 0, mCapacity);
  if (rc != 0) {
    std::printf("Failed to memset, errno: %d\n", rc);
  }
}

MessageBuffer::MessageBuffer(MessageBuffer&& other) noexcept
    : mCapacity(other.mCapacity), mSize(other.mSize), mData(std::move(other.mData)),
      mEndOfStream(other.mEndOfStream), mScanned(other.mScanned) {
  other.mCapacity = 0;
  other.mSize = 0;
  other.mEndOfStream = false;
  other.mScanned = 0;
}

MessageBuffer& MessageBuffer::operator=(MessageBuffer&& other) noexcept {
  if (this != &other) {
    mCapacity = other.mCapacity;
    mSize = other.mSize;
    mData = std::move(other.mData);
    mEndOfStream = other.mEndOfStream;
    mScanned = other.mScanned;
    other.mCapacity = 0;
    other.mSize = 0;
    other.mEndOfStream = false;
    other.mScanned = 0;
  }
  return *this;
}

int MessageBuffer::Prepare(uint64_t n) {
  if (mCapacity == 0) {
    return CE::MemsetFailed;
  }
  if (n > BOUNDS_MAX_SIZE || mSize + n >= BOUNDS_MAX_SIZE / 4) {
    // Far beyond any line the protocol allows; the copy functions could not serve it.
    return CE::MemcpyFailed;
  }
  uint64_t need = mSize + n;
  if (need < mCapacity) {
    return CE::Success;
  }
  uint64_t capacity = RoundUpToBlock(2 * mCapacity * ((need + mCapacity - 1) / mCapacity));
  auto data = NewArray(capacity);
  if (!data) {
    return CE::MessageMallocFailed;
  }
  int rc = FillNew(data.get(), capacity, mData.get(), mSize);
  if (rc != CE::Success) {
    return rc;
  }
  mData = std::move(data);
  mCapacity = capacity;
  return CE::Success;
}

int MessageBuffer::PushbackData(const void* data, uint64_t count) {
  int rc = Prepare(count);
  if (rc != CE::Success) {
    return rc;
  }
  if (count == 0) {
    return CE::Success;
  }
  if (memcpy_s(mData.get() + mSize, mCapacity - mSize, data, count) != 0) {
    return CE::MemcpyFailed;
  }
  mSize += count;
  return CE::Success;
}

int MessageBuffer::Read(int fd) {
  uint8_t piece[kBlockSize];
  if (memset_s(piece, sizeof(piece), 0, sizeof(piece)) != 0) {
    return CE::MemsetFailed;
  }
  while (mSize <= kMaxLineSize) {
    ssize_t n = read(fd, piece, sizeof(piece));
    if (n > 0) {
      int rc = PushbackData(piece, static_cast<uint64_t>(n));
      if (rc != CE::Success) {
        return rc;
      }
      continue;
    }
    if (n == 0) {
      mEndOfStream = true;
      return CE::Success;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? CE::Success : CE::ReadFromFdFailed;
  }
  // Held bytes beyond the line limit: let GetMessage cut or refuse them first.
  return CE::Success;
}

int MessageBuffer::GetMessage(std::vector<std::string>& lines, uint64_t& consumed) const {
  consumed = 0;
  if (mSize == 0) {
    return CE::Success;
  }
  const char* begin = reinterpret_cast<const char*>(mData.get());
  // The bytes before mScanned were searched by an earlier call and hold no newline: a long
  // line arriving in many reads is searched once, not once per read.
  uint64_t from = mScanned < mSize ? mScanned : mSize;
  const char* first = static_cast<const char*>(memchr(begin + from, '\n', mSize - from));
  uint64_t finished = 0;
  if (first == nullptr) {
    mScanned = mSize;
  } else {
    uint64_t at = static_cast<uint64_t>(first - begin);
    const char* last = static_cast<const char*>(memrchr(first, '\n', mSize - at));
    finished = static_cast<uint64_t>(last - begin) + 1;
  }
  uint64_t tail = mSize - finished;
  if (finished == 0 && tail > kMaxLineSize) {
    return CE::MessageOverSizeError;
  }
  // At the end of the stream nothing more can finish the tail: it counts as a line. An
  // oversized tail behind finished lines is refused by the next call, after those lines.
  uint64_t end = mEndOfStream && tail <= kMaxLineSize ? mSize : finished;
  uint64_t pos = 0;
  const char* nl = first;
  while (pos < end) {
    const char* start = begin + pos;
    if (nl == nullptr || nl < start) {
      nl = static_cast<const char*>(memchr(start, '\n', end - pos));
    }
    uint64_t len = nl == nullptr ? end - pos : static_cast<uint64_t>(nl - start);
    if (len > kMaxLineSize) {
      return CE::MessageOverSizeError;
    }
    if (len > 0) {
      lines.emplace_back(start, len);
    }
    pos += len + 1;
  }
  consumed = end;
  return CE::Success;
}

int MessageBuffer::PopFront(uint64_t count) { return PopFrontData(count); }

int MessageBuffer::PopFrontData(uint64_t count) {
  if (count == 0) {
    return CE::Success;
  }
  if (count < mSize) {
    uint64_t rest = mSize - count;
    if (mCapacity >= kBlockSize && mCapacity >= 2 * rest) {
      return PopFrontDataSub(count);
    }
    if (memmove_s(mData.get(), mCapacity, mData.get() + count, rest) != 0) {
      return CE::MessageMallocFailed;
    }
    if (memset_s(mData.get() + rest, mCapacity - rest, 0, count) != 0) {
      return CE::MemsetFailed;
    }
    mSize = rest;
    mScanned = mScanned > count ? mScanned - count : 0;
    return CE::Success;
  }
  // Bytes behind mSize are always zero, so zeroing the held ones leaves a zero-filled array:
  // a buffer already at (or below) one block is kept instead of being replaced by an equal one.
  if (mCapacity <= kBlockSize) {
    if (memset_s(mData.get(), mCapacity, 0, mSize) != 0) {
      return CE::MemsetFailed;
    }
    mSize = 0;
    mScanned = 0;
    return CE::Success;
  }
  auto data = NewArray(kBlockSize);
  if (!data) {
    return CE::MessageMallocFailed;
  }
  int rc = FillNew(data.get(), kBlockSize, nullptr, 0);
  if (rc != CE::Success) {
    return rc;
  }
  mData = std::move(data);
  mCapacity = kBlockSize;
  mSize = 0;
  mScanned = 0;
  return CE::Success;
}

int MessageBuffer::PopFrontDataSub(uint64_t count) {
  if (count >= mSize) {
    return PopFrontData(count);
  }
  uint64_t rest = mSize - count;
  uint64_t capacity = RoundUpToBlock(rest);
  auto data = NewArray(capacity);
  if (!data) {
    return CE::MessageMallocFailed;
  }
  int rc = FillNew(data.get(), capacity, mData.get() + count, rest);
  if (rc != CE::Success) {
    return rc;
  }
  mData = std::move(data);
  mCapacity = capacity;
  mSize = rest;
  mScanned = mScanned > count ? mScanned - count : 0;
  return CE::Success;
}

int MessageBuffer::BufferClear() {
  mEndOfStream = false;
  return PopFrontData(mSize);
}

int MessageBuffer::CheckMessage(const std::string& line, nlohmann::json& value) {
  value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded()) {
    return CE::JsonCheckFailed;
  }
  if (!value.is_object() && !value.is_null()) {
    return CE::JsonCheckFailed;
  }
  // The inserting lookup turns null into an object and adds a missing "status" as null.
  return value["status"].is_number() ? CE::Success : CE::JsonCheckFailed;
}

int MessageBuffer::CheckErrorMessage(const std::string& line) {
  bool runtimeLoadFailed = line.find(kRuntimeLoadError) != std::string::npos &&
                           line.find(kRuntimeMapError) != std::string::npos;
  return runtimeLoadFailed ? CE::JsonCheckFailed : CE::Success;
}

}  // namespace TravekCommon
