#include <string>
#include <vector>

#include "platform/ServiceManager.h"
#include "service/Host.h"

#ifdef _WIN32
// Windows hands the arguments over in UTF-16: the executable links with -municode.
int wmain(int argc, wchar_t** argv) {
  return orbitrace::ProgramMain(orbitrace::Utf8Arguments(argc, argv));
}
#else
int main(int argc, char** argv) {
  return orbitrace::ProgramMain(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
