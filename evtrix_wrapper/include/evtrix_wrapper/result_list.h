// The lists that the counter library's functions return: a native array and its count,
// with an element wrapper made over each entry as it is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace travek::evtrix_wrapper {

struct PmuDataTraits;
template <typename Traits>
class ResultList;
int PmuAppendData(const ResultList<PmuDataTraits>& from, ResultList<PmuDataTraits>& to);

// What a list holds: native Record entries, handed out as Element wrappers made by
// Factory over an entry; Owns: the list gives its array back through the library's
// release function; Indexed: the list can be indexed.
template <typename R, typename E, E (*Factory)(R*), bool Owns, bool Indexed = false>
struct ListTraits {
  using Record = R;
  using Element = E;
  static constexpr bool kOwns = Owns;
  static constexpr bool kIndexed = Indexed;
  static Element Make(Record* entry) { return Factory(entry); }
};

// A list over a native array (Traits: a ListTraits). An owning list is the one owner of its array: it is never copied, only moved, and it
// gives a non-null array back exactly once, on free() or when dropped, whichever comes
// first. Element wrappers refer into the array: keep the list alive while using them.
template <typename Traits>
class ResultList {
 public:
  using Record = typename Traits::Record;
  using Element = typename Traits::Element;

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using reference = Element;
    using pointer = void;

    Iterator() = default;
    explicit Iterator(Record* entry) : entry_(entry) {}
    Element operator*() const { return Traits::Make(entry_); }
    Iterator& operator++() {
      ++entry_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++entry_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    Record* entry_ = nullptr;
  };

  ResultList() = default;
  // Takes over the array (an owning list gives it back); count as the library gave it.
  ResultList(Record* array, std::int64_t count) noexcept : array_(array), count_(count) {}
  ResultList(const ResultList&) = delete;
  ResultList& operator=(const ResultList&) = delete;
  ResultList(ResultList&& other) noexcept
      : array_(std::exchange(other.array_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  ResultList& operator=(ResultList&& other) noexcept {
    if (this != &other) {
      Release();
      array_ = std::exchange(other.array_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~ResultList() { Release(); }

  // The count as the library returned it: negative after a failed read.
  std::int64_t len() const { return count_; }
  // The number of elements: 0 for a negative count or a missing array.
  std::size_t size() const {
    return array_ != nullptr && count_ > 0 ? static_cast<std::size_t>(count_) : 0;
  }
  bool empty() const { return size() == 0; }
  Record* pointer() const { return array_; }

  Iterator begin() const { return Iterator(array_); }
  Iterator end() const { return Iterator(array_ != nullptr ? array_ + size() : nullptr); }

  // Throws std::out_of_range "index out of range" below 0 or at size() and beyond.
  Element at(std::int64_t index) const
    requires Traits::kIndexed
  {
    if (index < 0 || static_cast<std::uint64_t>(index) >= size()) {
      throw std::out_of_range("index out of range");
    }
    return Traits::Make(array_ + index);
  }
  Element operator[](std::int64_t index) const
    requires Traits::kIndexed
  {
    return at(index);
  }

  // Gives the array back now; later calls and dropping the list do nothing. Throws
  // LoadError or MissingFunctionError when the release function cannot be bound, and
  // then keeps the array.
  void free()
    requires Traits::kOwns;

 private:
  friend int PmuAppendData(const ResultList<PmuDataTraits>& from, ResultList<PmuDataTraits>& to);

  void Release() noexcept {
    if constexpr (Traits::kOwns) {
      // The wrapper's reading functions bind the release function before they read, so
      // this cannot fail for their lists; an array whose release cannot be bound is
      // left to the library.
      try {
        free();
      } catch (...) {
      }
    }
  }

  Record* array_ = nullptr;
  std::int64_t count_ = 0;
};

}  // namespace travek::evtrix_wrapper
