#include "content/compress_cache.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "config/printable.h"
#include "http/compress_stream.h"
#include "platform/console.h"
#include "platform/clock.h"
#include "platform/directory.h"
#include "platform/file_store.h"
#include "platform/system.h"

namespace halbek {
namespace {

// The source is read and the copy written in pieces of this size.
constexpr std::size_t kPieceSize = kCompressFilePiece;
// Temporaries older than this are left from a process that ended while
// writing; younger ones may still be written by another process.
constexpr std::int64_t kStaleTemporarySeconds = 600;
// Tries at a free temporary name before giving up.
constexpr int kTemporaryNameTries = 16;

std::string_view Suffix(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Gzip: return "gz";
    case ContentCoding::Brotli: return "br";
    case ContentCoding::Zstd: return "zst";
    case ContentCoding::Identity: break;
  }
  return {};
}

void PutHex(std::string& out, std::uint64_t value) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  while (count > 0) out += digits[--count];
}

// The copy's name: identity-size-seconds.nanoseconds.suffix, in hexadecimal.
std::string CopyName(const FileAttributes& attributes, ContentCoding coding) {
  std::string name;
  PutHex(name, attributes.identity);
  name += '-';
  PutHex(name, attributes.size);
  name += '-';
  PutHex(name, static_cast<std::uint64_t>(attributes.lastWriteTime));
  name += '.';
  PutHex(name, attributes.lastWriteNanoseconds);
  name += '.';
  name += Suffix(coding);
  return name;
}

bool IsHex(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether name is a copy's name; *temporary is set for a temporary one
// (a copy's name, '.', a decimal number, ".tmp").
bool IsCacheName(std::string_view name, bool* temporary) {
  *temporary = false;
  if (name.ends_with(".tmp")) {
    name.remove_suffix(4);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    for (char c : name.substr(dot + 1)) {
      if (c < '0' || c > '9') return false;
    }
    name = name.substr(0, dot);
    *temporary = true;
  }
  const std::size_t suffix = name.rfind('.');
  if (suffix == std::string_view::npos) return false;
  const std::string_view coding = name.substr(suffix + 1);
  if (coding != "gz" && coding != "br" && coding != "zst") return false;
  name = name.substr(0, suffix);
  const std::size_t first = name.find('-');
  const std::size_t second = name.find('-', first == std::string_view::npos ? 0 : first + 1);
  const std::size_t dot = name.find('.');
  if (first == std::string_view::npos || second == std::string_view::npos || dot == std::string_view::npos ||
      dot < second) {
    return false;
  }
  return IsHex(name.substr(0, first)) && IsHex(name.substr(first + 1, second - first - 1)) &&
         IsHex(name.substr(second + 1, dot - second - 1)) && IsHex(name.substr(dot + 1));
}

bool SameContent(const FileAttributes& a, const FileAttributes& b) {
  return a.identity == b.identity && a.size == b.size && a.lastWriteTime == b.lastWriteTime &&
         a.lastWriteNanoseconds == b.lastWriteNanoseconds;
}

// Numbers the temporaries of this process; the process of another number
// finds its own free name by trying.
std::atomic<std::uint64_t> gTemporaryNumber{static_cast<std::uint64_t>(MonotonicMs()) * 1000};

}  // namespace

std::size_t FormatCodedEntityTag(std::string_view fileTag, ContentCoding coding, char* out) {
  std::size_t length = fileTag.size();
  std::memcpy(out, fileTag.data(), length);
  if (coding != ContentCoding::Identity && length >= 2 && fileTag.back() == '"') {
    const std::string_view name = CodingName(coding);
    out[length - 1] = '-';
    std::memcpy(out + length, name.data(), name.size());
    length += name.size();
    out[length++] = '"';
  }
  out[length] = '\0';
  return length;
}
static_assert(kCodedEntityTagSize >= kEntityTagSize + 5, "a tag with \"-zstd\" fits");

CompressCache::CompressCache(std::string directory, std::uint64_t maxBytes)
    : directory_(directory.ends_with('/') ? std::move(directory) : std::move(directory) + '/'),
      maxBytes_(maxBytes) {}

std::string CompressCache::PathOf(std::string_view name) const {
  std::string path = directory_;
  path += name;
  return path;
}

int CompressCache::Open() {
  // The directories above it first, as far as they are missing; only the
  // last one's failure counts.
  for (std::size_t slash = directory_.find('/', 1); slash + 1 < directory_.size();
       slash = directory_.find('/', slash + 1)) {
    MakeDirectory(directory_.substr(0, slash).c_str());
  }
  const int made = MakeDirectory(directory_.c_str());
  if (made != 0) return made;
  struct Found {
    std::string name;
    std::uint64_t size;
    std::int64_t written;
    std::uint32_t writtenNanoseconds;
  };
  std::vector<Found> copies;
  std::vector<std::string> stale;
  const std::int64_t now = SecondsNow();
  DirSearch search;
  DirEntry entry;
  for (bool more = search.First(directory_.c_str(), entry); more; more = search.Next(entry)) {
    bool temporary = false;
    if (entry.attributes.directory || !IsCacheName(entry.name, &temporary)) continue;
    if (temporary) {
      if (now - entry.attributes.lastWriteTime > kStaleTemporarySeconds) stale.push_back(entry.name);
      continue;
    }
    copies.push_back({entry.name, entry.attributes.size, entry.attributes.lastWriteTime,
                      entry.attributes.lastWriteNanoseconds});
  }
  search.Close();
  for (const std::string& name : stale) RemoveFile(PathOf(name).c_str());
  // Oldest first, so the newest end up the most recently used.
  std::sort(copies.begin(), copies.end(), [](const Found& a, const Found& b) {
    return a.written != b.written ? a.written < b.written : a.writtenNanoseconds < b.writtenNanoseconds;
  });
  std::list<std::string> evicted;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const Found& copy : copies) Record(copy.name, copy.size, evicted);
  }
  for (const std::string& name : evicted) RemoveFile(PathOf(name).c_str());
  return 0;
}

void CompressCache::Record(const std::string& name, std::uint64_t size, std::list<std::string>& evicted) {
  auto found = entries_.find(name);
  if (found != entries_.end()) {
    bytes_ -= found->second.size;
    uses_.erase(found->second.use);
    entries_.erase(found);
  }
  uses_.push_front(name);
  entries_.emplace(name, Entry{size, uses_.begin()});
  bytes_ += size;
  while (bytes_ > maxBytes_ && uses_.size() > 1) {
    const std::string& oldest = uses_.back();
    auto entry = entries_.find(oldest);
    bytes_ -= entry->second.size;
    evicted.push_back(oldest);
    entries_.erase(entry);
    uses_.pop_back();
  }
}

CompressCache::Result CompressCache::Acquire(const char* path, File& source, const FileAttributes& attributes,
                                             ContentCoding coding, File& copy) {
  // Without an identity two files could share a name.
  if (coding == ContentCoding::Identity || attributes.identity == 0 || attributes.directory) {
    return Result::NotKept;
  }
  const std::string name = CopyName(attributes, coding);
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = entries_.find(name);
    if (found != entries_.end()) {
      uses_.splice(uses_.begin(), uses_, found->second.use);
    } else if (making_.contains(name)) {
      return Result::Busy;
    }
  }
  // Known or not, a copy may lie there: one made by another process. Copies
  // are only ever renamed into place or removed, never written where they
  // lie, so one the open-file cache keeps open is as good as a new open.
  if (copy.OpenEntry(PathOf(name).c_str()) == 0) {
    FileAttributes copyAttributes;
    if (copy.GetAttributes(copyAttributes) && !copyAttributes.directory) {
      std::list<std::string> evicted;
      {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = entries_.find(name);
        if (found == entries_.end() || found->second.size != copyAttributes.size) {
          Record(name, copyAttributes.size, evicted);
        }
      }
      for (const std::string& old : evicted) RemoveFile(PathOf(old).c_str());
      return Result::Found;
    }
    copy.Close();
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = entries_.find(name);
    if (found != entries_.end()) {  // gone from the disk
      bytes_ -= found->second.size;
      uses_.erase(found->second.use);
      entries_.erase(found);
    }
    if (!making_.insert(name).second) return Result::Busy;
  }
  const Result result = Make(name, path, source, attributes, coding, copy);
  std::lock_guard<std::mutex> hold(lock_);
  making_.erase(name);
  return result;
}

CompressCache::Result CompressCache::Make(const std::string& name, const char* path, File& source,
                                          const FileAttributes& attributes, ContentCoding coding, File& copy) {
  // A source as large as the bound could not be kept beside anything else.
  if (attributes.size > maxBytes_) return Result::NotKept;
  NewFile temporary;
  std::string temporaryPath;
  int created = -1;
  for (int attempt = 0; attempt < kTemporaryNameTries && created != 0; ++attempt) {
    temporaryPath = PathOf(name) + '.' + std::to_string(gTemporaryNumber.fetch_add(1)) + ".tmp";
    created = temporary.Create(temporaryPath.c_str());
    if (created != 0 && !IsNameTaken(created)) return Result::Failed;
  }
  if (created != 0) return Result::Failed;

  Compressor& compressor = Compressor::ForThread(coding);
  bool ok = compressor.Begin(attributes.size) == 0;
  std::string packed;
  std::uint64_t written = 0;
  std::vector<char> piece(kPieceSize);
  for (std::uint64_t offset = 0; ok;) {
    const long got = source.ReadAt(piece.data(), piece.size(), offset);
    if (got < 0) {
      ok = false;
      break;
    }
    offset += static_cast<std::uint64_t>(got);
    const bool last = got == 0;
    ok = compressor.Write(std::string_view(piece.data(), static_cast<std::size_t>(got)),
                          last ? CompressFlush::Finish : CompressFlush::None, packed) == 0;
    if (ok && (last || packed.size() >= kPieceSize)) {
      ok = temporary.WriteAll(packed.data(), packed.size());
      written += packed.size();
      packed.clear();
    }
    if (last) break;
  }
  if (temporary.Close() != 0) ok = false;
  // The file must still be what its attributes say: one changed while it
  // was read would leave a mixed copy under the old name.
  // (Looked at through a new open: a look by name does not tell the
  // identity everywhere.)
  FileAttributes now;
  File again;
  const bool unchanged =
      ok && again.OpenRead(path) == 0 && again.GetAttributes(now) && SameContent(now, attributes);
  again.Close();
  const bool fits = written <= maxBytes_ / kLargestShare;
  if (!ok || !unchanged || !fits) {
    RemoveFile(temporaryPath.c_str());
    return ok ? Result::NotKept : Result::Failed;
  }
  const std::string finalPath = PathOf(name);
  if (RenameFile(temporaryPath.c_str(), finalPath.c_str()) != 0) {
    // Where a copy in use cannot be replaced, the one there is just as good.
    RemoveFile(temporaryPath.c_str());
    return copy.OpenRead(finalPath.c_str()) == 0 ? Result::Found : Result::Failed;
  }
  std::list<std::string> evicted;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Record(name, written, evicted);
  }
  for (const std::string& old : evicted) RemoveFile(PathOf(old).c_str());
  return copy.OpenRead(finalPath.c_str()) == 0 ? Result::Made : Result::Failed;
}

bool CompressCache::Find(const FileAttributes& attributes, ContentCoding coding, File& copy) {
  if (coding == ContentCoding::Identity || attributes.identity == 0 || attributes.directory) return false;
  const std::string name = CopyName(attributes, coding);
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = entries_.find(name);
    if (found == entries_.end()) return false;
    uses_.splice(uses_.begin(), uses_, found->second.use);
  }
  FileAttributes copyAttributes;
  return copy.OpenEntry(PathOf(name).c_str()) == 0 && copy.GetAttributes(copyAttributes) &&
         !copyAttributes.directory;
}

std::uint64_t CompressCache::Bytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return bytes_;
}

std::size_t CompressCache::Copies() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

CompressCache* SharedCompressCache() {
  const ServerConfig& config = Config();
  if (config.compressCache.empty()) return nullptr;
  // Each thread remembers the last one it was given: the common case takes
  // no lock.
  struct Remembered {
    std::string serverRoot;
    std::string directory;
    int sizeMb = 0;
    CompressCache* cache = nullptr;
  };
  thread_local Remembered last;
  if (last.cache != nullptr && last.sizeMb == config.compressCacheSizeMb && last.directory == config.compressCache &&
      last.serverRoot == config.serverRoot) {
    return last.cache;
  }
  struct Made {
    std::string directory;
    std::uint64_t bytes;
    std::unique_ptr<CompressCache> cache;  // null: its directory could not be made
  };
  static std::mutex lock;
  static std::vector<Made> made;
  std::string directory = config.serverRoot + config.compressCache;
  const std::uint64_t bytes = static_cast<std::uint64_t>(config.compressCacheSizeMb) * 1024 * 1024;
  std::lock_guard<std::mutex> hold(lock);
  for (const Made& one : made) {
    if (one.directory == directory && one.bytes == bytes) {
      last = {config.serverRoot, config.compressCache, config.compressCacheSizeMb, one.cache.get()};
      return one.cache.get();
    }
  }
  auto cache = std::make_unique<CompressCache>(directory, bytes);
  if (const int error = cache->Open(); error != 0) {
    ConsolePrintf("CompressCache %s cannot be made (%s): files are compressed for each answer\r\n",
                  Printable(directory).c_str(), Printable(ErrorMessage(error)).c_str());
    cache.reset();
  }
  made.push_back({std::move(directory), bytes, std::move(cache)});
  last = {config.serverRoot, config.compressCache, config.compressCacheSizeMb, made.back().cache.get()};
  return made.back().cache.get();
}

}  // namespace halbek
