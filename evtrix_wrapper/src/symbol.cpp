/*
 * Wraps the symbol library's C records and functions in C++ types. A wrapper holds a shared_ptr to
 * a State, so its copies share one record and see each other's writes. The State has a zeroed
 * record of its own and a pointer to the record in use, which is that one or one supplied by the
 * library. Links between records are raw pointers, and the State also stores an assigned wrapper
 * to keep the target alive. The free functions at the end call the library and wrap the records it
 * returns.
 */
#include "evtrix_wrapper/symbol.h"

#include <array>
#include <climits>
#include <stdexcept>
#include <utility>

#include "accessors.h"
#include "natives.h"
#include "storage.h"
#include "text.h"

namespace travek::evtrix_wrapper {
using detail::TextStore;

// ---- Symbol ---------------------------------------------------------------------------

struct Symbol::State {
  enum Text { kModule, kSymbolName, kMangleName, kFileName, kMntPoint, kTextCount };

  native::Symbol own{};
  // Points into this same object, so a State must not be copied or moved: the pointer in the copy
  // would still aim at the source. make_shared gives it a fixed place.
  native::Symbol* record = &own;
  TextStore texts;
  std::array<std::optional<std::string>, kTextCount> remembered;

  // The array must list the members in the order of the enumerators, because text is the index:
  // kFileName is 3 and picks the fourth entry, fileName.
  char* native::Symbol::*Field(Text text) const {
    static constexpr std::array<char* native::Symbol::*, kTextCount> fields = {
        &native::Symbol::module, &native::Symbol::symbolName, &native::Symbol::mangleName,
        &native::Symbol::fileName, &native::Symbol::mntPoint};
    return fields[text];
  }

  std::optional<std::string> Read(Text text) {
    // A null field decodes to nullopt, which leaves the slot empty, so the field is looked at
    // again on the next read. A DecodeError also leaves it empty and passes to the caller.
    if (!remembered[text]) remembered[text] = detail::DecodeText(record->*Field(text));
    return remembered[text];
  }

  // Keep copies value, which may refer to memory that ends with the call. Earlier copies stay
  // until the State goes, so a pointer taken from the field before a rewrite remains valid, at the
  // cost of one more allocation per write.
  void Write(Text text, std::string_view value) { record->*Field(text) = texts.Keep(value); }
};

Symbol::Symbol(std::shared_ptr<State> state) : state_(std::move(state)) {}

Symbol::Symbol(const SymbolValues& values) : state_(std::make_shared<State>()) {
  addr(values.addr);
  module(values.module);
  symbolName(values.symbolName);
  mangleName(values.mangleName);
  fileName(values.fileName);
  lineNum(values.lineNum);
  offset(values.offset);
  codeMapEndAddr(values.codeMapEndAddr);
  codeMapAddr(values.codeMapAddr);
  firstLine(values.firstLine);
  mntPoint(values.mntPoint);
}

Symbol Symbol::from_c_sym(native::Symbol* record) {
  return Symbol(detail::StateOver<State>(record));
}

native::Symbol* Symbol::c_sym() const { return state_->record; }

std::uint64_t Symbol::addr() const { return state_->record->addr; }
void Symbol::addr(std::uint64_t value) { state_->record->addr = value; }
std::optional<std::string> Symbol::module() const { return state_->Read(State::kModule); }
void Symbol::module(std::string_view value) { state_->Write(State::kModule, value); }
std::optional<std::string> Symbol::symbolName() const { return state_->Read(State::kSymbolName); }
void Symbol::symbolName(std::string_view value) { state_->Write(State::kSymbolName, value); }
std::optional<std::string> Symbol::mangleName() const { return state_->Read(State::kMangleName); }
void Symbol::mangleName(std::string_view value) { state_->Write(State::kMangleName, value); }
std::optional<std::string> Symbol::fileName() const { return state_->Read(State::kFileName); }
void Symbol::fileName(std::string_view value) { state_->Write(State::kFileName, value); }
std::uint32_t Symbol::lineNum() const { return state_->record->lineNum; }
// The record's field is an unsigned int, so higher bits are dropped: 4294967297 (2^32 + 1) is
// stored as 1. firstLine narrows in the same way.
void Symbol::lineNum(std::uint64_t value) { state_->record->lineNum = static_cast<unsigned int>(value); }
std::uint64_t Symbol::offset() const { return state_->record->offset; }
void Symbol::offset(std::uint64_t value) { state_->record->offset = value; }
std::uint64_t Symbol::codeMapEndAddr() const { return state_->record->codeMapEndAddr; }
void Symbol::codeMapEndAddr(std::uint64_t value) { state_->record->codeMapEndAddr = value; }
std::uint64_t Symbol::codeMapAddr() const { return state_->record->codeMapAddr; }
void Symbol::codeMapAddr(std::uint64_t value) { state_->record->codeMapAddr = value; }
std::uint32_t Symbol::firstLine() const { return state_->record->firstLine; }
void Symbol::firstLine(std::uint64_t value) { state_->record->firstLine = static_cast<unsigned int>(value); }
std::optional<std::string> Symbol::mntPoint() const { return state_->Read(State::kMntPoint); }
void Symbol::mntPoint(std::string_view value) { state_->Write(State::kMntPoint, value); }

// ---- Stack ----------------------------------------------------------------------------

// A given or remembered wrapper doubles as the owner that keeps its record alive.
struct Stack::State {
  native::Stack own{};
  native::Stack* node = &own;
  std::optional<Symbol> symbol;
  std::optional<Stack> next;
  std::optional<Stack> prev;
};

Stack::Stack(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Links are written in one direction: passing a node as next sets this node's next and leaves the
// other node's prev as it was.
Stack::Stack(std::optional<Symbol> symbol, std::optional<Stack> next, std::optional<Stack> prev)
    : state_(std::make_shared<State>()) {
  this->symbol(std::move(symbol));
  this->next(std::move(next));
  this->prev(std::move(prev));
}

// The node is borrowed: the State keeps its address and never frees it, so it must outlive the
// wrapper and its copies.
Stack Stack::from_c_stack(native::Stack* node) {
  auto state = std::make_shared<State>();
  state->node = node;
  return Stack(std::move(state));
}

native::Stack* Stack::c_stack() const { return state_->node; }

// Wraps the node's pointer on first use and stores the wrapper, so later calls share one Symbol
// state and its decoded texts. A null pointer is not remembered and is checked again next time.
// next and prev work alike.
std::optional<Symbol> Stack::symbol() const {
  if (!state_->symbol && state_->node->symbol != nullptr) {
    state_->symbol = Symbol::from_c_sym(state_->node->symbol);
  }
  return state_->symbol;
}

void Stack::symbol(std::optional<Symbol> value) {
  // The raw pointer has to be taken before value is moved from, since c_sym on a moved-from Symbol
  // would go through an empty shared_ptr. Passing nullopt clears both the node's pointer and the
  // stored wrapper.
  state_->node->symbol = value ? value->c_sym() : nullptr;
  state_->symbol = std::move(value);
}

std::optional<Stack> Stack::next() const {
  if (!state_->next && state_->node->next != nullptr) {
    state_->next = Stack::from_c_stack(state_->node->next);
  }
  return state_->next;
}

void Stack::next(std::optional<Stack> value) {
  state_->node->next = value ? value->c_stack() : nullptr;
  state_->next = std::move(value);
}

std::optional<Stack> Stack::prev() const {
  if (!state_->prev && state_->node->prev != nullptr) {
    state_->prev = Stack::from_c_stack(state_->node->prev);
  }
  return state_->prev;
}

void Stack::prev(std::optional<Stack> value) {
  state_->node->prev = value ? value->c_stack() : nullptr;
  state_->prev = std::move(value);
}

// ---- AsmCode --------------------------------------------------------------------------

struct AsmCode::State {
  native::AsmCode own{};
  native::AsmCode* record = &own;
  TextStore texts;
};

AsmCode::AsmCode(std::shared_ptr<State> state) : state_(std::move(state)) {}

AsmCode::AsmCode(const AsmCodeValues& values) : state_(std::make_shared<State>()) {
  addr(values.addr);
  code(values.code);
  fileName(values.fileName);
  lineNum(values.lineNum);
}

AsmCode AsmCode::from_c_asm_code(native::AsmCode* record) {
  return AsmCode(detail::StateOver<State>(record));
}

native::AsmCode* AsmCode::c_asm_code() const { return state_->record; }

std::uint64_t AsmCode::addr() const { return state_->record->addr; }
void AsmCode::addr(std::uint64_t value) { state_->record->addr = value; }
// Decodes the record's current text on each call; unlike Symbol, this State stores no decoded
// strings.
std::optional<std::string> AsmCode::code() const { return detail::DecodeText(state_->record->code); }
void AsmCode::code(std::string_view value) { state_->record->code = state_->texts.Keep(value); }
std::optional<std::string> AsmCode::fileName() const {
  return detail::DecodeText(state_->record->fileName);
}
void AsmCode::fileName(std::string_view value) {
  state_->record->fileName = state_->texts.Keep(value);
}
std::uint32_t AsmCode::lineNum() const { return state_->record->lineNum; }
void AsmCode::lineNum(std::uint64_t value) {
  state_->record->lineNum = static_cast<unsigned int>(value);
}

// ---- StackAsm -------------------------------------------------------------------------

struct StackAsm::State {
  native::StackAsm own{};
  native::StackAsm* record = &own;
  TextStore texts;
  std::optional<StackAsm> next;  // kept alive while the record points at it
  std::optional<AsmCode> asmCode;
};

StackAsm::StackAsm(std::shared_ptr<State> state) : state_(std::move(state)) {}

StackAsm::StackAsm() : StackAsm(StackAsmValues{}) {}

StackAsm::StackAsm(const StackAsmValues& values) : state_(std::make_shared<State>()) {
  fileName(values.fileName);
  funcStartAddr(values.funcStartAddr);
  functFileOffset(values.functFileOffset);
  next(values.next);
  asmCode(values.asmCode);
}

StackAsm StackAsm::from_c_stack_asm(native::StackAsm* record) {
  return StackAsm(detail::StateOver<State>(record));
}

native::StackAsm* StackAsm::c_stack_asm() const { return state_->record; }

std::optional<std::string> StackAsm::fileName() const {
  return detail::DecodeText(state_->record->fileName);
}
void StackAsm::fileName(std::string_view value) {
  state_->record->fileName = state_->texts.Keep(value);
}
std::uint64_t StackAsm::funcStartAddr() const { return state_->record->funcStartAddr; }
void StackAsm::funcStartAddr(std::uint64_t value) { state_->record->funcStartAddr = value; }
std::uint64_t StackAsm::functFileOffset() const { return state_->record->functFileOffset; }
void StackAsm::functFileOffset(std::uint64_t value) { state_->record->functFileOffset = value; }

// Builds a new wrapper from the raw pointer on each call. That wrapper has no share in the stored
// next, so the record it shows lives only as long as this StackAsm's State or another owner keeps
// it. asmCode follows the same rule.
std::optional<StackAsm> StackAsm::next() const {
  if (state_->record->next == nullptr) return std::nullopt;
  return StackAsm::from_c_stack_asm(state_->record->next);
}

void StackAsm::next(std::optional<StackAsm> value) {
  state_->record->next = value ? value->c_stack_asm() : nullptr;
  state_->next = std::move(value);
}

std::optional<AsmCode> StackAsm::asmCode() const {
  if (state_->record->asmCode == nullptr) return std::nullopt;
  return AsmCode::from_c_asm_code(state_->record->asmCode);
}

void StackAsm::asmCode(std::optional<AsmCode> value) {
  state_->record->asmCode = value ? value->c_asm_code() : nullptr;
  state_->asmCode = std::move(value);
}

// ---- Resolver functions ---------------------------------------------------------------

void SymResolverRecordKernel() { static_cast<void>(TRAVEK_NATIVE(SymResolverRecordKernel)()); }

// The native return value is dropped, so callers cannot learn from this function whether the
// library reported a failure.
void SymResolverRecordModule(int pid) {
  static_cast<void>(TRAVEK_NATIVE(SymResolverRecordModule)(pid));
}

void SymResolverRecordModuleNoDwarf(int pid) {
  static_cast<void>(TRAVEK_NATIVE(SymResolverRecordModuleNoDwarf)(pid));
}

std::optional<Stack> StackToHash(int pid, const std::vector<std::uint64_t>& stack) {
  // The native function takes the length as an int; a longer list is refused before the cast below
  // could change its count.
  if (stack.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::length_error("StackToHash: too many addresses for one stack");
  }
  // The native parameter is a non-const unsigned long array, so it gets a copy, which lasts until
  // this function returns.
  std::vector<unsigned long> addresses(stack.begin(), stack.end());
  native::Stack* node =
      TRAVEK_NATIVE(StackToHash)(pid, addresses.data(), static_cast<int>(addresses.size()));
  if (node == nullptr) return std::nullopt;
  return Stack::from_c_stack(node);
}

// Texts are decoded in the Symbol's getters and not here, so a record with ill-formed UTF-8 is
// still returned, and DecodeError comes when the bad text is read.
std::optional<Symbol> SymResolverMapAddr(int pid, std::uint64_t addr) {
  native::Symbol* record = TRAVEK_NATIVE(SymResolverMapAddr)(pid, addr);
  if (record == nullptr) return std::nullopt;
  return Symbol::from_c_sym(record);
}

void FreeModuleData(int pid) { TRAVEK_NATIVE(FreeModuleData)(pid); }

void SymResolverDestroy() { TRAVEK_NATIVE(SymResolverDestroy)(); }

}  // namespace travek::evtrix_wrapper
