#include "platform/posix/file_cache.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halbek {

namespace {

// Files kept at most, and at most one descriptor in kDescriptorShare of the
// process's limit: connections need them more. Past it new files are served
// uncached until a change empties the cache.
constexpr std::size_t kMaxCachedFiles = 256;
constexpr std::size_t kDescriptorShare = 16;
// The bytes kept of a file this small: what the first send of a response carries.
constexpr std::size_t kCachedStartBytes = 8192;
// Watches asked for at most between two changes (the kernel bounds them per user).
constexpr int kMaxWatches = 8192;
// Paths known to name nothing, kept at most. They cost no descriptor, but
// watches on their way: as many as files, so that a run of requests for
// names that are not there cannot use up the watches the files need.
constexpr std::size_t kMaxAbsentPaths = kMaxCachedFiles;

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
  std::unordered_set<std::string, PathHash, std::equal_to<>> absent;  // paths that name nothing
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
  cache.absent.clear();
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

// The directory that holds directory's last entry, as text.
std::string ParentOf(const std::string& directory) {
  if (directory == "." || directory == ".." || directory.ends_with("/..")) return directory + "/..";
  const std::size_t slash = directory.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : directory.substr(0, slash);
}

// Puts the names of path on the stack of names still to walk, first on top.
void PushNames(std::string_view path, std::vector<std::string>& names) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > start) names.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// Walks path as the system resolves it, following every link on the way,
// and watches each directory it passes through for the name it looks up
// there: a change to any directory or link met (a link in the middle of a
// chain switched to another target) is heard. With lastAbsent, a last name
// that names nothing (watched for in its directory all the same) is no
// failure: lastAbsent tells.
bool WatchResolutionLocked(std::string_view path, bool* lastAbsent = nullptr) {
  constexpr int kMaxLinks = 40;  // as the system allows before it gives up
  std::string directory = path.starts_with('/') ? "/" : ".";
  std::vector<std::string> names;
  PushNames(path, names);
  int links = 0;
  std::string entry;
  std::string target;
  while (!names.empty()) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      directory = ParentOf(directory);
      continue;
    }
    if (!WatchLocked(directory.c_str(), kDirectoryEvents, name)) return false;
    entry = directory == "/" ? "/" + name : directory + "/" + name;
    struct stat status;
    if (::lstat(entry.c_str(), &status) != 0) {
      if (lastAbsent == nullptr || errno != ENOENT || !names.empty()) return false;
      *lastAbsent = true;
      return true;
    }
    if (!S_ISLNK(status.st_mode)) {
      directory = std::move(entry);
      continue;
    }
    if (++links > kMaxLinks) return false;
    target.resize(PATH_MAX);
    const ssize_t length = ::readlink(entry.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(length));
    if (target.starts_with('/')) directory = "/";
    PushNames(target, names);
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

// Watches the file, every directory and every link met while resolving its
// path. Only then are its attributes and its bytes taken: whatever changes
// after the watches is seen. false when it cannot be cached.
bool WatchAndFillLocked(const std::string& path, const struct stat& opened, CachedFile& entry) {
  if (!OnLocalFileSystem(entry.fd)) return false;
  if (!WatchResolutionLocked(path) || !WatchLocked(path.c_str(), kFileEvents)) return false;
  // The path must still name the file opened, unchanged since the open.
  struct stat now;
  if (::stat(path.c_str(), &now) != 0 || !SameFile(now, opened)) return false;
  // Only a small file's bytes are kept, all of them: a response never joins
  // kept bytes to bytes read later from a file that may have changed.
  if (entry.attributes.size > kCachedStartBytes) return true;
  const auto want = static_cast<std::size_t>(entry.attributes.size);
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

// A write through a shared mapping changes a file without an event; its size
// or modification time tell. The entry is then dropped.
bool StillAsKept(const CachedFile& entry) {
  struct stat now;
  return ::fstat(entry.fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) == entry.attributes.size &&
         now.st_mtim.tv_sec == entry.attributes.lastWriteTime &&
         static_cast<std::uint32_t>(now.st_mtim.tv_nsec) == entry.attributes.lastWriteNanoseconds;
}

}  // namespace

CachedFile::~CachedFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

// Kept files compared with their entries that a thread remembers per turn:
// a script and its directory's access file, a page and its neighbours.
constexpr std::size_t kComparedPerTurn = 4;

// What this thread has looked at in its turn (see ForgetFileLooks): the
// change queue, and the kept files last compared with their entries. A later
// entry at the same address was made after that look, so it is as new.
struct FileLooks {
  bool changesPolled = false;
  std::array<const CachedFile*, kComparedPerTurn> compared{};
  std::size_t next = 0;  // the place the next comparison takes

  bool Compared(const CachedFile* entry) const {
    return std::find(compared.begin(), compared.end(), entry) != compared.end();
  }
  void NoteCompared(const CachedFile* entry) {
    compared[next] = entry;
    next = (next + 1) % kComparedPerTurn;
  }
};
thread_local FileLooks looks;

}  // namespace

void ForgetFileLooks() { looks = {}; }

CacheLook LookInCache(std::string_view path, File& file) {
  std::uint64_t emptyings = cache.emptyings.load();
  bool changed = false;
  if (!looks.changesPolled) {
    changed = ChangeWaiting(emptyings);
    looks.changesPolled = true;
  }
  std::lock_guard guard(cache.lock);
  if (cache.files.empty() && cache.absent.empty()) return CacheLook::kUnknown;
  if (changed || emptyings != cache.emptyings.load()) CatchUpLocked();
  const auto found = cache.files.find(path);
  if (found == cache.files.end()) return cache.absent.contains(path) ? CacheLook::kAbsent : CacheLook::kUnknown;
  if (!looks.Compared(found->second.get())) {
    if (!StillAsKept(*found->second)) {
      cache.files.erase(found);
      return CacheLook::kUnknown;
    }
    looks.NoteCompared(found->second.get());
  }
  CachedFile::Lend(found->second, file);
  return CacheLook::kKept;
}

void OfferAbsenceToCache(std::string_view path) {
  std::lock_guard guard(cache.lock);
  // The cache starts with a file (OfferToCache), never with an absence.
  if (cache.events < 0 || cache.absent.size() >= kMaxAbsentPaths) return;
  CatchUpLocked();  // changes before these watches must not empty the cache later
  if (cache.events < 0) return;
  std::string key;
  try {
    key.assign(path);
  } catch (const std::bad_alloc&) {
    return;
  }
  // Every directory on the way is watched, the last one for the name itself:
  // its creation, or an entry moved to it, is heard. The walk looks each
  // name up only after its directory is watched, so an absence it finds
  // cannot hide one made meanwhile.
  bool lastAbsent = false;
  if (!WatchResolutionLocked(key, &lastAbsent) || !lastAbsent) return;
  try {
    cache.absent.insert(std::move(key));
  } catch (const std::bad_alloc&) {
  }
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
