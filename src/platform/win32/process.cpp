#include "platform/process.h"

#include "platform/file.h"

#include <process.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/wait_hook.h"
#include "platform/win32/peer_waits.h"
#include "platform/win32/started_threads.h"
#include "platform/win32/wide.h"
// After windows.h (through wide.h).
#include <ntsecapi.h>

namespace halbek {

namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;
constexpr unsigned kReaperStackSize = 64 * 1024;
constexpr int kPipeNameAttempts = 8;

// A started child: the process, and the job that holds it and everything it
// starts. The job is made to end its processes when its last handle closes,
// so no descendant outlives the server unseen.
struct Child {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // null when the system refused a job
};

Child* AsChild(std::intptr_t handle) { return reinterpret_cast<Child*>(handle); }
HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The children not yet closed, so that the server's end can end them.
std::mutex& childrenLock = *new std::mutex;
std::vector<Child*>& liveChildren = *new std::vector<Child*>;

void AddLiveChild(Child* child) {
  std::lock_guard lock(childrenLock);
  liveChildren.push_back(child);
}

void CloseChild(Child* child) {
  {
    std::lock_guard lock(childrenLock);
    std::erase(liveChildren, child);
  }
  ::CloseHandle(child->process);
  if (child->job != nullptr) ::CloseHandle(child->job);  // ends what the child left behind
  delete child;
}

unsigned __stdcall ReapInBackground(void* argument) {
  Child* child = static_cast<Child*>(argument);
  ::WaitForSingleObject(child->process, INFINITE);
  CloseChild(child);
  return 0;
}

// A handle closed on every path out of a scope.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~OwnedHandle() { Reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void Reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Waits for the overlapped operation on handle; false when the time ran out
// or the stop came (the operation is then cancelled). transferred gets the byte count.
bool FinishOverlapped(HANDLE handle, OVERLAPPED& operation, int timeoutMs, DWORD& transferred, bool& failed) {
  failed = false;
  if (!WaitForEventPeer(operation.hEvent, timeoutMs)) {
    ::CancelIoEx(handle, &operation);
    // The operation may have completed meanwhile: take what it brought.
    if (::GetOverlappedResult(handle, &operation, &transferred, TRUE) && transferred > 0) return true;
    return false;
  }
  if (!::GetOverlappedResult(handle, &operation, &transferred, FALSE)) failed = true;
  return true;
}

// One event per pipe operation; closed when the operation is done.
struct PipeOperation {
  OVERLAPPED overlapped{};
  PipeOperation() { overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~PipeOperation() {
    if (overlapped.hEvent != nullptr) ::CloseHandle(overlapped.hEvent);
  }
  bool ok() const { return overlapped.hEvent != nullptr; }
};

// Security for the server's pipes: only the server's own account may open
// them (the default would let other local users in). Built once.
class PipeSecurity {
 public:
  PipeSecurity() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool haveUser = size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!haveUser) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
      return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
  }
  // null when the account could not be read: the pipe is then not made.
  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  std::vector<char> user_;
  std::vector<char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

// A name nobody can guess: 128 random bits from the system.
bool RandomPipeName(wchar_t (&name)[96]) {
  std::uint64_t random[2];
  if (!::RtlGenRandom(random, sizeof random)) return false;
  std::swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\pipe\\halbek-%016llx%016llx",
                static_cast<unsigned long long>(random[0]), static_cast<unsigned long long>(random[1]));
  return true;
}

// A pipe whose server end allows waits with a time-out (an anonymous pipe
// cannot): a named pipe that only this process can have created, opened once
// by this process, and that only the server's account may open. Both ends
// are non-inheritable. serverReads: data flows from the other end to the
// server end. otherOverlapped: the other end is also the server's.
int CreateServerPipe(bool serverReads, bool otherOverlapped, OwnedHandle& server, OwnedHandle& other) {
  static PipeSecurity security;
  if (security.attributes() == nullptr) return FailWith(ERROR_ACCESS_DENIED);
  for (int attempt = 0; attempt < kPipeNameAttempts; ++attempt) {
    wchar_t name[96];
    if (!RandomPipeName(name)) return LastError();
    // The first instance only: a name taken by someone else fails, never joins theirs.
    OwnedHandle created(::CreateNamedPipeW(
        name, (serverReads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                  FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBufferSize,
        kPipeBufferSize, 0, security.attributes()));
    if (created.get() == nullptr) {
      if (::GetLastError() == ERROR_ACCESS_DENIED || ::GetLastError() == ERROR_PIPE_BUSY) continue;
      return LastError();
    }
    // The other end needs attribute access too: runtimes look at their
    // standard handles before they use them.
    OwnedHandle opened(::CreateFileW(name, (serverReads ? GENERIC_WRITE : GENERIC_READ) | FILE_READ_ATTRIBUTES, 0,
                                     nullptr, OPEN_EXISTING, otherOverlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr));
    if (opened.get() == nullptr) return LastError();
    // Whoever opened the one instance must be this process.
    ULONG client = 0;
    if (::GetNamedPipeClientProcessId(created.get(), &client) && client != ::GetCurrentProcessId()) {
      return FailWith(ERROR_ACCESS_DENIED);
    }
    server.Reset(created.release());
    other.Reset(opened.release());
    return 0;
  }
  return LastError();
}

// The command line with '\' between path elements and no line breaks.
std::wstring NativeCommandText(const char* text) {
  std::string copy(text != nullptr ? text : "");
  for (char& c : copy) {
    if (c == '/') c = '\\';
    if (c == '\r' || c == '\n') c = ' ';
  }
  return Widen(copy);
}

// PATH of a child: the system's own folders, where a batch file finds the
// system's commands (find, sort, ...), and nothing of the server's PATH,
// which may name folders that other users can write to.
const std::wstring& SystemFoldersPath() {
  static const std::wstring path = [] {
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemWindowsDirectoryW(folder, MAX_PATH);
    const std::wstring root = length > 0 && length < MAX_PATH ? std::wstring(folder, length) : L"C:\\Windows";
    return L"PATH=" + root + L"\\system32;" + root + L";" + root + L"\\System32\\Wbem";
  }();
  return path;
}

// The environment block in UTF-16: NAME=value entries, each ended by NUL,
// the block ended by one more NUL. A block without PATH gets the system's.
std::wstring WideEnvironment(const char* block) {
  std::wstring wide;
  bool hasPath = false;
  if (block != nullptr) {
    for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
      hasPath = hasPath || _strnicmp(entry, "PATH=", 5) == 0;
      wide += Widen(entry);
      wide += L'\0';
    }
  }
  if (!hasPath) {
    wide += SystemFoldersPath();
    wide += L'\0';
  }
  wide += L'\0';
  return wide;
}

// A job that ends its processes when its last handle closes; null if refused.
HANDLE CreateChildJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // No crash dialog of a child may wait for a click either.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Inheritable handles exist only for the moment of one start, under this lock,
// so that a child started by another worker never receives them.
std::mutex gInheritLock;

}  // namespace

long PipeEnd::Read(char* buffer, std::size_t size, int timeoutMs) {
  if (handle_ < 0) return 0;
  PipeOperation operation;
  if (!operation.ok()) return 0;
  const HANDLE handle = AsHandle(handle_);
  const DWORD wanted = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!::ReadFile(handle, buffer, wanted, &got, &operation.overlapped)) {
    if (::GetLastError() != ERROR_IO_PENDING) return 0;  // the writer closed its end
    bool failed = false;
    if (!FinishOverlapped(handle, operation.overlapped, timeoutMs, got, failed)) return -1;
    if (failed) return 0;
  }
  return static_cast<long>(got);
}

bool PipeEnd::AtEnd() const {
  if (handle_ < 0) return true;
  DWORD available = 0;
  return !::PeekNamedPipe(AsHandle(handle_), nullptr, 0, nullptr, &available, nullptr) &&
         ::GetLastError() == ERROR_BROKEN_PIPE;
}

bool PipeEnd::Readable() const {
  if (handle_ < 0) return false;
  DWORD available = 0;
  return ::PeekNamedPipe(AsHandle(handle_), nullptr, 0, nullptr, &available, nullptr) && available > 0;
}

long PipeEnd::WriteAll(const char* buffer, std::size_t size, int timeoutMs) {
  if (handle_ < 0) return -1;
  PipeOperation operation;
  if (!operation.ok()) return -1;
  const HANDLE handle = AsHandle(handle_);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t left = size - done;
    const DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    ::ResetEvent(operation.overlapped.hEvent);
    if (!::WriteFile(handle, buffer + done, chunk, &written, &operation.overlapped)) {
      if (::GetLastError() != ERROR_IO_PENDING) return -1;  // the reader went away
      bool failed = false;
      if (!FinishOverlapped(handle, operation.overlapped, timeoutMs, written, failed) || failed) return -1;
    }
    if (written == 0) return -1;
    done += written;
  }
  return static_cast<long>(done);
}

void PipeEnd::Close() {
  if (handle_ >= 0) {
    ::CloseHandle(AsHandle(handle_));
    handle_ = -1;
  }
}

int CreatePipe(PipeEnd& readEnd, PipeEnd& writeEnd) {
  OwnedHandle server;
  OwnedHandle other;
  if (const int error = CreateServerPipe(/*serverReads=*/true, /*otherOverlapped=*/true, server, other); error != 0) {
    return error;
  }
  readEnd.Adopt(reinterpret_cast<std::intptr_t>(server.release()));
  writeEnd.Adopt(reinterpret_cast<std::intptr_t>(other.release()));
  return 0;
}

void ChildProcess::Kill() {
  Child* child = AsChild(pid_);
  if (child == nullptr || pid_ <= 0) return;
  // The job holds the child and everything it started.
  if (child->job == nullptr || !::TerminateJobObject(child->job, 1)) ::TerminateProcess(child->process, 1);
}

void ChildProcess::Release() {
  if (pid_ <= 0) return;
  Child* child = AsChild(pid_);
  pid_ = -1;
  if (::WaitForSingleObject(child->process, 0) != WAIT_TIMEOUT) {
    CloseChild(child);
    return;
  }
  // Still running: a small thread keeps the handles until it ends.
  const std::uintptr_t thread = ::_beginthreadex(nullptr, kReaperStackSize, ReapInBackground, child,
                                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread != 0) {
    AdoptThreadHandle(reinterpret_cast<HANDLE>(thread));  // the program's end waits for it
    return;
  }
  ::WaitForSingleObject(child->process, INFINITE);
  CloseChild(child);
}

int SpawnProcess(const char* commandLine, const char* workingDirectory,
                 const char* environmentBlock, PipeEnd& stdinWrite, PipeEnd& stdoutRead,
                 ChildProcess& child, const File* stdinFile) {
  BeforeWait();  // the whole exchange with the program is slow next to a file
  std::wstring command = NativeCommandText(commandLine);
  if (command.find_first_not_of(L" \t") == std::wstring::npos) return FailWith(ERROR_FILE_NOT_FOUND);
  const std::wstring directory = NativeCommandText(workingDirectory);
  std::wstring environment = WideEnvironment(environmentBlock);

  // Output: the child writes, the server reads. Input: the server writes.
  OwnedHandle outputServer;
  OwnedHandle outputChild;
  OwnedHandle inputServer;
  OwnedHandle inputChild;
  if (const int error = CreateServerPipe(true, false, outputServer, outputChild); error != 0) return error;
  if (stdinFile != nullptr) {
    // A copy of the file's handle is the input: it shares the file's position.
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(stdinFile->NativeHandle()),
                           ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return FailWith(::GetLastError());
    }
    inputChild.Reset(copy);
  } else if (const int error = CreateServerPipe(false, false, inputServer, inputChild); error != 0) {
    return error;
  }

  auto* record = new (std::nothrow) Child;
  if (record == nullptr) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  OwnedHandle job(CreateChildJob());

  // Only the two pipe ends are handed down, whatever else is inheritable.
  HANDLE inherited[2] = {inputChild.get(), outputChild.get()};
  SIZE_T attributeSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<char> attributeStore(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore.data());
  bool haveList = attributeSize > 0 && ::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize);
  if (haveList && !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                               sizeof inherited, nullptr, nullptr)) {
    ::DeleteProcThreadAttributeList(attributes);
    haveList = false;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = haveList ? sizeof startup : sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inputChild.get();
  startup.StartupInfo.hStdOutput = outputChild.get();
  startup.StartupInfo.hStdError = outputChild.get();
  startup.lpAttributeList = haveList ? attributes : nullptr;
  // Suspended until it is in its job, so that nothing it starts escapes.
  // A console of its own that no one sees: what the program starts shares it
  // instead of opening windows, and the server's console events never reach it.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                      (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);

  PROCESS_INFORMATION started{};
  BOOL created;
  int error = 0;
  {
    std::lock_guard lock(gInheritLock);
    ::SetHandleInformation(inputChild.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ::SetHandleInformation(outputChild.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    created = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                               directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &started);
    if (!created) error = LastError();
    // Our copies of the child's ends go, so its output ends when the child closes it.
    inputChild.Reset();
    outputChild.Reset();
  }
  if (haveList) ::DeleteProcThreadAttributeList(attributes);
  if (!created) {
    delete record;
    return FailWith(static_cast<DWORD>(error));
  }
  if (job.get() != nullptr && !::AssignProcessToJobObject(job.get(), started.hProcess)) job.Reset();
  ::ResumeThread(started.hThread);
  ::CloseHandle(started.hThread);

  record->process = started.hProcess;
  record->job = job.release();
  AddLiveChild(record);
  child.Release();
  child.NativeHandle() = reinterpret_cast<std::intptr_t>(record);
  if (inputServer.get() != nullptr) stdinWrite.Adopt(reinterpret_cast<std::intptr_t>(inputServer.release()));
  stdoutRead.Adopt(reinterpret_cast<std::intptr_t>(outputServer.release()));
  return 0;
}

void EndChildProcesses() {
  std::lock_guard lock(childrenLock);
  for (Child* child : liveChildren) {
    if (child->job == nullptr || !::TerminateJobObject(child->job, 1)) ::TerminateProcess(child->process, 1);
  }
}

}  // namespace halbek
