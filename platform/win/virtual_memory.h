#pragma once
// Whole pages straight from the system: buffers handed to an audio host are
// page-aligned and zeroed, and never share a page with the heap.
#include "platform/win/types.h"

constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD MEM_RELEASE = 0x8000;
constexpr DWORD PAGE_READWRITE = 0x04;

// Null with ERROR_NOT_ENOUGH_MEMORY when the pages cannot be had.
void* VirtualAlloc(void* address, SIZE_T bytes, DWORD allocationType, DWORD protect);
// Only MEM_RELEASE with size 0, of an address VirtualAlloc returned.
BOOL VirtualFree(void* address, SIZE_T bytes, DWORD freeType);
