// On Windows the ANSI code page is the one the system is set to (CP_ACP).
#include "platform/TextCodec.h"
#include "platform/win32/WinApi.h"

namespace orbitrace {

unsigned AnsiCodePage() {
  return GetACP();
}

std::string AnsiToUtf8(std::string_view ansi) {
  if (ansi.empty()) return std::string();
  const int size = static_cast<int>(ansi.size());
  const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, nullptr, 0);
  if (n <= 0) return std::string();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, wide.data(), n);
  return win32::Narrow(wide);
}

std::string Utf8ToAnsi(std::string_view utf8) {
  const std::wstring wide = win32::Widen(utf8);
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  // A system whose ANSI code page is UTF-8 refuses a replacement character.
  const char* replacement = GetACP() == CP_UTF8 ? nullptr : "?";
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, replacement, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), size, out.data(), n, replacement, nullptr);
  return out;
}

}  // namespace orbitrace
