// Definitions shared by the record wrappers, whose state holds `record`, the native
// record they read and write.
#pragma once

#include <memory>

namespace travek::evtrix_wrapper::detail {

// The state of a wrapper that refers to a record it does not own (the from_c_* factories).
template <typename State, typename Record>
std::shared_ptr<State> StateOver(Record* record) {
  auto state = std::make_shared<State>();
  state->record = record;
  return state;
}

}  // namespace travek::evtrix_wrapper::detail

// A 1-bit (or 1/0) field: any non-zero value reads true; true is stored as 1.
#define TRAVEK_FLAG_ACCESSORS(Class, field)                                       \
  bool Class::field() const { return state_->record->field != 0; }               \
  void Class::field(bool value) { state_->record->field = value ? 1U : 0U; }

// A number stored at the field's width, wrapping modulo 2^width.
#define TRAVEK_NUMBER_ACCESSORS(Class, field, Read, Write)                        \
  Read Class::field() const { return state_->record->field; }                    \
  void Class::field(Write value) {                                                \
    state_->record->field = static_cast<decltype(state_->record->field)>(value); \
  }

#define TRAVEK_NUMBER_READER(Class, field, Read) \
  Read Class::field() const { return state_->record->field; }
