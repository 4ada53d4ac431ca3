// The ini reader: a whole file loaded into sections of key/value entries. The arrays of
// sections and entries hold preallocated empty objects in every slot and grow by four.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bounds/bounds_checked.h"
#include "doctor/doctor.h"

namespace {

// Turns an ini file into owned heap strings that can be looked up by section and key. parse_ini
// takes the lines in order and hands a header to add_section and a key line to add_entry, which
// puts it in the section added last. In both levels count marks the slots in use and capacity the
// slots allocated, so lookups stop at count while the destroy functions run to capacity. A caller
// starts with init_ini and ends with destroy_ini, which also ends the life of the values
// get_ini_value returned.
constexpr uint64_t kInitialSlots = 8;
constexpr uint64_t kGrowthSlots = 4;
constexpr const char* kLineBlanks = " \r\n\t";
constexpr const char* kItemBlanks = "\t \n";

// Grows a slot array after its user incremented *count past *capacity: a new array with
// four more slots, the old pointers copied with memcpy_s, the new slots filled by make().
// On failure the array, count and capacity stay as they were.
template <typename T, typename Make, typename Destroy>
int GrowSlots(T*** slots, uint64_t count, uint64_t* capacity, Make make, Destroy destroy,
              const char* calloc_message, const char* memcpy_message) {
  // A count equal to the capacity still fits, since the newest slot is count - 1. Count 8 with
  // capacity 8 returns here; count 9 grows to 12 and makes index 8 usable. One step is enough
  // because callers add one at a time.
  if (count <= *capacity) return 0;
  const uint64_t old_capacity = *capacity;
  const uint64_t new_capacity = old_capacity + kGrowthSlots;
  T** grown = static_cast<T**>(calloc(new_capacity, sizeof(T*)));
  if (grown == nullptr) {
    // Saved before printing, which may change errno.
    const int err = errno;
    perror_print(calloc_message);
    return err;
  }
  const int copied = memcpy_s(grown, new_capacity * sizeof(T*), *slots, old_capacity * sizeof(T*));
  if (copied != 0) {
    // memcpy_s reports through its return value, so the code is put into errno before the message
    // is printed.
    errno = copied;
    perror_print(memcpy_message);
    free(grown);
    return copied;
  }
  for (uint64_t i = old_capacity; i < new_capacity; ++i) {
    grown[i] = make();
    if (grown[i] == nullptr) {
      // The fallback keeps a failed make() from returning 0, which callers take as success.
      const int err = errno != 0 ? errno : ENOMEM;
      // Only the new objects are destroyed; the old pointers in grown still belong to *slots.
      for (uint64_t j = old_capacity; j < i; ++j) destroy(grown[j]);
      free(grown);
      return err;
    }
  }
  // Frees the old pointer array alone, as its objects live on in grown.
  free(*slots);
  *slots = grown;
  *capacity = new_capacity;
  return 0;
}

// Asks count, not the array: the slots are filled from the start, so sections[0] exists even
// before a header was read.
bool HasSection(const ini* object) { return object->count > 0; }

}  // namespace

extern "C" {

// Answers 0 for an empty string and -1 for anything else, null included, so the result can't be
// used as a plain truth value.
int str_is_empty(const char* text) { return (text != nullptr && text[0] == '\0') ? 0 : -1; }

// Trims in place: the end is cut by writing terminators, the start by returning a later pointer
// into the same buffer. The result may therefore not be passed to free, and text must be writable.
char* str_strip(char* text, const char* set) {
  if (text == nullptr || set == nullptr) return text;
  char* start = text;
  while (*start != '\0' && strchr(set, *start) != nullptr) ++start;
  // Nothing but blanks leaves an empty string; returning here also keeps strlen(start) - 1 from
  // wrapping around.
  if (*start == '\0') return start;
  char* last = start + strlen(start) - 1;
  while (last > start && strchr(set, *last) != nullptr) *last-- = '\0';
  return start;
}

int close_file(FILE* stream) { return stream != nullptr ? fclose(stream) : EOF; }

// Cuts one occurrence at most: "a.tar.tar" becomes "a.tar", and ".tar" becomes empty.
void remove_suffix(char* text, const char* suffix) {
  if (text == nullptr || suffix == nullptr) return;
  const size_t text_len = strlen(text);
  const size_t suffix_len = strlen(suffix);
  if (suffix_len > text_len) return;
  if (strcmp(text + text_len - suffix_len, suffix) == 0) text[text_len - suffix_len] = '\0';
}

entry* init_entry(void) {
  entry* made = static_cast<entry*>(malloc(sizeof(entry)));
  if (made == nullptr) {
    perror_print("error: entry malloc failed");
    return nullptr;
  }
  // Null marks an unused entry and lets destroy_entry free it at any stage.
  made->key = nullptr;
  made->value = nullptr;
  return made;
}

void destroy_entry(entry* e) {
  if (e == nullptr) return;
  free(e->key);
  free(e->value);
  free(e);
}

section* init_section(void) {
  section* made = static_cast<section*>(malloc(sizeof(section)));
  if (made == nullptr) {
    perror_print("error: section malloc failed");
    return nullptr;
  }
  made->name = nullptr;
  made->count = 0;
  made->capacity = kInitialSlots;
  // calloc leaves the slots null, so destroy_section can clean up when init_entry fails halfway.
  made->entries = static_cast<entry**>(calloc(kInitialSlots, sizeof(entry*)));
  if (made->entries == nullptr) {
    perror_print("error: section entries malloc failed");
    free(made);
    return nullptr;
  }
  for (uint64_t i = 0; i < kInitialSlots; ++i) {
    made->entries[i] = init_entry();
    if (made->entries[i] == nullptr) {
      perror_print("error: init entry failed");
      destroy_section(made);
      return nullptr;
    }
  }
  return made;
}

void destroy_section(section* s) {
  if (s == nullptr) return;
  if (s->entries != nullptr) {
    // Runs to capacity, as the unused slots hold entries too.
    for (uint64_t i = 0; i < s->capacity; ++i) destroy_entry(s->entries[i]);
  }
  free(s->entries);
  free(s->name);
  free(s);
}

int expand_entries(section* s) {
  return GrowSlots(&s->entries, s->count, &s->capacity, init_entry, destroy_entry,
                   "error: expand entries calloc failed", "error: expand entries memcpy failed");
}

// Copies both strings, so the caller may reuse its buffers. The count goes up first because
// GrowSlots expects it, and each failure path takes it back. Keys already present are not looked
// for: a duplicate becomes another entry.
int add_entry(section* s, const char* key, const char* value) {
  if (s == nullptr || key == nullptr || value == nullptr) return -1;
  ++s->count;
  const int grown = expand_entries(s);
  if (grown != 0) {
    --s->count;
    return grown;
  }
  char* key_copy = strdup(key);
  char* value_copy = strdup(value);
  // Checked together before the slot is touched, so a failure leaves no half-filled entry; free
  // accepts the null one.
  if (key_copy == nullptr || value_copy == nullptr) {
    free(key_copy);
    free(value_copy);
    --s->count;
    return -1;
  }
  entry* slot = s->entries[s->count - 1];
  slot->key = key_copy;
  slot->value = value_copy;
  return 0;
}

ini* init_ini(void) {
  ini* made = static_cast<ini*>(malloc(sizeof(ini)));
  if (made == nullptr) {
    perror_print("error: ini malloc failed");
    return nullptr;
  }
  made->count = 0;
  made->capacity = kInitialSlots;
  made->sections = static_cast<section**>(calloc(kInitialSlots, sizeof(section*)));
  if (made->sections == nullptr) {
    perror_print("error: ini sections malloc failed");
    free(made);
    return nullptr;
  }
  // Each section brings its own entries, so a new ini already holds 8 x 8 = 64 empty entries.
  for (uint64_t i = 0; i < kInitialSlots; ++i) {
    made->sections[i] = init_section();
    if (made->sections[i] == nullptr) {
      destroy_ini(made);
      return nullptr;
    }
  }
  return made;
}

void destroy_ini(ini* i) {
  if (i == nullptr) return;
  if (i->sections != nullptr) {
    for (uint64_t n = 0; n < i->capacity; ++n) destroy_section(i->sections[n]);
  }
  free(i->sections);
  free(i);
}

int expand_sections(ini* i) {
  return GrowSlots(&i->sections, i->count, &i->capacity, init_section, destroy_section,
                   "error: expand sections calloc failed", "error: expand sections memcpy failed");
}

// A repeated name adds another section and does not merge with the earlier one.
int add_section(ini* i, const char* name) {
  if (i == nullptr || name == nullptr) return -1;
  ++i->count;
  const int grown = expand_sections(i);
  if (grown != 0) {
    --i->count;
    return grown;
  }
  char* copy = strdup(name);
  if (copy == nullptr) {
    --i->count;
    return -1;
  }
  // The name is kept at the start of its copy, so freeing the name frees the whole copy.
  char* kept = str_strip(copy, kItemBlanks);
  // Source and target overlap, which memmove allows. For "  a" two bytes, "a" and its terminator,
  // move to the front.
  memmove(copy, kept, strlen(kept) + 1);
  section* slot = i->sections[i->count - 1];
  free(slot->name);
  slot->name = copy;
  return 0;
}

// Besides judging the line it cuts the trailing blanks in the caller's buffer, and parse_ini
// relies on that. Leading blanks stay, so an indented "[a]" is not taken as a header later.
int get_valid_line(char* line) {
  if (line == nullptr) return -1;
  const char* kept = str_strip(line, kLineBlanks);
  return (kept[0] == '\0' || kept[0] == '#') ? -1 : 0;
}

// Returns 0, an errno value, or the -1 of a failed add. Sections read before a failure stay in the
// object.
int parse_ini(const char* path, ini* i) {
  if (path == nullptr || i == nullptr) return EINVAL;
  char resolved[DOCTOR_PATH_SIZE];
  if (realpath(path, resolved) == nullptr) {
    const int err = errno;
    error_print("Unable to realpath ini file: %s\n", path);
    return err;
  }
  // The "e" flag closes the descriptor on exec, so a program started meanwhile does not inherit
  // it.
  FILE* file = fopen(resolved, "re");
  if (file == nullptr) {
    const int err = errno;
    error_print("Unable to open ini file: %s\n", resolved);
    return err;
  }
  char line[DOCTOR_PATH_SIZE];
  // A line longer than the buffer arrives in pieces, and each piece is treated as a line of its
  // own.
  while (fgets(line, sizeof line, file) != nullptr) {
    if (get_valid_line(line) != 0) continue;
    const size_t length = strlen(line);
    // The shortest useful lines are "[x]" and "a=b"; "[]" and "a=" are dropped.
    if (length < 3) continue;
    int added = 0;
    // Tested before the "=", so "[a=b]" is a section named "a=b".
    if (line[0] == '[' && line[length - 1] == ']') {
      char* name = str_strip(line, "[");
      name = str_strip(name, "]");
      name = str_strip(name, " ");
      added = add_section(i, name);
    } else if (char* equals = strchr(line, '='); equals != nullptr) {
      // A key line before any header has no section to go into: it is skipped.
      if (!HasSection(i)) continue;
      *equals = '\0';
      // The first "=" has become a terminator, so the key ends there and the value keeps later
      // ones: "a=b=c" gives "a" and "b=c".
      const char* key = str_strip(line, kItemBlanks);
      const char* value = str_strip(equals + 1, kItemBlanks);
      added = add_entry(i->sections[i->count - 1], key, value);
    }
    if (added != 0) {
      close_file(file);
      return added;
    }
  }
  // fgets ends on a read error as on the end of the file: a file that cannot be read (a
  // directory, an I/O error) must not pass for a complete, possibly empty, one.
  if (ferror(file) != 0) {
    const int err = errno != 0 ? errno : EIO;
    error_print("Unable to read ini file: %s\n", resolved);
    close_file(file);
    return err;
  }
  close_file(file);
  return 0;
}

// The break leaves only the inner loop. Within one section the first match counts, but a later
// section of the same name that has the key replaces the answer; one without it changes nothing.
// The result belongs to the ini object.
const char* get_ini_value(const ini* i, const char* section_name, const char* key) {
  const char* answer = nullptr;
  if (i != nullptr && section_name != nullptr && key != nullptr) {
    for (uint64_t n = 0; n < i->count; ++n) {
      const section* s = i->sections[n];
      if (s->name == nullptr || strcmp(s->name, section_name) != 0) continue;
      for (uint64_t m = 0; m < s->count; ++m) {
        const entry* e = s->entries[m];
        if (e->key != nullptr && strcmp(e->key, key) == 0) {
          answer = e->value;
          break;
        }
      }
    }
  }
  if (answer == nullptr) {
    warning_print("get value of section: %s key: %s failed.\n",
                  section_name != nullptr ? section_name : "(null)", key != nullptr ? key : "(null)");
  }
  return answer;
}

}  // extern "C"
