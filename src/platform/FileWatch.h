// Change notices for single files, so that a reader that remembers a small file's bytes can tell
// without a system call that the file has not changed since it read them. Linux reports the
// changes through inotify, read by a thread of the watcher's own; on Windows nothing is watched
// (Add() gives nothing), and readers look at the file as before.
#pragma once

#include <memory>
#include <string>

namespace orbitrace {

class FileWatcher {
 public:
  // What a watch shares with the watcher: the flag the notices set.
  struct State;

  // A watch of one file and of the folder that holds it. Changed() turns true once the file's
  // bytes, attributes or links change (written, truncated, made read-only, replaced by a
  // rename, deleted) or the folder is renamed or deleted, and stays true. A notice reaches the
  // flag a moment after the change: as soon as the watcher's thread has read it.
  class Watch {
   public:
    Watch(std::shared_ptr<State> file, std::shared_ptr<State> folder);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    bool Changed() const;

   private:
    std::shared_ptr<State> file_;
    std::shared_ptr<State> folder_;
  };

  FileWatcher();
  // Every watch must be gone first.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Which changes of the file a watch reports.
  enum class Notices {
    Any,  // every change listed at Watch
    // All but writes and truncation: for a file that its watcher writes itself, and wants to
    // know only whether it still stands at its name, with the same attributes.
    NameOrAttributes,
  };

  // A watch of the file at `path` as it is now, or null when it cannot be watched: no such
  // file, no watch left (the system's limit), or a system without notices. Any thread.
  std::shared_ptr<const Watch> Add(const std::string& path, Notices notices = Notices::Any);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether every change to the files under `folder` passes through this machine's kernel, so that
// a FileWatcher is told of it: a local disk or memory file system. A network or cluster file
// system is also changed by other machines, which no notice here reports. False where that is
// not known (Windows).
bool ChangesSeenLocally(const std::string& folder);

}  // namespace orbitrace
