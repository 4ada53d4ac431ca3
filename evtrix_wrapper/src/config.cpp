/*
 * Finds the two native libraries beside the running executable, opens them once per process and
 * hands out function addresses by name. Bind first checks the slot for the id it was given; on a
 * miss it goes through Loaded, which opens both libraries on first use, then looks the name up and
 * fills the slot. Load runs only the opening step, so a load failure can surface before any native
 * function is called.
 */
#include "evtrix_wrapper/config.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "natives.h"

namespace travek::evtrix_wrapper {
namespace {

struct Libraries {
  void* sym_so = nullptr;
  void* evtrix_so = nullptr;
  std::string error;  // set when loading failed; the handles are then unusable
};

std::string ProgramDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      throw LoadError(std::string("cannot find the program's directory: /proc/self/exe: ") +
                      std::strerror(errno));
    }
    // readlink cuts a long path short without an error and adds no terminator, so a full buffer
    // counts as truncated: a 255-byte path fits in 256, a 256-byte one is read again with 512.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::path(buffer).parent_path().string();
}

void* Open(const std::string& path, std::string& error) {
  // Global visibility: the counter library and later loads resolve against these symbols.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    error = reason != nullptr ? reason : path + ": cannot open shared object file";
  }
  return handle;
}

// Opened once per process and never closed; a failure is remembered.
const Libraries& Loaded() {
  // One thread runs this initializer while others wait. A LoadError is stored instead of thrown
  // here, because an exception leaving the initializer would make the next call run it again.
  static const Libraries libraries = [] {
    Libraries result;
    std::string nomica;
    std::string evtrix;
    try {
      nomica = libnomica_path();
      evtrix = libevtrix_path();
    } catch (const LoadError& e) {
      result.error = e.what();
      return result;
    }
    result.sym_so = Open(nomica, result.error);
    if (result.sym_so == nullptr) return result;
    result.evtrix_so = Open(evtrix, result.error);
    return result;
  }();
  if (!libraries.error.empty()) throw LoadError(libraries.error);
  return libraries;
}

struct Entry {
  detail::Library library;
  const char* name;
};

// Built from the same table as the Native enum, so an id is the index of its own row.
constexpr std::array<Entry, static_cast<std::size_t>(detail::Native::Count)> kEntries = {{
#define TRAVEK_NATIVE_ENTRY(library, name, result, params) {detail::Library::library, #name},
    TRAVEK_EVTRIX_NATIVES(TRAVEK_NATIVE_ENTRY)
#undef TRAVEK_NATIVE_ENTRY
}};

std::array<std::atomic<void*>, kEntries.size()> bound{};

}  // namespace

std::string lib_path() { return ProgramDirectory(); }
std::string libnomica_path() { return (std::filesystem::path(lib_path()) / "libnomica.so").string(); }
std::string libevtrix_path() { return (std::filesystem::path(lib_path()) / "libevtrix.so").string(); }

void Load() { Loaded(); }

namespace detail {

void* Bind(Native id) {
  const auto index = static_cast<std::size_t>(id);
  if (void* address = bound[index].load(std::memory_order_acquire)) return address;
  const Libraries& libraries = Loaded();
  const Entry& entry = kEntries[index];
  const bool nomica = entry.library == Library::Nomica;
  ::dlerror();
  void* address = ::dlsym(nomica ? libraries.sym_so : libraries.evtrix_so, entry.name);
  // Nothing is stored on failure, so a later call for this id searches again.
  if (address == nullptr) {
    const char* reason = ::dlerror();
    throw MissingFunctionError(std::string(nomica ? "libnomica.so" : "libevtrix.so") +
                               " has no function " + entry.name +
                               (reason != nullptr ? std::string(" (") + reason + ")" : ""));
  }
  bound[index].store(address, std::memory_order_release);
  return address;
}

}  // namespace detail
}  // namespace travek::evtrix_wrapper
