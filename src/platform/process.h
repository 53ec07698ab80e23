// Child processes with pipes on their standard streams.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halbek {

class File;

// One end of a pipe; never inherited by a child (close-on-exec), closed
// exactly once.
class PipeEnd {
 public:
  PipeEnd() = default;
  ~PipeEnd() { Close(); }
  PipeEnd(PipeEnd&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  bool IsOpen() const { return handle_ >= 0; }
  // Waits up to timeoutMs (0: no limit) for data. Bytes read, 0 at the end of
  // the stream or on an error, -1 when the time ran out.
  long Read(char* buffer, std::size_t size, int timeoutMs);
  // Writes every byte unless the reader goes away or timeoutMs (0: no limit)
  // passes without progress: bytes written, or -1.
  long WriteAll(const char* buffer, std::size_t size, int timeoutMs);
  // true when the writer has closed its end and nothing is left to read (a
  // look that does not wait; false when it cannot tell).
  bool AtEnd() const;
  // true when bytes wait to be read now (a look that does not wait).
  bool Readable() const;
  void Close();

  std::intptr_t NativeHandle() const { return handle_; }  // for the platform layer only
  void Adopt(std::intptr_t handle) { Close(); handle_ = handle; }

 private:
  std::intptr_t handle_ = -1;
};

// Creates a pipe; neither end is inherited by a child. 0 or error code.
int CreatePipe(PipeEnd& readEnd, PipeEnd& writeEnd);

// A started child. The handle never leaves a zombie behind: destroying it
// reaps the child, at once when it has ended, else in the background.
// Windows: the child runs in a job object that holds everything it starts;
// when the child has ended, the job ends whatever it left running, and the
// server's end ends every job still open.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Release(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      Release();
      pid_ = other.pid_;
      other.pid_ = -1;
    }
    return *this;
  }

  bool IsRunning() const { return pid_ > 0; }
  // Ends the child and every process of its group (SIGKILL; Windows: of its job).
  void Kill();
  // Reaps the child (waiting for it when it still runs, in the background).
  void Release();

  std::intptr_t& NativeHandle() { return pid_; }  // for the platform layer only

 private:
  std::intptr_t pid_ = -1;
};

// Starts commandLine (split at runs of blanks and tabs outside double quotes;
// a double quote opens or closes a part whose blanks stay in the word and is
// itself dropped, so "/a b/perl" "/c d/t.pl" gives two words; the first word
// is the program, looked up in PATH when it holds no '/') in
// workingDirectory (empty: the server's own) with exactly the environment in
// environmentBlock (NAME=value entries, each ended by NUL, the block ended by
// an empty entry). The child's standard input and output (with standard
// error) are two new pipes; the server's ends come back in stdinWrite and
// stdoutRead. The child runs in a process group of its own (signals of the
// server's terminal never reach it) with default signal dispositions and an
// empty signal mask. Windows: the command line goes to the
// system as it is (after '/' has become '\'), which splits it the same way,
// and the child gets a console of its own that no one sees (what it
// starts shares it rather than opening windows); a block without PATH gets
// the system's folders as PATH (%SystemRoot%\system32, %SystemRoot%,
// %SystemRoot%\System32\Wbem), never the server's. 0 or the error code
// of the step that failed.
// With stdinFile, the child's standard input is that file, read from its
// current position, and stdinWrite stays closed.
int SpawnProcess(const char* commandLine, const char* workingDirectory,
                 const char* environmentBlock, PipeEnd& stdinWrite,
                 PipeEnd& stdoutRead, ChildProcess& child, const File* stdinFile = nullptr);

// Ends every child still running, each with the processes it started: called
// as the server stops, so that no program outlives it unseen.
void EndChildProcesses();

}  // namespace halbek
