// The open-file cache: regular files stay open between requests, with their
// attributes (and all the bytes of a file of at most 8 KB), for as long as
// nothing changes them.
//
// A change is seen through inotify: every cached file is watched, and so is
// every directory its path passes through as it is resolved, each link on the
// way followed (a link in the middle of a chain is an entry of a watched
// directory). The kernel queues the change's event before the changing call
// returns, and every look-up polls the queue first; an event about a cached
// file, a watched directory itself or an entry on a cached path empties the
// whole cache (other entries of a watched directory do not matter). A path
// found to name nothing is kept the same way, its directory watched for the
// name, so the name's creation or arrival empties the cache. A write
// through a shared mapping sends no event: every look-up also compares the
// file's size and modification time with those kept, and drops the entry
// when they differ. So the request that comes after a change never gets what
// the change replaced, and no response joins kept bytes to bytes read later. Without inotify nothing is cached, nor are
// files on network file systems, whose changes inotify does not hear of.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace halbek {

// What the cache keeps of one file; closed when the cache and the last
// request using it let go of it.
struct CachedFile {
  int fd = -1;
  FileAttributes attributes;
  std::string start;  // all the file's bytes when it is small, else none

  CachedFile() = default;
  ~CachedFile();
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  // Lends the cached file to file; file.Close gives it back.
  static void Lend(const std::shared_ptr<const CachedFile>& entry, File& file);
  // Takes over the descriptor file holds, and lends it back.
  static void TakeOver(const std::shared_ptr<CachedFile>& entry, File& file);
};

// What the cache knows of path: its file, kept and untouched since (file
// then holds it); that no entry has that name, with no change to the
// directory since that was seen; or nothing.
enum class CacheLook { kUnknown, kKept, kAbsent };
CacheLook LookInCache(std::string_view path, File& file);

// Offers a regular file OpenEntry just opened, with its stat record: the cache
// may take over its descriptor and lend it back.
void OfferToCache(std::string_view path, File& file, const struct stat& status);

// Offers a path OpenEntry found no entry for (an access file or a
// precompressed sibling that is not there, asked for on every request): the
// cache may remember the absence while the directories on the way stay as
// they are.
void OfferAbsenceToCache(std::string_view path);

}  // namespace halbek
