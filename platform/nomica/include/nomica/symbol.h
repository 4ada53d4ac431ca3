/* The symbol library's records and resolver functions. Records handed out stay valid
 * until FreeModuleData for their process or SymResolverDestroy; the caller frees none. */
#ifndef NOMICA_SYMBOL_H
#define NOMICA_SYMBOL_H

#ifdef __cplusplus
extern "C" {
#endif

struct Symbol {
  unsigned long addr;            /* the resolved address */
  char* module;                  /* module path, "[kernel]" for kernel addresses */
  char* symbolName;              /* demangled name, "UNKNOWN" without a symbol */
  char* mangleName;              /* name as stored */
  char* fileName;                /* source file, "UNKNOWN" without debug information */
  unsigned int lineNum;
  unsigned long offset;          /* addr minus the symbol's start */
  unsigned long codeMapEndAddr;  /* end of the function */
  unsigned long codeMapAddr;     /* start of the function */
  unsigned int firstLine;        /* source line of the function's start */
  char* mntPoint;                /* mount point of the module's file system */
};

struct __attribute__((aligned(64))) Stack {
  struct Symbol* symbol;
  struct Stack* next;
  struct Stack* prev;
};

struct AsmCode {
  unsigned long addr;
  char* code;
  char* fileName;
  unsigned int lineNum;
};

struct StackAsm {
  char* fileName;
  unsigned long funcStartAddr;
  unsigned long functFileOffset;
  struct StackAsm* next;
  struct AsmCode* asmCode;
};

/* Error numbers (Perrorno) and warning numbers (GetWarn) of the last call. */
enum SymError {
  SYM_SUCCESS = 0,
  SYM_ERR_OPEN_FILE = 1,
  SYM_ERR_NO_PROCESS = 2,
  SYM_ERR_DWFL = 3,
  SYM_ERR_NO_MEMORY = 4,
  SYM_ERR_INVALID_ARG = 5,
};
enum SymWarn {
  SYM_WARN_NONE = 0,
  SYM_WARN_KERNEL_ADDR_HIDDEN = 1, /* /proc/kallsyms gives no addresses (not privileged) */
  SYM_WARN_NO_MODULES = 2,         /* the process maps no files (kernel thread, zombie) */
};

int Perrorno(void);
const char* Perror(void);
int GetWarn(void);
const char* GetWarnMsg(void);

int SymResolverRecordKernel(void);
int SymResolverRecordModule(int pid);
int SymResolverRecordModuleNoDwarf(int pid);
struct Stack* StackToHash(int pid, unsigned long* stack, int nr);
struct Symbol* SymResolverMapAddr(int pid, unsigned long addr);
void FreeModuleData(int pid);
void SymResolverDestroy(void);

#ifdef __cplusplus
}
#endif

#endif
