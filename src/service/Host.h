// Program entry: the command line (run, install, uninstall, status, --help, --version) and the
// host that drives the service module's handlers in the order of its life cycle.
#pragma once

#include <string>
#include <vector>

namespace orbitrace {

// `words`: the program's arguments (UTF-8), its name left out.
int ProgramMain(const std::vector<std::string>& words);

}  // namespace orbitrace
