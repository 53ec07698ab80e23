// Compressed copies of static files, kept in a directory of bounded size
// (CompressCache, CompressCacheSize) so that a file is compressed once, not
// on every request.
//
// A copy is named by what the file's entity tag is made of (identity, size,
// modification time) and the coding, so a changed file never finds the copy
// of its earlier content: its next request makes a new one, and the old one
// ages out. Copies are written under a temporary name and renamed into
// place, so two workers (or two processes) making the same copy at once
// never leave a mixed file: the last rename wins with a whole copy.
//
// Past the bound, the least recently used copies go first: a file asked for
// often stays, however old its copy. After a restart the copies found are
// ranked by the time they were written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "content/conditional.h"
#include "http/compress_coding.h"
#include "platform/file.h"

namespace halbek {

// Room for a file's entity tag with a coding suffix, and its NUL.
inline constexpr std::size_t kCodedEntityTagSize = kEntityTagSize + 8;

// The strong entity tag of a file sent in coding: the file's quoted tag with
// "-" and the coding's name before the closing quote ("...-zstd", "...-br",
// "...-gzip"). Identity gives the tag as it is. Returns the length written.
std::size_t FormatCodedEntityTag(std::string_view fileTag, ContentCoding coding, char* out);

class CompressCache {
 public:
  // directory: where the copies lie (made when missing); maxBytes: their bound.
  CompressCache(std::string directory, std::uint64_t maxBytes);
  CompressCache(const CompressCache&) = delete;
  CompressCache& operator=(const CompressCache&) = delete;

  // Makes the directory (and those above it) when missing, takes stock of the copies in it and
  // removes temporaries left by a process that ended while writing. Only
  // names of the cache's own pattern are ever removed. 0 or error code.
  int Open();

  enum class Result {
    Found,    // a copy was there: copy is open on it
    Made,     // the copy was made now: copy is open on it
    Busy,     // another worker is making it: send the file another way
    NotKept,  // the file cannot have a copy (too large, no identity, changed while read)
    Failed,   // a read, write or compression failed
  };

  // The copy of the file at path in coding (gzip, br or zstd); made from
  // source when there is none. source is open on the file, attributes are
  // what was seen at its open (they name the copy); source is read with
  // ReadAt, its position left alone.
  Result Acquire(const char* path, File& source, const FileAttributes& attributes, ContentCoding coding,
                 File& copy);

  // The copy of the file in coding when one is there already (copy is then
  // open on it); none is made.
  bool Find(const FileAttributes& attributes, ContentCoding coding, File& copy);

  // Whether a file of size bytes is offered a copy: a larger one is
  // compressed as it goes out, never once more for a copy that may prove
  // too large to keep.
  bool MayKeep(std::uint64_t size) const { return size <= maxBytes_ / kLargestShare; }

  // Bytes of the copies known, and their number.
  std::uint64_t Bytes() const;
  std::size_t Copies() const;

  // A copy larger than this fraction of the bound is not kept: one file must
  // not push out all the others.
  static constexpr std::uint64_t kLargestShare = 8;

 private:
  struct Entry {
    std::uint64_t size;
    std::list<std::string>::iterator use;  // place in uses_
  };

  std::string PathOf(std::string_view name) const;
  Result Make(const std::string& name, const char* path, File& source, const FileAttributes& attributes,
              ContentCoding coding, File& copy);
  // Records a copy as just used; returns the names of the copies it pushes
  // past the bound, to be removed. Called with lock_ held.
  void Record(const std::string& name, std::uint64_t size, std::list<std::string>& evicted);

  const std::string directory_;  // ends with '/'
  const std::uint64_t maxBytes_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> uses_;  // most recently used first
  std::unordered_set<std::string> making_;
  std::uint64_t bytes_ = 0;
};

// The cache of the running configuration (CompressCache under serverRoot,
// CompressCacheSize), opened at its first use; null without CompressCache,
// or when its directory cannot be made (the console says so once). A cache
// stays for the process's life: a reload that names another keeps the old
// one for the answers still under way.
CompressCache* SharedCompressCache();

}  // namespace halbek
