/*
 * Builds the texts that register the service and reads one back. BuildUnitFile writes a systemd
 * unit whose paths QuoteUnitWord quotes, BuildServiceCommandLine writes a Windows command line
 * whose words QuoteCommandLineWord escapes for the C run-time, and CommandLineProgram takes the
 * program path out of a registered command line.
 */
#include "service/Installer.h"

#include <cctype>
#include <string>

#include "service/OrbitraceService.h"

namespace orbitrace {

// Every word is quoted, even one without spaces. A quote or backslash gets a backslash in front,
// and each % is doubled so systemd does not read it as a specifier: a%b"c becomes "a%%b\"c".
std::string QuoteUnitWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');  // specifiers
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string BuildUnitFile(const std::string& executable, const std::string& programDir) {
  std::string u;
  u += "[Unit]\n";
  u += "Description=";
  u += kServiceDescription;
  u += "\n";
  u += "Wants=network-online.target\n";
  u += "After=network-online.target\n";
  u += "\n[Service]\n";
  u += "Type=notify\n";
  u += "ExecStart=" + QuoteUnitWord(executable) + " run --program-dir " +
       QuoteUnitWord(programDir) + "\n";
  u += "Restart=on-failure\n";
  u += "# A start the server refuses on purpose (the journal says why) would be refused again.\n";
  u += "RestartPreventExitStatus=" + std::to_string(kExitStartRefused) + "\n";
  u += "TimeoutStopSec=15\n";
  u += "# One thread and one descriptor per connection: do not cap them below what the\n";
  u += "# server is built for.\n";
  u += "TasksMax=infinity\n";
  u += "LimitNOFILE=1048576\n";
  u += "NoNewPrivileges=yes\n";
  u += "ProtectSystem=full\n";
  u += "PrivateTmp=yes\n";
  u += "ReadWritePaths=" + QuoteUnitWord(programDir) + "\n";
  u += "\n[Install]\n";
  u += "WantedBy=multi-user.target\n";
  return u;
}

std::string QuoteCommandLineWord(const std::string& word) {
  // An empty word falls through to here and comes out as a pair of quotes.
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one is doubled.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows too.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string BuildServiceCommandLine(const std::string& executable, const std::string& programDir) {
  std::string line = QuoteCommandLineWord(executable);
  if (!programDir.empty()) line += " --program-dir " + QuoteCommandLineWord(programDir);
  return line;
}

std::string CommandLineProgram(std::string_view commandLine) {
  const size_t start = commandLine.find_first_not_of(" \t");
  if (start == std::string_view::npos) return "";
  commandLine.remove_prefix(start);
  // A quoted program runs to the next quote, or to the end when none closes it: "C:\a b\s.exe" run
  // gives C:\a b\s.exe.
  if (commandLine[0] == '"') {
    const size_t close = commandLine.find('"', 1);
    return std::string(commandLine.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  std::string lower(commandLine);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The search runs on a lowered copy, so .EXE matches too. Only a match followed by a blank or
  // the end counts: in a.exex b.exe the first match is skipped.
  for (size_t exe = lower.find(".exe"); exe != std::string::npos;
       exe = lower.find(".exe", exe + 1)) {
    const size_t end = exe + 4;
    if (end == lower.size() || lower[end] == ' ' || lower[end] == '\t') {
      return std::string(commandLine.substr(0, end));
    }
  }
  return std::string(commandLine.substr(0, commandLine.find_first_of(" \t")));
}

}  // namespace orbitrace
