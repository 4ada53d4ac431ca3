/*
 * Builds the text of an eBPF program that tracks blocks not yet freed, and lists the probes that
 * feed it. In that program an allocator's entry leaves the size in sizes under the thread's id;
 * the return takes it out, records the block in allocs with its stack and adds it to that stack's
 * share in acc_allocs. A free finds the record, deletes it and subtracts the same size.
 * OfferedKernelEvents finds the kmem events to compile, and BuildProgramText appends their
 * handlers and fills in the markers. In application mode fork_parent and live_tasks decide whose
 * calls count.
 */
#include "memleak_source.h"

#include <fstream>

namespace leakwatch {

// The program proper. Markers (upper-case words listed in BuildProgramText) are replaced
// before compiling; every number that reaches this text is formatted by the sampler.
const std::string MemleakSource::source = R"BPF(
#include <uapi/linux/ptrace.h>

#define DISTRIBUTION_LEN 40
#define PID_TRACE 1
#define APP_TRACE 2
#define TRACE_MODE TRACE_FLAG
// 1 when the sampler runs in a pid namespace below the initial one: the kernel's process
// ids are then not the ones the sampler knows, and every id it compares or reports is
// taken in its own namespace (the nsfs device and inode filled in below).
#define NESTED_PID_NS IN_NESTED_PID_NS
// Error counters: allocations lost because their stack did not fit the stack map, because
// a map was full, and other failed updates (which lose no allocation).
#define ERR_NO_STACK 0
#define ERR_UPDATE 1
#define ERR_OTHER 2
#ifndef CLONE_THREAD
#define CLONE_THREAD 0x00010000
#endif

struct alloc_msg {
    u64 sz;
    u64 ts_ns;
    int stack_id;
    // The allocating process as the sampler knows it: the frees find the totals to change
    // without asking for the namespace's id again.
    u32 pid;
};

struct acc_alloc_msg {
    s64 alloc_size;
    s64 alloc_count;
    int alloc_distribution[DISTRIBUTION_LEN];
};

// Totals are kept per stack and process: a process's blocks stop counting when it ends,
// and its stacks are resolved through a process that is still there. Kernel blocks belong
// to no process (pid 0).
struct stack_key {
    u64 stack_id;
    u32 pid;
    u32 pad;
};

#if TRACE_MODE == 0
// A kernel block may be freed in any process's context: the address alone is the key.
typedef u64 alloc_key_t;
#else
// A forked child holds copies of its parent's blocks at the same addresses: each process's
// frees may only match its own records.
struct alloc_key {
    u64 address;
    u32 tgid;
    u32 pad;
};
typedef struct alloc_key alloc_key_t;
#endif

// The block a realloc was given, between its entry and its return: it is gone only when
// the call succeeds (or was asked for 0 bytes).
struct realloc_msg {
    u64 address;
    u64 size;
    struct alloc_msg old;
};

BPF_HASH(sizes, u64, u64, 10240);
BPF_STACK_TRACE(stack_traces, 10240);
BPF_HASH(memptrs, u64, u64);
BPF_HASH(reallocs, u64, struct realloc_msg, 10240);
#if TRACE_MODE == 0
// Kernel allocators: the map must never allocate while it is updated, or its own refills
// would be traced as kernel allocations and feed themselves.
BPF_HASH(allocs, alloc_key_t, struct alloc_msg, 10000000);
#else
// Entries are allocated as they come: preallocating ten million records would cost about a
// gigabyte and seconds of start-up before the first event.
BPF_F_TABLE("hash", alloc_key_t, struct alloc_msg, allocs, 10000000, BPF_F_NO_PREALLOC);
#endif
BPF_PERCPU_HASH(acc_allocs, struct stack_key, struct acc_alloc_msg, 40960);
BPF_ARRAY(errs, int, 4);
BPF_HASH(fork_parent, u32, u32, 8192);
// The live tasks of each traced process: it leaves the traced set with its last thread.
BPF_HASH(live_tasks, u32, u32, 8192);
// Kernel stacks: the process that last allocated on each (user stacks' totals name theirs).
BPF_HASH(allocs_pid, u64, u32, 40960);
#if NESTED_PID_NS
// The launched application's pid in the sampler's namespace, until its first event enters
// it into fork_parent under the kernel's id (0: nothing pending).
BPF_ARRAY(launch_seed, u32, 1);
#endif

// The current process's id as the sampler knows it.
static inline u32 sampler_tgid(u64 pid_tgid) {
#if TRACE_MODE == PID_TRACE
    // The uprobes fire for the target's threads only.
    return TARGET_PID;
#else
#if NESTED_PID_NS
    struct bpf_pidns_info ns = {};
    if (bpf_get_ns_current_pid_tgid(PID_NS_DEV, PID_NS_INO, &ns, sizeof(ns)) == 0) {
        return ns.tgid;
    }
#endif
    // Outside the sampler's namespace (or in the initial one) the kernel's id is all there is.
    return pid_tgid >> 32;
#endif
}

static inline void count_error(int index) {
    int *counter = errs.lookup(&index);
    if (counter) {
        __sync_fetch_and_add(counter, 1);
    }
}

static inline void make_alloc_key(alloc_key_t *key, u64 address, u64 pid_tgid) {
#if TRACE_MODE == 0
    *key = address;
#else
    key->address = address;
    key->tgid = pid_tgid >> 32;
    key->pad = 0;
#endif
}

// Enters a process into the traced set with one live task.
static inline void trace_process(u32 tgid, u32 parent) {
    u32 one = 1;
    if (fork_parent.update(&tgid, &parent) != 0 || live_tasks.update(&tgid, &one) != 0) {
        count_error(ERR_OTHER);
    }
}

// Whether the current process, by the kernel's id, belongs to the traced application.
static inline bool is_traced_process(u32 tgid) {
    if (fork_parent.lookup(&tgid) != NULL) {
        return true;
    }
#if NESTED_PID_NS
    int zero = 0;
    u32 *seed = launch_seed.lookup(&zero);
    if (seed == NULL || *seed == 0) {
        return false;
    }
    struct bpf_pidns_info ns = {};
    if (bpf_get_ns_current_pid_tgid(PID_NS_DEV, PID_NS_INO, &ns, sizeof(ns)) != 0 || ns.tgid != *seed) {
        return false;
    }
    trace_process(tgid, tgid);
    *seed = 0;
    return true;
#else
    return false;
#endif
}

static inline bool is_traced(void) {
#if TRACE_MODE == APP_TRACE
    return is_traced_process(bpf_get_current_pid_tgid() >> 32);
#else
    return true;
#endif
}

static inline int size_bucket(u64 size) {
    int bucket = 0;
#pragma unroll
    for (int i = 0; i < DISTRIBUTION_LEN; i++) {
        if (size & (1ULL << i)) {
            bucket = i;
        }
    }
    return bucket;
}

static inline void add_to_bucket(struct acc_alloc_msg *totals, int bucket, s64 count) {
#pragma unroll
    for (int i = 0; i < DISTRIBUTION_LEN; i++) {
        if (i == bucket) {
            totals->alloc_distribution[i] += count;
        }
    }
}

// This processor's share of the totals, changed in place when it exists (a second map
// update per event would double the cost of the common case). False when a new share
// could not be stored.
static inline bool change_totals(struct stack_key *key, s64 size, s64 count) {
    int bucket = size_bucket(size < 0 ? -size : size);
    struct acc_alloc_msg *found = acc_allocs.lookup(key);
    if (found) {
        found->alloc_size += size;
        found->alloc_count += count;
        add_to_bucket(found, bucket, count);
        return true;
    }
    struct acc_alloc_msg totals = {};
    totals.alloc_size = size;
    totals.alloc_count = count;
    add_to_bucket(&totals, bucket, count);
    return acc_allocs.update(key, &totals) == 0;
}

static inline void note_stack_pid(u64 stack_id, u32 pid) {
    u32 *last = allocs_pid.lookup(&stack_id);
    if (last) {
        if (*last != pid) {
            *last = pid;
        }
        return;
    }
    if (allocs_pid.update(&stack_id, &pid) != 0) {
        count_error(ERR_OTHER);
    }
}

// Takes a recorded block off its stack's totals.
static inline void drop_from_totals(struct alloc_msg *record) {
    struct stack_key key = {};
    key.stack_id = (u64)record->stack_id;
    key.pid = record->pid;
    if (!change_totals(&key, -(s64)record->sz, -1)) {
        count_error(ERR_OTHER);
    }
}

// The entry of an allocation whose caller is known to be traced.
static inline int alloc_enter_traced(u64 size) {
    SIZE_WINDOW
    if (SAMPLE_RATE > 1 && bpf_ktime_get_ns() % SAMPLE_RATE != 0) {
        return 0;
    }
    u64 key = bpf_get_current_pid_tgid();
    if (sizes.update(&key, &size) != 0) {
        count_error(ERR_UPDATE);
    }
    return 0;
}

static inline int gen_alloc_enter(u64 size) {
    if (!is_traced()) {
        return 0;
    }
    return alloc_enter_traced(size);
}

// The return of an allocation whose caller is known to be traced.
static inline int alloc_exit_traced(struct pt_regs *ctx, u64 address) {
    u64 key = bpf_get_current_pid_tgid();
    u64 *size = sizes.lookup(&key);
    if (size == NULL) {
        return 0;
    }
    struct alloc_msg msg = {};
    msg.sz = *size;
    sizes.delete(&key);
    if (address == 0) {
        return 0;
    }
    msg.ts_ns = bpf_ktime_get_ns();
    msg.stack_id = stack_traces.get_stackid(ctx, STACK_FLAGS);
    if (msg.stack_id < 0) {
        count_error(ERR_NO_STACK);
        return 0;
    }
#if TRACE_MODE == 0
    msg.pid = 0;
#else
    msg.pid = sampler_tgid(key);
#endif
    alloc_key_t block;
    make_alloc_key(&block, address, key);
    if (allocs.update(&block, &msg) != 0) {
        count_error(ERR_UPDATE);
        return 0;
    }
    struct stack_key totals = {};
    totals.stack_id = (u64)msg.stack_id;
    totals.pid = msg.pid;
    if (!change_totals(&totals, (s64)msg.sz, 1)) {
        // Not in the totals, so not counted; its free must find nothing to take off.
        allocs.delete(&block);
        count_error(ERR_UPDATE);
        return 0;
    }
#if TRACE_MODE == 0
    note_stack_pid(totals.stack_id, sampler_tgid(key));
#endif
    return 0;
}

static inline int gen_alloc_exit2(struct pt_regs *ctx, u64 address) {
    if (!is_traced()) {
        return 0;
    }
    return alloc_exit_traced(ctx, address);
}

static inline int gen_alloc_exit(struct pt_regs *ctx) {
    return gen_alloc_exit2(ctx, PT_REGS_RC(ctx));
}

static inline int free_traced(u64 address, u64 pid_tgid) {
    alloc_key_t block;
    make_alloc_key(&block, address, pid_tgid);
    struct alloc_msg *found = allocs.lookup(&block);
    if (found == NULL) {
        return 0;
    }
    struct alloc_msg record = *found;
    allocs.delete(&block);
    drop_from_totals(&record);
    return 0;
}

static inline int gen_free_enter(u64 address) {
    if (!is_traced()) {
        return 0;
    }
    return free_traced(address, bpf_get_current_pid_tgid());
}

int malloc_enter(struct pt_regs *ctx, size_t size) {
    return gen_alloc_enter(size);
}

int malloc_exit(struct pt_regs *ctx) {
    return gen_alloc_exit(ctx);
}

int free_enter(struct pt_regs *ctx, void *address) {
    return gen_free_enter((u64)address);
}

int calloc_enter(struct pt_regs *ctx, size_t nmemb, size_t size) {
    return gen_alloc_enter(nmemb * size);
}

int calloc_exit(struct pt_regs *ctx) {
    return gen_alloc_exit(ctx);
}

// The old block stays recorded until realloc returns: a call that fails leaves it with
// its caller, as it was.
int realloc_enter(struct pt_regs *ctx, void *ptr, size_t size) {
    if (!is_traced()) {
        return 0;
    }
    u64 key = bpf_get_current_pid_tgid();
    if (ptr != NULL) {
        alloc_key_t block;
        make_alloc_key(&block, (u64)ptr, key);
        struct alloc_msg *found = allocs.lookup(&block);
        if (found != NULL) {
            struct realloc_msg pending = {};
            pending.address = (u64)ptr;
            pending.size = size;
            pending.old = *found;
            if (reallocs.update(&key, &pending) != 0) {
                count_error(ERR_OTHER);
            }
        }
    }
    return alloc_enter_traced(size);
}

int realloc_exit(struct pt_regs *ctx) {
    if (!is_traced()) {
        return 0;
    }
    u64 key = bpf_get_current_pid_tgid();
    u64 address = PT_REGS_RC(ctx);
    struct realloc_msg *found = reallocs.lookup(&key);
    if (found != NULL) {
        struct realloc_msg pending = *found;
        reallocs.delete(&key);
        if (address != 0 || pending.size == 0) {
            // Another thread may have been given the old address meanwhile and recorded it:
            // only the old record itself is deleted, but the old block's totals go in any case.
            alloc_key_t block;
            make_alloc_key(&block, pending.address, key);
            struct alloc_msg *current = allocs.lookup(&block);
            if (current != NULL && current->ts_ns == pending.old.ts_ns && current->stack_id == pending.old.stack_id) {
                allocs.delete(&block);
            }
            drop_from_totals(&pending.old);
        }
    }
    return alloc_exit_traced(ctx, address);
}

int posix_memalign_enter(struct pt_regs *ctx, void **memptr, size_t alignment, size_t size) {
    if (!is_traced()) {
        return 0;
    }
    u64 memptr64 = (u64)memptr;
    u64 key = bpf_get_current_pid_tgid();
    if (memptrs.update(&key, &memptr64) != 0) {
        count_error(ERR_UPDATE);
        return 0;
    }
    return alloc_enter_traced(size);
}

int posix_memalign_exit(struct pt_regs *ctx) {
    if (!is_traced()) {
        return 0;
    }
    u64 key = bpf_get_current_pid_tgid();
    u64 *memptr64 = memptrs.lookup(&key);
    if (memptr64 == NULL) {
        return 0;
    }
    void *user_slot = (void *)*memptr64;
    memptrs.delete(&key);
    u64 address = 0;
    // A failed call leaves the caller's variable as it was, possibly the address of a live
    // block: only a result of 0 makes it the new block's.
    if ((int)PT_REGS_RC(ctx) != 0 || bpf_probe_read_user(&address, sizeof(address), user_slot) != 0) {
        address = 0;
    }
    return alloc_exit_traced(ctx, address);
}

int valloc_enter(struct pt_regs *ctx, size_t size) {
    return gen_alloc_enter(size);
}

int valloc_exit(struct pt_regs *ctx) {
    return gen_alloc_exit(ctx);
}

int memalign_enter(struct pt_regs *ctx, size_t alignment, size_t size) {
    return gen_alloc_enter(size);
}

int memalign_exit(struct pt_regs *ctx) {
    return gen_alloc_exit(ctx);
}

int pvalloc_enter(struct pt_regs *ctx, size_t size) {
    return gen_alloc_enter(size);
}

int pvalloc_exit(struct pt_regs *ctx) {
    return gen_alloc_exit(ctx);
}

int aligned_alloc_enter(struct pt_regs *ctx, size_t alignment, size_t size) {
    return gen_alloc_enter(size);
}

int aligned_alloc_exit(struct pt_regs *ctx) {
    return gen_alloc_exit(ctx);
}

// A traced process's new task: a thread adds one to its live tasks, a new process joins the
// traced set. Runs in the creating task.
TRACEPOINT_PROBE(task, task_newtask) {
#if TRACE_MODE == APP_TRACE
    u32 parent = bpf_get_current_pid_tgid() >> 32;
    if (!is_traced_process(parent)) {
        return 0;
    }
    if (args->clone_flags & CLONE_THREAD) {
        u32 *tasks = live_tasks.lookup(&parent);
        if (tasks != NULL) {
            __sync_fetch_and_add(tasks, 1);
        }
        return 0;
    }
    trace_process((u32)args->pid, parent);
#endif
    return 0;
}

// A process leaves the traced set when its last task ends, not its main thread: the others
// may go on allocating after the main thread's pthread_exit.
TRACEPOINT_PROBE(sched, sched_process_exit) {
#if TRACE_MODE == APP_TRACE
    u64 id = bpf_get_current_pid_tgid();
    u32 tgid = id >> 32;
    u32 *tasks = live_tasks.lookup(&tgid);
    if (tasks == NULL) {
        // Never counted (its count could not be stored): the main thread takes it out.
        if ((u32)id == tgid) {
            fork_parent.delete(&tgid);
        }
        return 0;
    }
    // Tasks that end at the same time each see the count after their own decrement, so the
    // last of them sees 0.
    __sync_fetch_and_add(tasks, -1);
    if (*tasks == 0) {
        fork_parent.delete(&tgid);
        live_tasks.delete(&tgid);
    }
#endif
    return 0;
}
)BPF";

// The kernel-allocator handlers, one block per kmem event; only the events that this kernel
// offers are compiled (KernelSourceFor).
namespace {

// Pairs a kmem event with the C text of its handler. A tracepoint reports an allocation with size
// and address together, so the allocation bodies run the entry and the exit half one after the
// other; the size still travels through sizes, and the size window and sampling apply as for a
// uprobe. Page events are keyed by page frame number in the free and the allocation alike, or the
// two would not match.
struct KernelEvent {
  // Serves both as the directory looked up under events/kmem and as the key KernelSourceFor
  // matches, so it must be the kernel's own spelling and agree with the TRACEPOINT_PROBE in the
  // body.
  const char* name;
  // May hold markers, which BuildProgramText replaces after appending it. With the workaround on,
  // an allocation first takes off a record still held under the same address; otherwise the new
  // record would overwrite the old one while the old size stayed in the totals. A page block of
  // order 2 with 4096-byte pages counts 4096 << 2 = 16384 bytes.
  const char* body;
};

// The free events come first: they are attached in this order, and an allocation seen while
// its free is not yet watched would stay outstanding for ever.
const KernelEvent kKernelEvents[] = {
    {"kfree", R"BPF(
TRACEPOINT_PROBE(kmem, kfree) {
    return gen_free_enter((u64)args->ptr);
}
)BPF"},
    {"kmem_cache_free", R"BPF(
TRACEPOINT_PROBE(kmem, kmem_cache_free) {
    return gen_free_enter((u64)args->ptr);
}
)BPF"},
    {"mm_page_free", R"BPF(
TRACEPOINT_PROBE(kmem, mm_page_free) {
    return gen_free_enter(args->pfn);
}
)BPF"},
    {"kmalloc", R"BPF(
TRACEPOINT_PROBE(kmem, kmalloc) {
    if (WORKAROUND_MISSING_FREE) {
        gen_free_enter((u64)args->ptr);
    }
    gen_alloc_enter(args->bytes_alloc);
    return gen_alloc_exit2((struct pt_regs *)args, (u64)args->ptr);
}
)BPF"},
    {"kmalloc_node", R"BPF(
TRACEPOINT_PROBE(kmem, kmalloc_node) {
    if (WORKAROUND_MISSING_FREE) {
        gen_free_enter((u64)args->ptr);
    }
    gen_alloc_enter(args->bytes_alloc);
    return gen_alloc_exit2((struct pt_regs *)args, (u64)args->ptr);
}
)BPF"},
    {"kmem_cache_alloc", R"BPF(
TRACEPOINT_PROBE(kmem, kmem_cache_alloc) {
    if (WORKAROUND_MISSING_FREE) {
        gen_free_enter((u64)args->ptr);
    }
    gen_alloc_enter(args->bytes_alloc);
    return gen_alloc_exit2((struct pt_regs *)args, (u64)args->ptr);
}
)BPF"},
    {"kmem_cache_alloc_node", R"BPF(
TRACEPOINT_PROBE(kmem, kmem_cache_alloc_node) {
    if (WORKAROUND_MISSING_FREE) {
        gen_free_enter((u64)args->ptr);
    }
    gen_alloc_enter(args->bytes_alloc);
    return gen_alloc_exit2((struct pt_regs *)args, (u64)args->ptr);
}
)BPF"},
    {"mm_page_alloc", R"BPF(
TRACEPOINT_PROBE(kmem, mm_page_alloc) {
    gen_alloc_enter((u64)PAGE_SIZE << args->order);
    return gen_alloc_exit2((struct pt_regs *)args, args->pfn);
}
)BPF"},
};

}  // namespace

// Walks the table outside and the caller's names inside, so the handlers come out in table order
// whatever the order of events: {"kmalloc", "kfree"} gives the kfree handler, then the kmalloc
// one. A name that is not in the table adds nothing.
std::string MemleakSource::KernelSourceFor(const std::vector<std::string>& events) {
  std::string text;
  for (const auto& event : kKernelEvents) {
    for (const auto& offered : events) {
      if (offered == event.name) {
        text += event.body;
        // A name given twice must not add its body twice, or the handler would be defined twice
        // and the program would not compile.
        break;
      }
    }
  }
  return text;
}

// Hands out the names in table order, which OfferedKernelEvents keeps, so its result also has the
// free events first.
std::vector<std::string> MemleakSource::KernelEventNames() {
  std::vector<std::string> names;
  for (const auto& event : kKernelEvents) names.emplace_back(event.name);
  return names;
}

// In attachment order: the functions that free (free, and realloc, whose entry frees the
// old block) before those that only allocate, so that no allocation is counted while its
// free could still go unseen.
const std::vector<ProbeRow> MemleakSource::uprobe_func_list = [] {
  struct Fn {
    // Also the stem of the handler names: malloc gives malloc_enter and malloc_exit, which must
    // exist as functions in the program text.
    const char* name;
    // Copied to both probes of the function, so its entry and return are treated alike when the
    // library lacks it.
    bool mayFail;
  };
  const Fn fns[] = {{"free", false},           {"realloc", false}, {"malloc", false},
                    {"calloc", false},         {"posix_memalign", true},
                    {"valloc", true},          {"memalign", false},
                    {"pvalloc", true},         {"aligned_alloc", true}};
  std::vector<ProbeRow> rows;
  for (const auto& fn : fns) {
    const std::string name = fn.name;
    // A return whose entry was not seen finds no size in the program's maps and records nothing,
    // so a call already under way when its probes are attached is left out.
    rows.push_back({name, name + "_enter", false, fn.mayFail});
    // free is finished at its entry, where the address is still an argument, and the program has
    // no free_exit. The nine functions thus give 17 rows.
    if (name != "free") rows.push_back({name, name + "_exit", true, fn.mayFail});
  }
  return rows;
}();

namespace {

// Matches plain text, not whole words, so a marker must not be part of another name the program
// needs: IN_NESTED_PID_NS is replaced while the macro NESTED_PID_NS beside it stays, because it
// lacks the prefix. The marker must not be empty, since find would then match at each position and
// the loop would not end.
void ReplaceAll(std::string& text, const std::string& marker, const std::string& value) {
  // The search resumes behind the inserted value, so a value that contained its own marker would
  // not be replaced again without end.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

}  // namespace

// Numbers go into the C text as they are given, so the settings must be in range before this call;
// CheckOptions holds the matching limits for the size window and the sample rate.
std::string BuildProgramText(const ProgramSettings& settings) {
  // A copy, since the shared constant must keep its markers for the next call.
  std::string text = MemleakSource::source;
  // Appended behind the main text, because the handlers call gen_alloc_enter and its siblings,
  // which must be declared first, and ahead of the replacements, because the handlers hold markers
  // too. In the other modes kernelEvents is ignored.
  if (settings.mode == TraceMode::kKernel) text += MemleakSource::KernelSourceFor(settings.kernelEvents);
  if (settings.mode == TraceMode::kKernel) {
    // The marker occurs only in the kmem allocation handlers. With 0 their extra gen_free_enter is
    // never reached.
    ReplaceAll(text, "WORKAROUND_MISSING_FREE", settings.workaroundMissingFree ? "1" : "0");
  }
  // Chooses the stack that get_stackid walks: flags of 0 take the kernel's, BPF_F_USER_STACK the
  // calling program's. A stack id must later be resolved with symbols of the same side.
  ReplaceAll(text, "STACK_FLAGS", settings.mode == TraceMode::kKernel ? "0" : "0|BPF_F_USER_STACK");
  // The program keeps an allocation when the nanosecond clock is a multiple of this number, so 10
  // keeps roughly one in ten, by time and not by a counter; 1 turns the test off. The free of a
  // skipped block finds no record and changes nothing.
  ReplaceAll(text, "SAMPLE_RATE", std::to_string(settings.sampleRate));
  ReplaceAll(text, "PAGE_SIZE", std::to_string(settings.pageSize));
  // A C statement for alloc_enter_traced, where it relies on the variable named size and on an int
  // result. Returning there keeps the size out of the sizes map, so the allocation's return
  // records nothing. A realloc to a size outside the window can still take its old block off,
  // because realloc_enter notes that block first.
  std::string window;
  // Tests whether a bound was given, not its value: a minimum of 0 is a bound that lets each size
  // through, a maximum of 0 one that keeps only requests for 0 bytes.
  if (settings.minSize && settings.maxSize) {
    // With 16 and 64 this gives "if (size < 16ULL || size > 64ULL) return 0;", so 16 and 64 are
    // kept while 15 and 65 are skipped.
    window = "if (size < " + std::to_string(*settings.minSize) + "ULL || size > " +
             std::to_string(*settings.maxSize) + "ULL) return 0;";
  } else if (settings.minSize) {
    window = "if (size < " + std::to_string(*settings.minSize) + "ULL) return 0;";
  } else if (settings.maxSize) {
    window = "if (size > " + std::to_string(*settings.maxSize) + "ULL) return 0;";
  }
  // Needed even when no bound is set: the empty text then removes the marker, which would not
  // compile if it stayed in the function.
  ReplaceAll(text, "SIZE_WINDOW", window);
  // The program selects code with #if on this value, so it has to arrive as a digit: the
  // preprocessor takes an unknown name as 0, and a marker left in place would silently build the
  // kernel variant. PID_TRACE (1) and APP_TRACE (2) must match the TraceMode enumerators.
  ReplaceAll(text, "TRACE_FLAG", std::to_string(static_cast<int>(settings.mode)));
  // With 0 the namespace lookups and the launch_seed map are not compiled at all, so code that
  // fills that map has to go by the same setting.
  ReplaceAll(text, "IN_NESTED_PID_NS", settings.pidNamespace ? "1" : "0");
  // Device and inode name the namespace for bpf_get_ns_current_pid_tgid, which fails for a process
  // in another one; sampler_tgid then falls back to the kernel's id, and is_traced_process does
  // not take the process for the launched one. Without a namespace the 0ULL stands only in text
  // the preprocessor drops.
  ReplaceAll(text, "PID_NS_DEV", std::to_string(settings.pidNamespace ? settings.pidNamespace->dev : 0) + "ULL");
  ReplaceAll(text, "PID_NS_INO", std::to_string(settings.pidNamespace ? settings.pidNamespace->ino : 0) + "ULL");
  // Matters in process mode only, where sampler_tgid returns it without asking the kernel, so the
  // records and totals of that run carry this pid.
  ReplaceAll(text, "TARGET_PID", std::to_string(settings.targetPid));
  return text;
}

// Tries the roots in the given order for each known event. The result is in table order, and empty
// when no format file can be opened under them.
std::vector<std::string> OfferedKernelEvents(const std::vector<std::string>& tracingRoots) {
  std::vector<std::string> offered;
  for (const auto& name : MemleakSource::KernelEventNames()) {
    for (const auto& root : tracingRoots) {
      // Opening is the test, so a file that exists but may not be read counts as not offered.
      std::ifstream format(root + "/events/kmem/" + name + "/format");
      if (format) {
        offered.push_back(name);
        // Both roots may show the same events; one hit is enough, so a name is listed once.
        break;
      }
    }
  }
  return offered;
}

}  // namespace leakwatch
