/* Stand-in for the maker's counter library libevtrix.so: the few functions that the
 * wrapper's tests drive work (see evtrix/pmu.h), every other one answers "not available".
 * Used from one thread, like the library it stands in for. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#pragma GCC visibility push(default)
#include "evtrix/pmu.h"
#pragma GCC visibility pop

/* ---- Call counts ------------------------------------------------------------------- */

#define EVTRIX_FUNCTIONS(X)                                                                  \
  X(PmuOpen) X(PmuEventList) X(PmuEventListFree) X(PmuEnable) X(PmuDisable) X(PmuCollect)    \
  X(PmuStop) X(PmuExit) X(PmuRead) X(PmuDataFree) X(ResolvePmuDataSymbol) X(PmuAppendData)   \
  X(PmuClose) X(PmuDumpData) X(PmuGetField) X(PmuGetFieldExp) X(PmuOpenWithHWMetric)        \
  X(PmuGetCpuFreq) X(PmuGetClusterCore) X(PmuGetNumaCore) X(PmuOpenCpuFreqSampling)          \
  X(PmuReadCpuFreqDetail) X(PmuCloseCpuFreqSampling) X(PmuBeginWrite) X(PmuWriteData)       \
  X(PmuEndWrite) X(PmuTraceOpen) X(PmuTraceEnable) X(PmuTraceDisable) X(PmuTraceRead)        \
  X(PmuTraceClose) X(PmuTraceDataFree) X(PmuSysCallFuncList) X(PmuSysCallFuncListFree)      \
  X(PmuDeviceBdfList) X(PmuDeviceBdfListFree) X(PmuDeviceOpen) X(PmuGetDevMetric)            \
  X(DevDataFree) X(UTraceOpen) X(UTraceEnable) X(UTraceDisable) X(UTraceRead) X(UTraceClose) \
  X(UTraceDataFree)

/* Each name in the list becomes an index, CALL_PmuOpen being 0, and CALL_COUNT, which follows the
   last one, is the length of the list. callNames and calls use the same indices, so a new function
   needs only its entry in EVTRIX_FUNCTIONS. */
enum {
#define EVTRIX_CALL_ID(name) CALL_##name,
  EVTRIX_FUNCTIONS(EVTRIX_CALL_ID)
#undef EVTRIX_CALL_ID
  CALL_COUNT
};

static const char* const callNames[CALL_COUNT] = {
#define EVTRIX_CALL_NAME(name) #name,
    EVTRIX_FUNCTIONS(EVTRIX_CALL_NAME)
#undef EVTRIX_CALL_NAME
};

/* Counts only grow: neither a close nor a release resets them, so the calls made by one step are
   the difference between two readings. */
static long calls[CALL_COUNT];

/* A name that is not in EVTRIX_FUNCTIONS does not compile here. The functions count before they
   check their arguments, so refused calls are counted too. */
#define CALLED(name) (++calls[CALL_##name])

long EvtrixStandinCalls(const char* function) {
  for (int i = 0; i < CALL_COUNT; ++i) {
    /* A null name matches nothing and ends in -1, as does a name outside the list, this function's
       own included. */
    if (function != NULL && strcmp(function, callNames[i]) == 0) return calls[i];
  }
  return -1;
}

/* ---- Arrays handed out ------------------------------------------------------------- */

/* Trace arrays are never handed out here, so every release of one is a fault. */
enum Kind { KIND_SAMPLES = 1, KIND_DEVICE, KIND_TRACE, KIND_UTRACE };

/* Each array handed out is one allocation that starts with the array itself and holds
 * everything its records point at. */
struct Block {
  /* Address of the allocation and of the array the caller holds, which are the same; null marks a
     free slot. */
  void* base;
  /* Ties the array to its release function: samples given to DevDataFree are not found, although
     their address is known. */
  enum Kind kind;
  /* Number of records. Callers pass no length to PmuAppendData, and PmuGetDevMetric checks theirs
     against this. */
  unsigned count;
};

/* Limit on live arrays of all kinds together. With 256 of them out, the next registration fails
   and the function that wanted it reports failure. */
#define MAX_BLOCKS 256
static struct Block blocks[MAX_BLOCKS];

/* Only the exact start of an array matches; a pointer to its second record is unknown here. */
static struct Block* FindBlock(const void* base, enum Kind kind) {
  /* A released slot keeps its kind while its base is null, so without this test a null pointer
     would match that slot and pass for a live array. */
  if (base == NULL) return NULL;
  for (int i = 0; i < MAX_BLOCKS; ++i) {
    if (blocks[i].base == base && blocks[i].kind == kind) return &blocks[i];
  }
  return NULL;
}

/* Takes the first free slot. On -1 the memory still belongs to the caller, who has to free it. */
static int RegisterBlock(void* base, enum Kind kind, unsigned count) {
  for (int i = 0; i < MAX_BLOCKS; ++i) {
    if (blocks[i].base == NULL) {
      blocks[i] = (struct Block){.base = base, .kind = kind, .count = count};
      return 0;
    }
  }
  return -1;
}

/* One free is enough, because strings, stack frames and symbols all lie in the same allocation as
   the array. */
static void ReleaseBlock(struct Block* block) {
  free(block->base);
  /* Frees the slot for RegisterBlock and makes a second release of the same pointer fail in
     FindBlock. */
  block->base = NULL;
}

/* A release of anything but a live array of the right kind is the caller's fault, and
 * a loud one: double frees must not pass unnoticed. */
static void TakeBack(const char* function, void* base, enum Kind kind) {
  struct Block* block = FindBlock(base, kind);
  /* A null pointer ends here as well; unlike free(), the release functions do not accept it. */
  if (block == NULL) {
    fprintf(stderr, "libevtrix stand-in: %s got %p, which is no array it handed out or one given back already\n",
            function, base);
    abort();
  }
  ReleaseBlock(block);
}

/* Bump allocator over one block, filled in two passes: the Room functions add up the size, then
   Take hands out consecutive pieces. Whatever a Copy function takes must have its term in the
   matching Room function, or Take aborts. */
struct Arena {
  char* base;
  size_t used;
  size_t size;
};

/* Room for one record of the given size, including the worst alignment padding. */
static size_t Room(size_t size, size_t align) { return size + align; }

/* Counts the terminating zero, so "worker" needs 7 bytes. A null text needs none, just as CopyText
   takes none for it. */
static size_t TextRoom(const char* text) { return text != NULL ? strlen(text) + 1 : 0; }

static void* Take(struct Arena* arena, size_t size, size_t align) {
  /* Rounds the offset up to a multiple of align: with 13 bytes used and an alignment of 8, (13 +
     7) / 8 * 8 gives 16. The offset alone decides the alignment because the base is aligned to 64. */
  const size_t at = (arena->used + align - 1) / align * align;
  if (at + size > arena->size) abort(); /* the room was counted beforehand */
  arena->used = at + size;
  return arena->base + at;
}

static char* CopyText(struct Arena* arena, const char* text) {
  if (text == NULL) return NULL;
  const size_t size = strlen(text) + 1;
  /* Text needs no alignment, which is why TextRoom adds no padding. */
  char* copy = Take(arena, size, 1);
  memcpy(copy, text, size);
  return copy;
}

/* An arena whose first bytes are the array; NULL when memory is short. */
static int OpenArena(struct Arena* arena, size_t size) {
  void* base = NULL;
  /* Memory from posix_memalign goes back through plain free(), as ReleaseBlock does it. */
  if (posix_memalign(&base, 64, size) != 0) return -1;
  /* Fields that nobody sets later read as zero or null; PmuGetDevMetric relies on this for modes
     without attribution. */
  memset(base, 0, size);
  *arena = (struct Arena){.base = base, .used = 0, .size = size};
  return 0;
}

/* ---- Samples ----------------------------------------------------------------------- */

static size_t SymbolRoom(const struct Symbol* symbol) {
  if (symbol == NULL) return 0;
  /* symbolName and mangleName count separately even when they share one string, because CopySymbol
     copies each of them. */
  return Room(sizeof *symbol, _Alignof(struct Symbol)) + TextRoom(symbol->module) +
         TextRoom(symbol->symbolName) + TextRoom(symbol->mangleName) + TextRoom(symbol->fileName) +
         TextRoom(symbol->mntPoint);
}

/* Room for everything CopySample takes for one sample. The record itself is not included;
   HandOutSamples counts it with the array. */
static size_t SampleRoom(const struct PmuData* sample) {
  size_t room = TextRoom(sample->evt) + TextRoom(sample->comm) + TextRoom(sample->cgroupName);
  for (const struct Stack* node = sample->stack; node != NULL; node = node->next) {
    /* Frames shared by several samples count once per sample, since every copy gets a stack of its
       own. */
    room += Room(sizeof *node, _Alignof(struct Stack)) + SymbolRoom(node->symbol);
  }
  if (sample->cpuTopo != NULL) room += Room(sizeof *sample->cpuTopo, _Alignof(struct CpuTopology));
  if (sample->rawData != NULL) {
    room += Room(sizeof *sample->rawData, _Alignof(struct SampleRawData)) + TextRoom(sample->rawData->data);
  }
  return room;
}

static struct Symbol* CopySymbol(struct Arena* arena, const struct Symbol* symbol) {
  if (symbol == NULL) return NULL;
  struct Symbol* copy = Take(arena, sizeof *copy, _Alignof(struct Symbol));
  *copy = *symbol;
  /* The struct assignment carried over the plain fields but also the source's pointers. Each text
     is replaced by a copy in the arena, as the source may be local arrays of PmuRead or a block
     about to be released. */
  copy->module = CopyText(arena, symbol->module);
  copy->symbolName = CopyText(arena, symbol->symbolName);
  copy->mangleName = CopyText(arena, symbol->mangleName);
  copy->fileName = CopyText(arena, symbol->fileName);
  copy->mntPoint = CopyText(arena, symbol->mntPoint);
  return copy;
}

/* A deep copy; the stand-in hands out no extensions, so ext stays null. */
static void CopySample(struct Arena* arena, struct PmuData* copy, const struct PmuData* sample) {
  *copy = *sample;
  copy->evt = CopyText(arena, sample->evt);
  copy->comm = CopyText(arena, sample->comm);
  copy->cgroupName = CopyText(arena, sample->cgroupName);
  copy->ext = NULL;
  copy->stack = NULL;
  /* Rebuilds the doubly linked list in order. For work -> main, the first round sets copy->stack
     to work; the second sets main's prev to work and work's next to main. */
  struct Stack* last = NULL;
  for (const struct Stack* node = sample->stack; node != NULL; node = node->next) {
    struct Stack* frame = Take(arena, sizeof *frame, _Alignof(struct Stack));
    frame->symbol = CopySymbol(arena, node->symbol);
    frame->prev = last;
    frame->next = NULL;
    if (last != NULL) {
      last->next = frame;
    } else {
      copy->stack = frame;
    }
    last = frame;
  }
  /* No else is needed: if the source pointer is null, the struct assignment has already made the
     copy's null. The same holds for rawData. */
  if (sample->cpuTopo != NULL) {
    copy->cpuTopo = Take(arena, sizeof *copy->cpuTopo, _Alignof(struct CpuTopology));
    *copy->cpuTopo = *sample->cpuTopo;
  }
  if (sample->rawData != NULL) {
    copy->rawData = Take(arena, sizeof *copy->rawData, _Alignof(struct SampleRawData));
    copy->rawData->data = CopyText(arena, sample->rawData->data);
  }
}

/* One allocation holding copies of the given samples; NULL when memory is short. */
static struct PmuData* HandOutSamples(const struct PmuData* samples, unsigned count) {
  /* Starts with the array alone; it sits at offset 0 and needs no padding. */
  size_t room = (size_t)count * sizeof *samples;
  for (unsigned i = 0; i < count; ++i) room += SampleRoom(&samples[i]);
  struct Arena arena;
  if (OpenArena(&arena, room) != 0) return NULL;
  /* Has to be the first piece taken: at offset 0 its address equals arena.base, the address that
     is registered, looked up on release and freed. */
  struct PmuData* array = Take(&arena, (size_t)count * sizeof *array, _Alignof(struct PmuData));
  for (unsigned i = 0; i < count; ++i) CopySample(&arena, &array[i], &samples[i]);
  /* A full table means the array could never be given back, so it is dropped and the caller sees
     the same null as for short memory. */
  if (RegisterBlock(arena.base, KIND_SAMPLES, count) != 0) {
    free(arena.base);
    return NULL;
  }
  return array;
}

/* ---- Descriptors ------------------------------------------------------------------- */

#define MAX_DESCRIPTORS 16
#define SAMPLES_PER_READ 3

/* One slot of the descriptor table; its index is the number that PmuOpen returns. */
struct Descriptor {
  int open;
  /* Number of names copied so far, which is what CloseDescriptor frees. */
  unsigned numEvt;
  /* Owned copies of the caller's event names. */
  char** evtList;
};

static struct Descriptor descriptors[MAX_DESCRIPTORS];

/* Turns a number into its slot, or null if it is out of range or closed. Slots are reused, so a
   closed number becomes valid again once PmuOpen hands it out anew. */
static struct Descriptor* OpenDescriptor(int pd) {
  if (pd < 0 || pd >= MAX_DESCRIPTORS || !descriptors[pd].open) return NULL;
  return &descriptors[pd];
}

/* Samples read earlier stay valid, because they hold their own copies of the event names. Zeroing
   the slot also clears open, which makes it available to PmuOpen. */
static void CloseDescriptor(struct Descriptor* descriptor) {
  for (unsigned i = 0; i < descriptor->numEvt; ++i) free(descriptor->evtList[i]);
  free(descriptor->evtList);
  *descriptor = (struct Descriptor){0};
}

int PmuOpen(int collectType, struct PmuAttr* attr) {
  CALLED(PmuOpen);
  (void)collectType;
  /* An empty event list is refused because PmuRead divides by numEvt to pick each sample's event. */
  if (attr == NULL || attr->evtList == NULL || attr->numEvt == 0) return -1;
  /* The lowest closed slot wins; with all 16 open the loop ends and the call fails. */
  for (int pd = 0; pd < MAX_DESCRIPTORS; ++pd) {
    struct Descriptor* descriptor = &descriptors[pd];
    if (descriptor->open) continue;
    descriptor->evtList = calloc(attr->numEvt, sizeof *descriptor->evtList);
    if (descriptor->evtList == NULL) return -1;
    descriptor->open = 1;
    for (unsigned i = 0; i < attr->numEvt; ++i) {
      /* Copied so that the caller may free its list after the call. A null name becomes an empty
         string. */
      descriptor->evtList[i] = strdup(attr->evtList[i] != NULL ? attr->evtList[i] : "");
      if (descriptor->evtList[i] == NULL) {
        CloseDescriptor(descriptor);
        return -1;
      }
      /* Raised after each successful copy, so that a failure at the third name makes
         CloseDescriptor free exactly the two before it. */
      descriptor->numEvt = i + 1;
    }
    return pd;
  }
  return -1;
}

/* Checks the descriptor and records nothing; PmuRead also works on one that was never enabled, or
   was disabled. */
int PmuEnable(int pd) {
  CALLED(PmuEnable);
  return OpenDescriptor(pd) != NULL ? 0 : -1;
}

int PmuDisable(int pd) {
  CALLED(PmuDisable);
  return OpenDescriptor(pd) != NULL ? 0 : -1;
}

void PmuClose(int pd) {
  CALLED(PmuClose);
  struct Descriptor* descriptor = OpenDescriptor(pd);
  /* An unknown or closed number is ignored, in contrast to the release functions, which abort. */
  if (descriptor != NULL) CloseDescriptor(descriptor);
}

/* Builds the samples from local arrays and lets HandOutSamples copy them deeply, so nothing
   returned points into this stack frame. On failure *pmuData stays as it was. */
int PmuRead(int pd, struct PmuData** pmuData) {
  CALLED(PmuRead);
  const struct Descriptor* descriptor = OpenDescriptor(pd);
  if (descriptor == NULL || pmuData == NULL) return -1;

  /* The first two samples went through main -> work and carry a cgroup. */
  char module[] = "/usr/bin/worker";
  char fileName[] = "worker.c";
  char mntPoint[] = "/";
  char mainName[] = "main";
  char workName[] = "work";
  struct Symbol symbols[2] = {
      {.addr = 0x401000, .module = module, .symbolName = workName, .mangleName = workName,
       .fileName = fileName, .lineNum = 21, .mntPoint = mntPoint},
      {.addr = 0x400800, .module = module, .symbolName = mainName, .mangleName = mainName,
       .fileName = fileName, .lineNum = 8, .mntPoint = mntPoint},
  };
  /* Innermost frame first: frames[0] is work, and next leads to its caller main. */
  struct Stack frames[2] = {{.symbol = &symbols[0]}, {.symbol = &symbols[1]}};
  frames[0].next = &frames[1];
  frames[1].prev = &frames[0];

  char comm[] = "worker";
  char cgroup[] = "/system.slice/worker.service";
  char raw[SAMPLES_PER_READ][32];
  struct SampleRawData rawData[SAMPLES_PER_READ];
  struct CpuTopology topology[SAMPLES_PER_READ];
  struct PmuData samples[SAMPLES_PER_READ];
  for (int i = 0; i < SAMPLES_PER_READ; ++i) {
    snprintf(raw[i], sizeof raw[i], "raw sample %d", i);
    rawData[i].data = raw[i];
    topology[i] = (struct CpuTopology){.coreId = i, .numaId = 0, .socketId = 0};
    /* Events are dealt out in turn: with two events the samples carry the first, the second and
       the first again; with five, only the first three appear. */
    samples[i] = (struct PmuData){
        .stack = i < 2 ? &frames[0] : NULL,
        .evt = descriptor->evtList[(unsigned)i % descriptor->numEvt],
        .ts = 1000000 + i,
        .pid = getpid(),
        .tid = getpid(),
        .cpu = i,
        .groupId = 0,
        .cpuTopo = &topology[i],
        .comm = comm,
        .period = 1000,
        .count = 0,
        .countPercent = -1,
        .ext = NULL,
        .rawData = &rawData[i],
        .cgroupName = i < 2 ? cgroup : NULL,
    };
  }
  struct PmuData* array = HandOutSamples(samples, SAMPLES_PER_READ);
  if (array == NULL) return -1;
  *pmuData = array;
  return SAMPLES_PER_READ;
}

void PmuDataFree(struct PmuData* pmuData) {
  CALLED(PmuDataFree);
  TakeBack("PmuDataFree", pmuData, KIND_SAMPLES);
}

/* Changes nothing; it only tells a live sample array (0) from any other pointer (-1). */
int ResolvePmuDataSymbol(struct PmuData* pmuData) {
  CALLED(ResolvePmuDataSymbol);
  /* The samples handed out carry their symbols already. */
  return FindBlock(pmuData, KIND_SAMPLES) != NULL ? 0 : -1;
}

/* The destination always moves: a new allocation with both arrays' samples replaces it. */
int PmuAppendData(struct PmuData* fromData, struct PmuData** toData) {
  CALLED(PmuAppendData);
  /* The source is only read and stays the caller's to free. */
  const struct Block* from = FindBlock(fromData, KIND_SAMPLES);
  if (from == NULL || toData == NULL) return -1;
  struct Block* to = FindBlock(*toData, KIND_SAMPLES);
  /* A null *toData is a valid start and counts as an empty destination; a pointer that is not a
     live sample array is refused. */
  if (*toData != NULL && to == NULL) return -1;
  const unsigned toCount = to != NULL ? to->count : 0;
  const unsigned count = toCount + from->count;
  /* Scratch array of shallow records, destination first. Their pointers still lead into the two
     old blocks, so both must live until HandOutSamples has copied them. */
  struct PmuData* samples = malloc((size_t)count * sizeof *samples);
  if (samples == NULL) return -1;
  if (toCount > 0) memcpy(samples, *toData, (size_t)toCount * sizeof *samples);
  memcpy(samples + toCount, fromData, (size_t)from->count * sizeof *samples);
  struct PmuData* array = HandOutSamples(samples, count);
  free(samples);
  if (array == NULL) return -1;
  /* Released only now, so that every failure above leaves the destination intact. Old and new
     arrays are registered together for a moment, which takes a free slot. If source and
     destination are the same array, its samples come out twice and fromData is gone too. */
  if (to != NULL) ReleaseBlock(to);
  *toData = array;
  return (int)count;
}

/* ---- Event names ------------------------------------------------------------------- */

static char** eventNames;
/* Number of names held in eventNames, and so the number PmuEventListFree has to free. */
static unsigned eventCount;

const char** PmuEventList(int eventType, unsigned* numEvt) {
  CALLED(PmuEventList);
  static const char* const coreEvents[] = {"cycles", "instructions", "branch-misses"};
  if (numEvt == NULL) return NULL;
  *numEvt = 0;
  if (eventType != EVTRIX_CORE_EVENT) return NULL;
  /* The list is built once and then shared: later calls return the same pointer, and a single
     PmuEventListFree ends it for all holders. */
  if (eventNames == NULL) {
    const unsigned count = sizeof coreEvents / sizeof coreEvents[0];
    eventNames = calloc(count, sizeof *eventNames);
    if (eventNames == NULL) return NULL;
    for (unsigned i = 0; i < count; ++i) {
      eventNames[i] = strdup(coreEvents[i]);
      if (eventNames[i] == NULL) return NULL;
      eventCount = i + 1;
    }
  }
  *numEvt = eventCount;
  return (const char**)eventNames;
}

void PmuEventListFree(void) {
  CALLED(PmuEventListFree);
  /* With no list present this does nothing, so a repeated call is allowed here, unlike for the
     arrays. */
  if (eventNames == NULL) return;
  for (unsigned i = 0; i < eventCount; ++i) {
    /* Scribbled first, so that a caller still reading the names sees it. */
    memset(eventNames[i], 'X', strlen(eventNames[i]));
    free(eventNames[i]);
  }
  free(eventNames);
  /* Lets the next PmuEventList build a new list. */
  eventNames = NULL;
  eventCount = 0;
}

/* ---- Device metrics ---------------------------------------------------------------- */

#define VALUES_PER_ATTR 2

/* The samples serve only as a check: they must be a live array with at least len records, but the
   values come from the attributes alone. */
int PmuGetDevMetric(struct PmuData* pmuData, unsigned len, struct PmuDeviceAttr* attr, unsigned attrLen,
                    struct PmuDeviceData** data) {
  CALLED(PmuGetDevMetric);
  const struct Block* samples = FindBlock(pmuData, KIND_SAMPLES);
  if (samples == NULL || len == 0 || len > samples->count || attr == NULL || attrLen == 0 || data == NULL ||
      attrLen > 1024) {
    return -1;
  }
  const unsigned count = attrLen * VALUES_PER_ATTR;
  size_t room = (size_t)count * sizeof **data;
  /* Counts the bdf text for every attribute, though only PMU_METRIC_BDF copies it. Surplus room
     does no harm, while too little would abort in Take. */
  for (unsigned i = 0; i < attrLen; ++i) room += VALUES_PER_ATTR * TextRoom(attr[i].bdf);
  struct Arena arena;
  if (OpenArena(&arena, room) != 0) return -1;
  struct PmuDeviceData* values = Take(&arena, (size_t)count * sizeof *values, _Alignof(struct PmuDeviceData));
  for (unsigned i = 0; i < attrLen; ++i) {
    for (unsigned j = 0; j < VALUES_PER_ATTR; ++j) {
      /* The values of one attribute are neighbours: attribute 1 fills entries 2 and 3. */
      struct PmuDeviceData* value = &values[i * VALUES_PER_ATTR + j];
      const unsigned id = j + 1;
      value->metric = attr[i].metric;
      value->mode = attr[i].metric;
      /* Makes every value predictable: metric 2 gives 21.25 and 22.25. The quarter is exact in
         binary floating point. */
      value->count = 10.0 * attr[i].metric + id + 0.25;
      /* The mode tells the reader which union member is set; they share the same storage. */
      switch (value->mode) {
        case PMU_METRIC_CORE:
          value->coreId = id;
          break;
        case PMU_METRIC_NUMA:
          value->numaId = id;
          break;
        case PMU_METRIC_CLUSTER:
          value->clusterId = id;
          break;
        case PMU_METRIC_BDF:
          /* Each of the two values gets its own copy, and a null bdf stays null. */
          value->bdf = CopyText(&arena, attr[i].bdf);
          break;
        case PMU_METRIC_CHANNEL:
          /* The offsets keep the three fields distinguishable: the first value has channel 1, node
             11 and socket 21. */
          value->ddrDataStructure =
              (struct DdrDataStructure){.channelId = id, .ddrNumaId = id + 10, .socketId = id + 20};
          break;
        /* The union keeps the zeros from OpenArena. */
        default:
          break;
      }
    }
  }
  if (RegisterBlock(arena.base, KIND_DEVICE, count) != 0) {
    free(arena.base);
    return -1;
  }
  *data = values;
  return (int)count;
}

void DevDataFree(struct PmuDeviceData* data) {
  CALLED(DevDataFree);
  TakeBack("DevDataFree", data, KIND_DEVICE);
}

/* ---- Not available here ------------------------------------------------------------ */

int PmuCollect(int pd, int milliseconds, unsigned interval) {
  CALLED(PmuCollect);
  (void)pd;
  (void)milliseconds;
  (void)interval;
  return -1;
}

/* Leaves the descriptor table alone, as PmuExit does; only PmuClose ends a descriptor. */
void PmuStop(int pd) {
  CALLED(PmuStop);
  (void)pd;
}

void PmuExit(int pd) {
  CALLED(PmuExit);
  (void)pd;
}

int PmuDumpData(struct PmuData* pmuData, unsigned len, char* filepath, int dumpDwf) {
  CALLED(PmuDumpData);
  (void)pmuData;
  (void)len;
  (void)filepath;
  (void)dumpDwf;
  return -1;
}

int PmuGetField(struct SampleRawData* rawData, const char* fieldName, void* value, unsigned vSize) {
  CALLED(PmuGetField);
  (void)rawData;
  (void)fieldName;
  (void)value;
  (void)vSize;
  return -1;
}

struct SampleRawField* PmuGetFieldExp(struct SampleRawData* rawData, const char* fieldName) {
  CALLED(PmuGetFieldExp);
  (void)rawData;
  (void)fieldName;
  return NULL;
}

int PmuOpenWithHWMetric(struct PmuHwMetricAttr* attr) {
  CALLED(PmuOpenWithHWMetric);
  (void)attr;
  return -1;
}

long PmuGetCpuFreq(unsigned core) {
  CALLED(PmuGetCpuFreq);
  (void)core;
  return -1;
}

int PmuGetClusterCore(unsigned clusterId, unsigned** coreList) {
  CALLED(PmuGetClusterCore);
  (void)clusterId;
  (void)coreList;
  return -1;
}

int PmuGetNumaCore(unsigned nodeId, unsigned** coreList) {
  CALLED(PmuGetNumaCore);
  (void)nodeId;
  (void)coreList;
  return -1;
}

int PmuOpenCpuFreqSampling(unsigned period) {
  CALLED(PmuOpenCpuFreqSampling);
  (void)period;
  return -1;
}

struct PmuCpuFreqDetail* PmuReadCpuFreqDetail(unsigned* cpuNum) {
  CALLED(PmuReadCpuFreqDetail);
  /* Zeroed so that a caller looping over the count does not touch the null result. */
  if (cpuNum != NULL) *cpuNum = 0;
  return NULL;
}

void PmuCloseCpuFreqSampling(void) { CALLED(PmuCloseCpuFreqSampling); }

PmuFile PmuBeginWrite(const char* path, struct PmuAttr* pattr, int addIdHdr) {
  CALLED(PmuBeginWrite);
  (void)path;
  (void)pattr;
  (void)addIdHdr;
  return NULL;
}

int PmuWriteData(PmuFile file, struct PmuData* data, unsigned len) {
  CALLED(PmuWriteData);
  (void)file;
  (void)data;
  (void)len;
  return -1;
}

/* Accepts any value, including the null that PmuBeginWrite returns. */
void PmuEndWrite(PmuFile file) {
  CALLED(PmuEndWrite);
  (void)file;
}

int PmuTraceOpen(int traceType, struct PmuTraceAttr* attr) {
  CALLED(PmuTraceOpen);
  (void)traceType;
  (void)attr;
  return -1;
}

/* Refuses every number, even one that PmuOpen has handed out. */
int PmuTraceEnable(int pd) {
  CALLED(PmuTraceEnable);
  (void)pd;
  return -1;
}

int PmuTraceDisable(int pd) {
  CALLED(PmuTraceDisable);
  (void)pd;
  return -1;
}

int PmuTraceRead(int pd, struct PmuTraceData** data) {
  CALLED(PmuTraceRead);
  (void)pd;
  (void)data;
  return -1;
}

void PmuTraceClose(int pd) {
  CALLED(PmuTraceClose);
  (void)pd;
}

void PmuTraceDataFree(struct PmuTraceData* data) {
  CALLED(PmuTraceDataFree);
  /* No block of this kind is ever registered, so each call aborts, with a null pointer too. */
  TakeBack("PmuTraceDataFree", data, KIND_TRACE);
}

const char** PmuSysCallFuncList(unsigned* numFunc) {
  CALLED(PmuSysCallFuncList);
  if (numFunc != NULL) *numFunc = 0;
  return NULL;
}

void PmuSysCallFuncListFree(void) { CALLED(PmuSysCallFuncListFree); }

const char** PmuDeviceBdfList(int bdfType, unsigned* numBdf) {
  CALLED(PmuDeviceBdfList);
  (void)bdfType;
  if (numBdf != NULL) *numBdf = 0;
  return NULL;
}

void PmuDeviceBdfListFree(void) { CALLED(PmuDeviceBdfListFree); }

int PmuDeviceOpen(struct PmuDeviceAttr* attr, unsigned len) {
  CALLED(PmuDeviceOpen);
  (void)attr;
  (void)len;
  return -1;
}

int UTraceOpen(struct UTraceAttr* attr) {
  CALLED(UTraceOpen);
  (void)attr;
  return -1;
}

int UTraceEnable(int pd) {
  CALLED(UTraceEnable);
  (void)pd;
  return -1;
}

int UTraceDisable(int pd) {
  CALLED(UTraceDisable);
  (void)pd;
  return -1;
}

int UTraceRead(int pd, struct UTraceData** data) {
  CALLED(UTraceRead);
  (void)pd;
  (void)data;
  return -1;
}

void UTraceClose(int pd) {
  CALLED(UTraceClose);
  (void)pd;
}

void UTraceDataFree(struct UTraceData* data) {
  CALLED(UTraceDataFree);
  /* Aborts for any pointer, null included, since UTraceRead never hands out an array. */
  TakeBack("UTraceDataFree", data, KIND_UTRACE);
}
