#pragma once
// Job objects: groups of processes that end together. On this platform a job
// is a process group led by a small keeper process (vocari-child-start); every
// member (and whatever a member starts) stays in the group, so terminating the
// job reaches grandchildren too, and the keeper kills the group when the job's
// last handle closes or the process that made it dies, however it dies.
#include "platform/win/handles.h"

struct SECURITY_ATTRIBUTES;

constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000;
constexpr DWORD JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION = 0x00000400;

enum JOBOBJECTINFOCLASS {
    JobObjectBasicProcessIdList = 3,
    JobObjectBasicAndIoAccountingInformation = 8,
    JobObjectExtendedLimitInformation = 9
};

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LONGLONG PerProcessUserTimeLimit;
    LONGLONG PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    uintptr_t Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
};

struct IO_COUNTERS {
    ULONGLONG ReadOperationCount, WriteOperationCount, OtherOperationCount;
    ULONGLONG ReadTransferCount, WriteTransferCount, OtherTransferCount;
};

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
};

struct JOBOBJECT_BASIC_ACCOUNTING_INFORMATION {
    LONGLONG TotalUserTime;  // 100 ns units
    LONGLONG TotalKernelTime;
    LONGLONG ThisPeriodTotalUserTime;
    LONGLONG ThisPeriodTotalKernelTime;
    DWORD TotalPageFaultCount;
    DWORD TotalProcesses;
    DWORD ActiveProcesses;
    DWORD TotalTerminatedProcesses;
};

struct JOBOBJECT_BASIC_AND_IO_ACCOUNTING_INFORMATION {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION BasicInfo;
    IO_COUNTERS IoInfo;
};

struct JOBOBJECT_BASIC_PROCESS_ID_LIST {
    DWORD NumberOfAssignedProcesses;
    DWORD NumberOfProcessIdsInList;
    uintptr_t ProcessIdList[1];
};

// name must be null (anonymous jobs only).
HANDLE CreateJobObjectW(SECURITY_ATTRIBUTES* attributes, LPCWSTR name);
BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, void* info, DWORD length);
// Succeeds only for a child of this process that has not started running
// (created suspended): a running program could already have started others.
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);
// Kills every member, grandchildren included; the job stays usable.
BOOL TerminateJobObject(HANDLE job, UINT exitCode);
// JobObjectBasicProcessIdList: the members alive now; a list too small for
// them all is filled as far as it goes and fails with ERROR_MORE_DATA.
// JobObjectBasicAndIoAccountingInformation: CPU time and read bytes of every
// member the job has been seen to hold (a member that ended between two
// queries keeps what the last query saw of it).
BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, void* info, DWORD length, DWORD* returned);
// Process ids of the members alive now (for tests and watches).
DWORD jobMemberIds(HANDLE job, DWORD* ids, DWORD capacity);
