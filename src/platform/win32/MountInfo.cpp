#include "platform/MountInfo.h"

namespace orbitrace {

// Windows keeps no list of mounts whose options say how a network file system caches: nothing
// is known.
FolderMount FindFolderMount(const std::string&) {
  return {};
}

}  // namespace orbitrace
