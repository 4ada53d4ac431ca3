/* The counter library's records and functions, as this stand-in implements them.
 *
 * What works: PmuOpen with at least one event gives a descriptor; PmuEnable and PmuDisable
 * accept it; PmuRead gives three samples of the opened events (the first two with a call
 * stack and a cgroup, all three with CPU topology and raw data) in one allocation that
 * PmuDataFree gives back; PmuAppendData moves the destination into a new allocation;
 * PmuClose ends the descriptor, after which PmuRead fails with -1. PmuEventList names
 * three core events (type EVTRIX_CORE_EVENT) until PmuEventListFree. PmuGetDevMetric
 * reports two values per device attribute, in the mode of the same number as the
 * attribute's metric (1 core, 2 NUMA node, 3 cluster, 4 the attribute's bdf, 5 DDR
 * channel; any other metric: a mode without attribution); DevDataFree gives them back.
 * Every other function answers "not available": -1, a null pointer or nothing.
 *
 * A release function given a pointer that this library did not hand out, or one already
 * given back, reports it on standard error and aborts the process. */
#ifndef EVTRIX_PMU_H
#define EVTRIX_PMU_H

#include "nomica/symbol.h"

#ifdef __cplusplus
extern "C" {
#endif

union SampleRateUnion {
  unsigned period;
  unsigned freq;
};

struct EvtAttr {
  int groupId;
  unsigned period;
  unsigned excludeUser : 1;
  unsigned excludeKernel : 1;
};

struct PmuAttr {
  char** evtList;
  unsigned numEvt;
  int* pidList;
  unsigned numPid;
  int* cpuList;
  unsigned numCpu;
  struct EvtAttr* evtAttr;
  unsigned numEvtAttr;
  union SampleRateUnion sampleRate;
  unsigned useFreq : 1;
  unsigned excludeUser : 1;
  unsigned excludeKernel : 1;
  unsigned excludeGuest : 1;
  unsigned excludeHost : 1;
  unsigned symbolMode;
  unsigned callStack : 1;
  unsigned blockedSample : 1;
  unsigned long dataFilter;
  unsigned evFilter;
  unsigned long minLatency;
  unsigned includeNewFork : 1;
  unsigned long branchSampleFilter;
  char** cgroupNameList;
  unsigned numCgroup;
  unsigned enableUserAccess : 1;
  unsigned enableBpf : 1;
  unsigned enableHwMetric : 1;
  unsigned enableOnExec : 1;
  unsigned perThread : 1;
};

struct PmuTraceAttr {
  char** funcs;
  unsigned numFuncs;
  int* pidList;
  unsigned numPid;
  int* cpuList;
  unsigned numCpu;
  unsigned callStack : 1;
  unsigned symbolMode;
};

struct PmuDeviceAttr {
  int metric;
  char* bdf;
  char* port;
};

struct PmuHwMetricAttr {
  unsigned long metric;
  unsigned* basePeriodList;
  double* thresholdList;
  unsigned pid;
};

struct SymbolSource {
  char* moduleName;
  char* symbolName;
};

struct UTraceAttr {
  struct SymbolSource* symSrc;
  unsigned numSym;
  int* pidList;
  unsigned numPid;
  unsigned fetchG;
};

struct CpuTopology {
  int coreId;
  int numaId;
  int socketId;
};

struct BranchSampleRecord {
  unsigned long fromAddr;
  unsigned long toAddr;
  unsigned long cycles;
  unsigned char misPred;
  unsigned char predicted;
};

union PmuDataExtUnion {
  struct {
    unsigned long pa;
    unsigned long va;
    unsigned long event;
    unsigned short lat;
    unsigned short source;
  } speDataExt;
  struct {
    unsigned long nr;
    struct BranchSampleRecord* branchRecords;
  } branchRecords;
};

struct PmuDataExt {
  union PmuDataExtUnion ext;
};

struct SampleRawData {
  char* data;
};

struct SampleRawField {
  char* fieldName;
  char* fieldStr;
  unsigned offset;
  unsigned size;
  unsigned isSigned;
};

struct PmuData {
  struct Stack* stack;
  char* evt;
  long ts;
  int pid;
  int tid;
  int cpu;
  int groupId;
  struct CpuTopology* cpuTopo;
  char* comm;
  unsigned long period;
  unsigned long count;
  double countPercent;
  struct PmuDataExt* ext;
  struct SampleRawData* rawData;
  char* cgroupName;
};

struct PmuTraceData {
  char* funcs;
  long startTs;
  double elapsedTime;
  int pid;
  int tid;
  int cpu;
  char* comm;
  struct Stack* stack;
};

struct DdrDataStructure {
  unsigned channelId;
  unsigned ddrNumaId;
  unsigned socketId;
};

enum PmuMetricMode {
  PMU_METRIC_CORE = 1,
  PMU_METRIC_NUMA = 2,
  PMU_METRIC_CLUSTER = 3,
  PMU_METRIC_BDF = 4,
  PMU_METRIC_CHANNEL = 5,
};

struct PmuDeviceData {
  int metric;
  double count;
  int mode;
  union {
    unsigned coreId;
    unsigned numaId;
    unsigned clusterId;
    char* bdf;
    char* port;
    struct DdrDataStructure ddrDataStructure;
  };
};

struct PmuCpuFreqDetail {
  int cpuId;
  unsigned long minFreq;
  unsigned long maxFreq;
  unsigned long avgFreq;
};

struct UTraceData {
  unsigned long addr;
  char* comm;
  int tid;
  int cpu;
  long timestamp;
  unsigned long gPtr;
  char* module;
  char* func;
  unsigned isRet;
};

typedef void* PmuFile;

enum { EVTRIX_CORE_EVENT = 0 };

int PmuOpen(int collectType, struct PmuAttr* attr);
const char** PmuEventList(int eventType, unsigned* numEvt);
void PmuEventListFree(void);
int PmuEnable(int pd);
int PmuDisable(int pd);
int PmuCollect(int pd, int milliseconds, unsigned interval);
void PmuStop(int pd);
void PmuExit(int pd);
int PmuRead(int pd, struct PmuData** pmuData);
void PmuDataFree(struct PmuData* pmuData);
int ResolvePmuDataSymbol(struct PmuData* pmuData);
int PmuAppendData(struct PmuData* fromData, struct PmuData** toData);
void PmuClose(int pd);
int PmuDumpData(struct PmuData* pmuData, unsigned len, char* filepath, int dumpDwf);
int PmuGetField(struct SampleRawData* rawData, const char* fieldName, void* value, unsigned vSize);
struct SampleRawField* PmuGetFieldExp(struct SampleRawData* rawData, const char* fieldName);

int PmuOpenWithHWMetric(struct PmuHwMetricAttr* attr);
long PmuGetCpuFreq(unsigned core);
int PmuGetClusterCore(unsigned clusterId, unsigned** coreList);
int PmuGetNumaCore(unsigned nodeId, unsigned** coreList);
int PmuOpenCpuFreqSampling(unsigned period);
struct PmuCpuFreqDetail* PmuReadCpuFreqDetail(unsigned* cpuNum);
void PmuCloseCpuFreqSampling(void);

PmuFile PmuBeginWrite(const char* path, struct PmuAttr* pattr, int addIdHdr);
int PmuWriteData(PmuFile file, struct PmuData* data, unsigned len);
void PmuEndWrite(PmuFile file);

int PmuTraceOpen(int traceType, struct PmuTraceAttr* attr);
int PmuTraceEnable(int pd);
int PmuTraceDisable(int pd);
int PmuTraceRead(int pd, struct PmuTraceData** data);
void PmuTraceClose(int pd);
void PmuTraceDataFree(struct PmuTraceData* data);
const char** PmuSysCallFuncList(unsigned* numFunc);
void PmuSysCallFuncListFree(void);

const char** PmuDeviceBdfList(int bdfType, unsigned* numBdf);
void PmuDeviceBdfListFree(void);
int PmuDeviceOpen(struct PmuDeviceAttr* attr, unsigned len);
int PmuGetDevMetric(struct PmuData* pmuData, unsigned len, struct PmuDeviceAttr* attr, unsigned attrLen,
                    struct PmuDeviceData** data);
void DevDataFree(struct PmuDeviceData* data);

int UTraceOpen(struct UTraceAttr* attr);
int UTraceEnable(int pd);
int UTraceDisable(int pd);
int UTraceRead(int pd, struct UTraceData** data);
void UTraceClose(int pd);
void UTraceDataFree(struct UTraceData* data);

/* Stand-in only, for tests: how often the named function has been called in this
 * process, or -1 for a name this library does not have. */
long EvtrixStandinCalls(const char* function);

#ifdef __cplusplus
}
#endif

#endif
