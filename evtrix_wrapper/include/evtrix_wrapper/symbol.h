// The records of the symbol library libnomica, their wrapper classes and the library's
// resolver functions.
//
// native:: holds the records exactly as the library lays them out (LP64). Each wrapper
// class holds one record: its own when built from values (it then owns the record, the
// UTF-8 copies of its texts and keeps alive every wrapper its pointer fields point at),
// or one of the library's when made by its from_c_* factory (it then refers to the
// library's record and owns nothing). Wrappers are handles: copies share one record and
// one set of remembered values. Records the library returns are never released here.
//
// Text accessors give std::nullopt for a null text and throw DecodeError for a text that
// is not UTF-8. Numbers are stored at the field's width (wrapping). A text written through
// a wrapper lives as long as that wrapper (and its copies), also when the record is the
// library's. Value-built Stack wrappers that point at each other in a ring keep one
// another alive until a link of the ring is set to nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace travek::evtrix_wrapper {

namespace native {

struct Symbol {
  unsigned long addr;
  char* module;
  char* symbolName;
  char* mangleName;
  char* fileName;
  unsigned int lineNum;
  unsigned long offset;
  unsigned long codeMapEndAddr;
  unsigned long codeMapAddr;
  unsigned int firstLine;
  char* mntPoint;
};

struct alignas(64) Stack {
  Symbol* symbol;
  Stack* next;
  Stack* prev;
};

struct AsmCode {
  unsigned long addr;
  char* code;
  char* fileName;
  unsigned int lineNum;
};

struct StackAsm {
  char* fileName;  // the function's name, despite the field name
  unsigned long funcStartAddr;
  unsigned long functFileOffset;
  StackAsm* next;
  AsmCode* asmCode;
};

static_assert(sizeof(unsigned long) == 8 && sizeof(void*) == 8, "the library's records are LP64");
static_assert(offsetof(Symbol, addr) == 0 && offsetof(Symbol, module) == 8 &&
              offsetof(Symbol, symbolName) == 16 && offsetof(Symbol, mangleName) == 24 &&
              offsetof(Symbol, fileName) == 32 && offsetof(Symbol, lineNum) == 40 &&
              offsetof(Symbol, offset) == 48 && offsetof(Symbol, codeMapEndAddr) == 56 &&
              offsetof(Symbol, codeMapAddr) == 64 && offsetof(Symbol, firstLine) == 72 &&
              offsetof(Symbol, mntPoint) == 80 && sizeof(Symbol) == 88);
static_assert(offsetof(Stack, symbol) == 0 && offsetof(Stack, next) == 8 &&
              offsetof(Stack, prev) == 16 && alignof(Stack) == 64 && sizeof(Stack) == 64);
static_assert(offsetof(AsmCode, addr) == 0 && offsetof(AsmCode, code) == 8 &&
              offsetof(AsmCode, fileName) == 16 && offsetof(AsmCode, lineNum) == 24 &&
              sizeof(AsmCode) == 32);
static_assert(offsetof(StackAsm, fileName) == 0 && offsetof(StackAsm, funcStartAddr) == 8 &&
              offsetof(StackAsm, functFileOffset) == 16 && offsetof(StackAsm, next) == 24 &&
              offsetof(StackAsm, asmCode) == 32 && sizeof(StackAsm) == 40);

}  // namespace native

// Field values of a Symbol built from values (use designated initializers; omitted
// numbers are 0, omitted texts empty).
struct SymbolValues {
  std::uint64_t addr = 0;
  std::string module;
  std::string symbolName;
  std::string mangleName;
  std::string fileName;
  std::uint64_t lineNum = 0;
  std::uint64_t offset = 0;
  std::uint64_t codeMapEndAddr = 0;
  std::uint64_t codeMapAddr = 0;
  std::uint64_t firstLine = 0;
  std::string mntPoint;
};

class Symbol {
 public:
  explicit Symbol(const SymbolValues& values = {});
  // Refers to a record of the library; nothing is remembered yet.
  static Symbol from_c_sym(native::Symbol* record);
  native::Symbol* c_sym() const;

  // Texts are decoded on the first read and remembered; writes change only the record.
  std::uint64_t addr() const;
  void addr(std::uint64_t value);
  std::optional<std::string> module() const;
  void module(std::string_view value);
  std::optional<std::string> symbolName() const;
  void symbolName(std::string_view value);
  std::optional<std::string> mangleName() const;
  void mangleName(std::string_view value);
  std::optional<std::string> fileName() const;
  void fileName(std::string_view value);
  std::uint32_t lineNum() const;
  void lineNum(std::uint64_t value);
  std::uint64_t offset() const;
  void offset(std::uint64_t value);
  std::uint64_t codeMapEndAddr() const;
  void codeMapEndAddr(std::uint64_t value);
  std::uint64_t codeMapAddr() const;
  void codeMapAddr(std::uint64_t value);
  std::uint32_t firstLine() const;
  void firstLine(std::uint64_t value);
  std::optional<std::string> mntPoint() const;
  void mntPoint(std::string_view value);

  struct State;

 private:
  explicit Symbol(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class Stack {
 public:
  // The node's pointers are set to the given wrappers' records (null for nothing).
  explicit Stack(std::optional<Symbol> symbol = std::nullopt,
                 std::optional<Stack> next = std::nullopt,
                 std::optional<Stack> prev = std::nullopt);
  static Stack from_c_stack(native::Stack* node);
  native::Stack* c_stack() const;

  // Neighbours and the symbol are wrapped on the first read and remembered, so walking
  // a list twice over the same wrappers creates nothing new.
  std::optional<Symbol> symbol() const;
  void symbol(std::optional<Symbol> value);
  std::optional<Stack> next() const;
  void next(std::optional<Stack> value);
  std::optional<Stack> prev() const;
  void prev(std::optional<Stack> value);

  struct State;

 private:
  explicit Stack(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct AsmCodeValues {
  std::uint64_t addr = 0;
  std::string code;
  std::string fileName;
  std::uint64_t lineNum = 0;
};

class AsmCode {
 public:
  explicit AsmCode(const AsmCodeValues& values = {});
  static AsmCode from_c_asm_code(native::AsmCode* record);
  native::AsmCode* c_asm_code() const;

  // Texts are decoded on every read.
  std::uint64_t addr() const;
  void addr(std::uint64_t value);
  std::optional<std::string> code() const;
  void code(std::string_view value);
  std::optional<std::string> fileName() const;
  void fileName(std::string_view value);
  std::uint32_t lineNum() const;
  void lineNum(std::uint64_t value);

  struct State;

 private:
  explicit AsmCode(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct StackAsmValues;

class StackAsm {
 public:
  StackAsm();
  explicit StackAsm(const StackAsmValues& values);
  static StackAsm from_c_stack_asm(native::StackAsm* record);
  native::StackAsm* c_stack_asm() const;

  std::optional<std::string> fileName() const;
  void fileName(std::string_view value);
  std::uint64_t funcStartAddr() const;
  void funcStartAddr(std::uint64_t value);
  std::uint64_t functFileOffset() const;
  void functFileOffset(std::uint64_t value);
  // A new wrapper of the pointed-at record on every read.
  std::optional<StackAsm> next() const;
  void next(std::optional<StackAsm> value);
  std::optional<AsmCode> asmCode() const;
  void asmCode(std::optional<AsmCode> value);

  struct State;

 private:
  explicit StackAsm(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct StackAsmValues {
  std::string fileName;
  std::uint64_t funcStartAddr = 0;
  std::uint64_t functFileOffset = 0;
  std::optional<StackAsm> next;
  std::optional<AsmCode> asmCode;
};

// The library's resolver functions, each bound by name on its first call (a function the
// library lacks throws MissingFunctionError naming it). The recording functions' results
// are discarded: a failure shows only in later lookups.
void SymResolverRecordKernel();
void SymResolverRecordModule(int pid);
void SymResolverRecordModuleNoDwarf(int pid);
// Frames of the given addresses; nothing when the library returns null.
std::optional<Stack> StackToHash(int pid, const std::vector<std::uint64_t>& stack);
// The symbol of one address; nothing when the library returns null.
std::optional<Symbol> SymResolverMapAddr(int pid, std::uint64_t addr);
void FreeModuleData(int pid);
void SymResolverDestroy();

}  // namespace travek::evtrix_wrapper
