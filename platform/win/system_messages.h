#pragma once
// The system message table: the text Windows keeps for an error number, as
// failure lines quote it.
#include "platform/win/types.h"

constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// FORMAT_MESSAGE_FROM_SYSTEM only (inserts are never expanded). Returns the
// characters written without the terminator (the text ends in "\r\n" as
// Windows' does); 0 with ERROR_MR_MID_NOT_FOUND when the table has no text,
// or with ERROR_INSUFFICIENT_BUFFER when it does not fit.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     void* arguments);
