// The Windows API for the win32/ implementations, with the macros that would rename this
// project's own functions (DeleteFile, SendMessage...) taken back, and conversions between the
// UTF-8 strings the rest of the code uses and the UTF-16 strings of the wide API.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#undef DeleteFile
#undef SendMessage
#undef CreateMutex
#undef GetCurrentTime
#undef Yield

#include <string>
#include <string_view>

namespace orbitrace::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// A HANDLE kept in the intptr_t fields of the portable headers (INVALID_HANDLE_VALUE is -1).
inline HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
inline intptr_t FromHandle(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

}  // namespace orbitrace::win32
