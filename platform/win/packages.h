#pragma once
// Package identity functions of the application model: the family name of a
// package identity, and the installed packages of a family. Codes are
// Windows' own: ERROR_INSUFFICIENT_BUFFER (122) asks for a larger buffer.
#include "platform/win/types.h"

union PACKAGE_VERSION {
    UINT64 Version;
    struct {
        WORD Revision;
        WORD Build;
        WORD Minor;
        WORD Major;
    } parts;
};

struct PACKAGE_ID {
    UINT32 reserved;
    UINT32 processorArchitecture;
    PACKAGE_VERSION version;
    LPWSTR name;
    LPWSTR publisher;
    LPWSTR resourceId;
    LPWSTR publisherId;
};

constexpr UINT32 PACKAGE_FILTER_HEAD = 0x00000010;
constexpr UINT32 PACKAGE_FILTER_DIRECT = 0x00000020;

// length: in, the buffer's units; out, the units needed or written, the
// terminator included. Only the name and the publisher take part.
LONG PackageFamilyNameFromId(const PACKAGE_ID* packageId, UINT32* length, LPWSTR packageFamilyName);
// count: out, the family's installed packages. With no buffers, a family that
// has packages answers ERROR_INSUFFICIENT_BUFFER with count and bufferLength set.
LONG FindPackagesByPackageFamily(LPCWSTR packageFamilyName, UINT32 packageFilters, UINT32* count,
                                 LPWSTR* packageFullNames, UINT32* bufferLength, WCHAR* buffer,
                                 UINT32* packageProperties);
