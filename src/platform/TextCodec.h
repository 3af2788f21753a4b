// The text model. Strings inside the program are UTF-8. Every log, journal and list file is
// written in the single-byte Cyrillic code page CP1251. The operator's text files (the ini
// files) are read in the encoding their bytes are in (DetectTextEncoding) and converted at the
// edge. Bytes that travel on the wire, and the passwords that are compared with them, are
// never converted.
#pragma once

#include <string>
#include <string_view>

namespace orbitrace {

// Converts UTF-8 to CP1251. Characters without a CP1251 form, and malformed UTF-8 bytes, become
// '?'. ASCII passes unchanged.
std::string Utf8ToCp1251(std::string_view utf8);

// Converts CP1251 bytes back to UTF-8 (used by tests and tools that read the files back).
std::string Cp1251ToUtf8(std::string_view cp1251);

// True when `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// The ANSI code page: on Windows the one the system is set to (1251 on Russian machines), on
// Linux CP1251, the code page of the files that come from those machines. Characters without
// a form there become '?'.
unsigned AnsiCodePage();
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);

// The encoding of an operator's text file.
enum class TextEncoding { Utf8, Ansi };
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Which encoding the bytes of an operator's text file are in (`bytes` without a byte order
// mark). A UTF-8 byte order mark (`bom`) means UTF-8 on both systems. Otherwise, on Windows,
// the ANSI code page, as every Windows program of the installation writes them; on Linux,
// UTF-8 when the bytes are valid UTF-8, else the ANSI code page (a file copied from a Windows
// machine). A file of ASCII alone reads the same either way; it is taken as the encoding that
// new text is written in on that system (Windows: ANSI, Linux: UTF-8).
TextEncoding DetectTextEncoding(std::string_view bytes, bool bom);
// `bytes` in `encoding` as UTF-8, and back.
std::string DecodeText(std::string_view bytes, TextEncoding encoding);
std::string EncodeText(std::string_view utf8, TextEncoding encoding);

}  // namespace orbitrace
