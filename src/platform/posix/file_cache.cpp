#include "platform/posix/file_cache.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace halbek {

namespace {

// Files kept at most, and at most one descriptor in kDescriptorShare of the
// process's limit: connections need them more. Past it new files are served
// uncached until a change empties the cache.
constexpr std::size_t kMaxCachedFiles = 256;
constexpr std::size_t kDescriptorShare = 16;
// The first bytes kept of each file: what the first send of a response carries.
constexpr std::size_t kCachedStartBytes = 8192;
// Watches asked for at most between two changes (the kernel bounds them per user).
constexpr int kMaxWatches = 8192;

// A file's changes: its bytes, its attributes, its end or its move.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// A directory's changes that can make a path name another file or none:
// entries coming and going, and its own permissions, end and move.
constexpr std::uint32_t kDirectoryEvents = IN_ONLYDIR | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                           IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

struct Cache {
  std::mutex lock;
  // The inotify descriptor; -1 until the first file is offered. Read without
  // the lock only to poll it, with the emptyings counted before: an emptying
  // since (which may have closed it) sends the look through CatchUpLocked.
  std::atomic<int> events{-1};
  std::atomic<std::uint64_t> emptyings{0};
  bool unavailable = false;
  std::size_t mostFiles = 0;  // set when inotify starts
  int watches = 0;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>, PathHash, std::equal_to<>> files;
  // Per directory watch, the names in it that lie on a cached path: an event
  // about another entry (a busy /tmp above the documents) changes nothing.
  std::unordered_map<int, std::vector<std::string>> namesOnPaths;
};
// Lives as long as the process: workers are never joined.
Cache& cache = *new Cache;

// Drops every file and every watch: a new inotify instance starts with none.
void EmptyLocked() {
  cache.emptyings.fetch_add(1);
  cache.files.clear();
  if (cache.events >= 0) ::close(cache.events);
  cache.events = -1;
  cache.watches = 0;
  cache.namesOnPaths.clear();
}

// Whether an event can change what a cached path names or holds: any event
// about a watched file or directory itself, or about an entry on a path.
bool MattersLocked(const inotify_event& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0 || event.len == 0) return true;
  const auto found = cache.namesOnPaths.find(event.wd);
  if (found == cache.namesOnPaths.end()) return true;
  const std::string_view name(event.name);  // the kernel pads the name with NULs
  return std::find(found->second.begin(), found->second.end(), name) != found->second.end();
}

// Whether a change may have come since the last look. Without the lock: the
// queue is emptied only under the lock, after the cache (so a look that finds
// it empty cannot see a file it named).
bool ChangeWaiting(std::uint64_t& emptyings) {
  emptyings = cache.emptyings.load();
  pollfd watch{cache.events.load(), POLLIN, 0};
  if (watch.fd < 0) return true;
  int ready;
  do {
    ready = ::poll(&watch, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

// Reads what changed since the last look; a change that matters empties the
// cache.
void CatchUpLocked() {
  // Room for several events, each with its name.
  alignas(inotify_event) char buffer[4 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t got = ::read(cache.events, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      EmptyLocked();  // a queue that cannot be read
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (MattersLocked(*event)) {
        EmptyLocked();
        return;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Watches path; a directory's watch then also reports nameInside, the entry
// on the way to a cached file.
bool WatchLocked(const char* path, std::uint32_t events, std::string_view nameInside = {}) {
  if (cache.watches >= kMaxWatches) return false;
  ++cache.watches;
  const int watch = ::inotify_add_watch(cache.events, path, events);
  if (watch < 0) return false;
  if (nameInside.empty()) return true;
  try {
    std::vector<std::string>& names = cache.namesOnPaths[watch];
    if (std::find(names.begin(), names.end(), nameInside) == names.end()) names.emplace_back(nameInside);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Watches every directory on path, from the root to its last one, each for
// the entry on the path.
bool WatchDirectoriesLocked(std::string_view path) {
  std::string prefix;
  prefix.reserve(path.size());
  auto nameAfter = [path](std::size_t start) {
    const std::size_t end = path.find('/', start);
    return path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  };
  if (!path.starts_with('/')) {
    if (!WatchLocked(".", kDirectoryEvents, nameAfter(0))) return false;
  }
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const std::string_view name = nameAfter(slash + 1);
    if (name.empty()) continue;  // "//" within the path
    prefix.assign(path.substr(0, slash == 0 ? 1 : slash));
    if (!WatchLocked(prefix.c_str(), kDirectoryEvents, name)) return false;
  }
  return true;
}

// Network and user-space file systems change files without telling inotify:
// their files are never kept.
bool OnLocalFileSystem(int fd) {
  constexpr unsigned long kRemote[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x65735546,  // FUSE
      0x00C36400,  // Ceph
      0x01021997,  // 9P
      0x5346414F,  // AFS
      0x6B414653,  // kAFS
      0x73757245,  // Coda
      0x01161970,  // GFS2
      0x7461636F,  // OCFS2
      0x47504653,  // GPFS
      0x0BD00BD0,  // Lustre
  };
  struct statfs system;
  if (::fstatfs(fd, &system) != 0) return false;
  const auto type = static_cast<unsigned long>(system.f_type) & 0xFFFFFFFFUL;
  for (const unsigned long remote : kRemote) {
    if (type == remote) return false;
  }
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Watches the file and its directories, on its path and on the path it
// resolves to. Only then are its attributes and its bytes taken: whatever
// changes after the watches is seen. false when it cannot be cached.
bool WatchAndFillLocked(const std::string& path, const struct stat& opened, CachedFile& entry) {
  if (!OnLocalFileSystem(entry.fd)) return false;
  if (!WatchDirectoriesLocked(path) || !WatchLocked(path.c_str(), kFileEvents)) return false;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  const bool sameText = path == resolved;
  const bool watched = sameText || WatchDirectoriesLocked(resolved);
  std::free(resolved);
  if (!watched) return false;
  // The path must still name the file opened, unchanged since the open.
  struct stat now;
  if (::stat(path.c_str(), &now) != 0 || !SameFile(now, opened)) return false;
  const std::size_t want =
      entry.attributes.size < kCachedStartBytes ? static_cast<std::size_t>(entry.attributes.size) : kCachedStartBytes;
  entry.start.resize(want);
  std::size_t have = 0;
  while (have < want) {
    const ssize_t got = ::pread(entry.fd, entry.start.data() + have, want - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

CachedFile::~CachedFile() {
  if (fd >= 0) ::close(fd);
}

bool OpenFromCache(std::string_view path, File& file) {
  std::uint64_t emptyings;
  const bool changed = ChangeWaiting(emptyings);
  std::lock_guard guard(cache.lock);
  if (cache.files.empty()) return false;
  if (changed || emptyings != cache.emptyings.load()) CatchUpLocked();
  const auto found = cache.files.find(path);
  if (found == cache.files.end()) return false;
  CachedFile::Lend(found->second, file);
  return true;
}

void OfferToCache(std::string_view path, File& file, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return;
  std::lock_guard guard(cache.lock);
  if (cache.unavailable || (cache.events >= 0 && cache.files.size() >= cache.mostFiles)) return;
  if (cache.events < 0) {
    rlimit descriptors;
    cache.mostFiles = kMaxCachedFiles;
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY &&
        descriptors.rlim_cur / kDescriptorShare < cache.mostFiles) {
      cache.mostFiles = static_cast<std::size_t>(descriptors.rlim_cur / kDescriptorShare);
    }
    if (cache.mostFiles == 0) return;
    cache.events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (cache.events < 0) {
      // Without inotify nothing is ever cached; short of descriptors or of
      // instances, a later file tries again.
      if (errno == ENOSYS || errno == EINVAL) cache.unavailable = true;
      return;
    }
  } else {
    CatchUpLocked();  // changes before these watches must not empty the cache later
    if (cache.events < 0) return;
  }
  // Made only for a file the cache will try to keep: a full cache costs a
  // miss nothing but the look above.
  std::shared_ptr<CachedFile> entry;
  std::string key;
  try {
    entry = std::make_shared<CachedFile>();
    key.assign(path);
  } catch (const std::bad_alloc&) {
    return;
  }
  CachedFile::TakeOver(entry, file);
  if (!WatchAndFillLocked(key, status, *entry)) return;  // file keeps the descriptor through entry
  try {
    cache.files.emplace(std::move(key), entry);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace halbek
