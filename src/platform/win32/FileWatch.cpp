/*
 * Gives FileWatcher empty state on Windows: Add returns no watch and ChangesSeenLocally always
 * answers false.
 */
#include "platform/FileWatch.h"

#include <utility>

namespace orbitrace {

// Windows: no notices are read; every reader looks at its files.
struct FileWatcher::State {};
struct FileWatcher::Impl {};

FileWatcher::Watch::Watch(std::shared_ptr<State> file, std::shared_ptr<State> folder)
    : file_(std::move(file)), folder_(std::move(folder)) {}

FileWatcher::Watch::~Watch() = default;

// Every call reports a change, so a holder re-examines its files each time.
bool FileWatcher::Watch::Changed() const {
  return true;
}

FileWatcher::FileWatcher() : impl_(std::make_unique<Impl>()) {}

FileWatcher::~FileWatcher() = default;

std::shared_ptr<const FileWatcher::Watch> FileWatcher::Add(const std::string&, Notices) {
  return nullptr;
}

bool ChangesSeenLocally(const std::string&) {
  return false;
}

}  // namespace orbitrace
