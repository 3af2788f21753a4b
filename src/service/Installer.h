// Registration of the service: the systemd unit file on Linux, the command line the Windows
// service control manager runs the service with.
#pragma once

#include <string>
#include <string_view>

namespace orbitrace {

inline constexpr char kDefaultUnitDir[] = "/etc/systemd/system";
inline constexpr char kUnitFileName[] = "OrbitraceService.service";

// Text of the unit that runs `executable` with `run --program-dir programDir`.
std::string BuildUnitFile(const std::string& executable, const std::string& programDir);

// Quotes one word for a unit file's ExecStart= or path setting.
std::string QuoteUnitWord(const std::string& word);

// One argument as it is written on a Windows command line: unchanged when it needs no quotes,
// otherwise in quotes with the backslashes and quotes inside escaped so that the C run-time reads
// the argument back unchanged.
std::string QuoteCommandLineWord(const std::string& word);

// The command line the service control manager runs `executable` with: the executable alone, or
// with `--program-dir programDir` when a program folder is given.
std::string BuildServiceCommandLine(const std::string& executable, const std::string& programDir);

// The program of a registered command line: its first word, quoted or not. An unquoted program
// path that holds spaces (as older registrations have it) is taken up to its ".exe".
std::string CommandLineProgram(std::string_view commandLine);

}  // namespace orbitrace
