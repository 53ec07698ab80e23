#include "platform/process.h"
#include "platform/posix/last_errno.h"

#include "platform/file.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/peer_waits.h"
#include "platform/wait_hook.h"

namespace halbek {

namespace {

// The process groups of the children not yet reaped, so that the server's end can
// end them: a program left running would outlive the server unseen.
std::mutex& childrenLock = *new std::mutex;
std::vector<pid_t>& liveChildren = *new std::vector<pid_t>;

void AddLiveChild(pid_t pid) {
  std::lock_guard lock(childrenLock);
  liveChildren.push_back(pid);
}

void RemoveLiveChild(pid_t pid) {
  std::lock_guard lock(childrenLock);
  std::erase(liveChildren, pid);
}

void ReapNow(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  RemoveLiveChild(pid);
}

// Children released while they still ran: one reaper thread for all of them
// looks for their ends, soon after each comes under load (every
// kFirstSweepMs), less often while none ends (up to kLastSweepMs apart).
constexpr int kFirstSweepMs = 10;
constexpr int kLastSweepMs = 500;
constexpr int kReaperIdleMs = 5000;
std::condition_variable& orphansAdded = *new std::condition_variable;
std::vector<pid_t>& orphans = *new std::vector<pid_t>;
bool reaperStarted = false;

// Reaps the orphans that have ended; true when one had. Under childrenLock.
bool SweepOrphansLocked() {
  const auto ended = std::erase_if(orphans, [](pid_t pid) {
    pid_t done;
    do {
      done = ::waitpid(pid, nullptr, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) return false;
    std::erase(liveChildren, pid);
    return true;
  });
  return ended > 0;
}

void* ReapOrphans(void*) {
  std::unique_lock lock(childrenLock);
  int sweepMs = kFirstSweepMs;
  for (;;) {
    if (orphans.empty()) {
      // Idle for long, it ends: the next orphan starts another.
      if (!orphansAdded.wait_for(lock, std::chrono::milliseconds(kReaperIdleMs),
                                 [] { return !orphans.empty(); })) {
        reaperStarted = false;
        return nullptr;
      }
      sweepMs = kFirstSweepMs;
    } else {
      orphansAdded.wait_for(lock, std::chrono::milliseconds(sweepMs));
    }
    sweepMs = SweepOrphansLocked() ? kFirstSweepMs : std::min(sweepMs * 2, kLastSweepMs);
  }
}

// Starts the reaper, under childrenLock. It takes no process signal: those
// belong to the console or service thread.
bool StartReaperLocked() {
  if (reaperStarted) return true;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    reaperStarted = pthread_create(&thread, &attributes, ReapOrphans, nullptr) == 0;
    pthread_attr_destroy(&attributes);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return reaperStarted;
}

// Keeps a pipe end off descriptors 0-2, which the child's dup2 calls overwrite.
int AboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The program to start: a name without '/' is looked up in the server's PATH;
// a relative path counts from the server's working directory, not the child's.
int ResolveProgram(const std::string& name, std::string& program) {
  if (name.find('/') != std::string::npos) {
    if (name[0] == '/') {
      program = name;
      return 0;
    }
    char* here = ::getcwd(nullptr, 0);
    if (here == nullptr) return LastErrno();
    program = here;
    std::free(here);
    program += '/';
    program += name;
    return 0;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  int error = ENOENT;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate(dir.empty() ? "." : dir);
    candidate += '/';
    candidate += name;
    struct stat status;
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = std::move(candidate);
        return 0;
      }
      error = EACCES;
    }
    if (colon == std::string_view::npos) return error;
    rest.remove_prefix(colon + 1);
  }
}

// The command line's words, each ended by a NUL in words, with pointers to
// them (and a closing null) in arguments. Words are split at runs of blanks;
// a double quote opens or closes a part in which blanks belong to the word,
// and is itself dropped. 0, ENOENT for no word, EINVAL for an open quote.
int SplitCommandLine(const char* commandLine, std::string& words, std::vector<char*>& arguments) {
  const std::string_view line(commandLine != nullptr ? commandLine : "");
  words.clear();
  words.reserve(line.size() + 1);
  std::vector<std::size_t> starts;
  bool inWord = false;
  bool quoted = false;
  for (const char c : line) {
    if (!quoted && IsBlank(c)) {
      if (inWord) words.push_back('\0');
      inWord = false;
      continue;
    }
    if (!inWord) starts.push_back(words.size());
    inWord = true;
    if (c == '"') {
      quoted = !quoted;
    } else {
      words.push_back(c);
    }
  }
  if (quoted) return EINVAL;
  if (inWord) words.push_back('\0');
  if (starts.empty()) return ENOENT;
  arguments.clear();
  for (const std::size_t start : starts) arguments.push_back(&words[start]);
  arguments.push_back(nullptr);
  return 0;
}

// Owns the spawn attribute objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool haveActions = false;
  bool haveAttributes = false;
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttributes) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

long PipeEnd::Read(char* buffer, std::size_t size, int timeoutMs) {
  if (handle_ < 0) return 0;
  if (!WaitForPeer(static_cast<int>(handle_), POLLIN, timeoutMs)) return -1;
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN && WaitForPeer(static_cast<int>(handle_), POLLIN, timeoutMs)) continue;
    return 0;
  }
}

long PipeEnd::WriteAll(const char* buffer, std::size_t size, int timeoutMs) {
  if (handle_ < 0) return -1;
  const int fd = static_cast<int>(handle_);
  // Non-blocking, so that a write never waits longer than the time-out.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = ::write(fd, buffer + done, size - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return -1;  // EPIPE: the reader went away
    if (!WaitForPeer(fd, POLLOUT, timeoutMs)) return -1;
  }
  return static_cast<long>(done);
}

bool PipeEnd::AtEnd() const {
  if (handle_ < 0) return true;
  pollfd end{static_cast<int>(handle_), POLLIN, 0};
  return ::poll(&end, 1, 0) == 1 && (end.revents & POLLHUP) != 0 && (end.revents & POLLIN) == 0;
}

bool PipeEnd::Readable() const {
  if (handle_ < 0) return false;
  pollfd ready{static_cast<int>(handle_), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

void PipeEnd::Close() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

int CreatePipe(PipeEnd& readEnd, PipeEnd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return LastErrno();
  readEnd.Adopt(fds[0]);
  writeEnd.Adopt(fds[1]);
  return 0;
}

void ChildProcess::Kill() {
  // Not yet reaped, so the process group number cannot have been reused.
  if (pid_ > 0) ::kill(-static_cast<pid_t>(pid_), SIGKILL);
}

void ChildProcess::Release() {
  if (pid_ <= 0) return;
  const pid_t pid = static_cast<pid_t>(pid_);
  pid_ = -1;
  pid_t done;
  do {
    done = ::waitpid(pid, nullptr, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != 0) {  // reaped, or not ours to reap
    RemoveLiveChild(pid);
    return;
  }
  std::unique_lock lock(childrenLock);
  const bool first = orphans.empty();
  try {
    orphans.push_back(pid);
  } catch (const std::bad_alloc&) {
    lock.unlock();
    ReapNow(pid);
    return;
  }
  if (!StartReaperLocked()) {
    orphans.pop_back();
    lock.unlock();
    ReapNow(pid);  // never leave a zombie
    return;
  }
  if (first) orphansAdded.notify_one();
}

int SpawnProcess(const char* commandLine, const char* workingDirectory,
                 const char* environmentBlock, PipeEnd& stdinWrite, PipeEnd& stdoutRead,
                 ChildProcess& child, const File* stdinFile) {
  BeforeWait();  // the whole exchange with the program is slow next to a file
  std::string words;
  std::vector<char*> arguments;
  if (const int error = SplitCommandLine(commandLine, words, arguments); error != 0) {
    return errno = error;
  }

  std::vector<char*> environment;
  if (environmentBlock != nullptr) {
    for (const char* entry = environmentBlock; *entry != '\0'; entry += std::strlen(entry) + 1) {
      environment.push_back(const_cast<char*>(entry));
    }
  }
  environment.push_back(nullptr);

  std::string program;
  if (const int error = ResolveProgram(arguments[0], program); error != 0) return errno = error;

  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return LastErrno();
  PipeEnd inputRead, inputWrite;
  inputRead.Adopt(AboveStandardStreams(input[0]));
  inputWrite.Adopt(input[1]);
  if (::pipe2(output, O_CLOEXEC) != 0) return LastErrno();
  PipeEnd outputRead, outputWrite;
  outputRead.Adopt(output[0]);
  outputWrite.Adopt(AboveStandardStreams(output[1]));
  if (!inputRead.IsOpen() || !outputWrite.IsOpen()) return LastErrno();
  // A file given as the input is duplicated onto it as it is (its position
  // with it); the pipe then goes unused.
  const int childIn = static_cast<int>(stdinFile != nullptr ? stdinFile->NativeHandle() : inputRead.NativeHandle());
  const int childOut = static_cast<int>(outputWrite.NativeHandle());

  SpawnSetup setup;
  int error = posix_spawn_file_actions_init(&setup.actions);
  if (error != 0) return errno = error;
  setup.haveActions = true;
  error = posix_spawnattr_init(&setup.attributes);
  if (error != 0) return errno = error;
  setup.haveAttributes = true;

  if ((error = posix_spawn_file_actions_adddup2(&setup.actions, childIn, STDIN_FILENO)) != 0 ||
      (error = posix_spawn_file_actions_adddup2(&setup.actions, childOut, STDOUT_FILENO)) != 0 ||
      (error = posix_spawn_file_actions_adddup2(&setup.actions, childOut, STDERR_FILENO)) != 0) {
    return errno = error;
  }
  if (workingDirectory != nullptr && workingDirectory[0] != '\0') {
    error = posix_spawn_file_actions_addchdir_np(&setup.actions, workingDirectory);
    if (error != 0) return errno = error;
  }
  // The server blocks and ignores signals a CGI program must have.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  // A group of its own, not a session: a new session is also a scheduling
  // group of its own on Linux, weighing as much as the whole server, and
  // busy programs then kept the server's threads from the processor.
  error = posix_spawnattr_setflags(
      &setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error != 0) return errno = error;

  pid_t pid = -1;
  error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                      arguments.data(), environment.data());
  if (error != 0) return errno = error;

  child.Release();
  child.NativeHandle() = pid;
  AddLiveChild(pid);
  // Our copies of the child's ends go, so its output ends when the child closes it.
  inputRead.Close();
  outputWrite.Close();
  if (stdinFile == nullptr) stdinWrite = std::move(inputWrite);
  stdoutRead = std::move(outputRead);
  return 0;
}

void EndChildProcesses() {
  std::lock_guard lock(childrenLock);
  for (const pid_t pid : liveChildren) ::kill(-pid, SIGKILL);
}

}  // namespace halbek
