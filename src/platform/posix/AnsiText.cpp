// On Linux the ANSI code page is CP1251: the code page of the files that come from the Windows
// machines of an installation.
#include "platform/TextCodec.h"

namespace orbitrace {

unsigned AnsiCodePage() {
  return 1251;
}

std::string AnsiToUtf8(std::string_view ansi) {
  return Cp1251ToUtf8(ansi);
}

std::string Utf8ToAnsi(std::string_view utf8) {
  return Utf8ToCp1251(utf8);
}

}  // namespace orbitrace
