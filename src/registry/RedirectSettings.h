// Settings of data forwarding to other servers (also called Redirectmodule). Forwarding itself
// is not part of this server: it keeps the per-server settings folders under Redirect and moves
// the old single-server keys of OrbitraceServer.ini into that layout at start.
#pragma once

#include <string>

#include "platform/IniFile.h"

namespace orbitrace {

// Moves the old single-server keys of section REDIRECT into `redirectDir` (ending in the path
// separator): when RedirectEnable is not 0 and RedirectServer and RedirectPort are set, the folder
// "<server>-<port>" is created there (one level) and, only when it was created now, its
// Settings.ini gets Period, RedirectAll and Format in section COMMON. The caller deletes the
// old keys afterwards.
void MigrateRedirectSettings(IniFile& ini, const std::string& redirectDir);

}  // namespace orbitrace
