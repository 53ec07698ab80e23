// A CGI program for the Windows tests. Started by a handler, it runs the small
// script named by its first argument (its "script"), one command per line:
//   env            a text/plain head, then every variable of its environment
//                  block as NAME=value lines, sorted by name
//   cmdline        a text/plain head, then its command line and its working
//                  directory, one per line
//   var NAME       writes NAME=value and a line feed (nothing when unset or empty)
//   stdin          reads its standard input to the end and sends it back
//                  behind a head whose X-Length gives the count
//   count          reads its standard input to the end and answers the
//                  number of bytes as text/plain
//   hex DATA       writes the bytes DATA spells in hexadecimal
//   repeat DATA MS [COUNT]
//                  writes the bytes of DATA (hexadecimal) COUNT times (for
//                  ever without a COUNT), waiting MS milliseconds after each
//   arg0           writes the first word of its command line as it got it
//   plumbing       a text/plain head, then for its standard input and output
//                  the pipe's name and who may open it ("only me" when the
//                  one entry of its access list is its own account), and
//                  whether it has a console of its own
//   echo [TEXT]    writes TEXT (single quotes removed) and a line feed
//   pidfile NAME   writes its process id and the full path of its script (a
//                  text that its command line holds, for a test to find the
//                  process by) into the file NAME, one per line
//   waitfile NAME  waits until the file NAME exists (at most 20 seconds)
//   spawn SCRIPT   starts another copy of itself on SCRIPT (made a full path),
//                  which shares its standard handles; goes on without waiting
//   sleep SECONDS  waits
//   exit CODE      ends at once
// Started without an argument (the "run" handler) it runs the script
// <its own path>.probe when there is one, and else answers
// "ran <REQUEST_METHOD>" as text/plain.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Write(std::string_view bytes) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      ExitProcess(3);
    }
    bytes.remove_prefix(written);
  }
}

std::string ReadAll(HANDLE handle) {
  std::string data;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    data.append(buffer, count);
  }
  return data;
}

std::string Variable(const char* name) {
  char value[2048];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

// The name of the pipe behind handle ("\\halbek-..."), or "?" when unknown.
std::string PipeName(HANDLE handle) {
  alignas(FILE_NAME_INFO) char buffer[sizeof(FILE_NAME_INFO) + 512 * sizeof(wchar_t)] = {};
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer);
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info, sizeof buffer - sizeof(wchar_t))) return "?";
  std::string name;
  for (DWORD i = 0; i < info->FileNameLength / sizeof(wchar_t); ++i) name += static_cast<char>(info->FileName[i]);
  return name;
}

// "only me" when the pipe's access list holds one entry, allowing this
// process's account; else what it holds.
std::string PipeAccess(HANDLE handle) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return "unreadable";
  }
  std::string answer = acl == nullptr ? "everyone" : "entries " + std::to_string(acl->AceCount);
  HANDLE token = nullptr;
  char user[256];
  DWORD size = 0;
  void* ace = nullptr;
  if (acl != nullptr && acl->AceCount == 1 && GetAce(acl, 0, &ace) &&
      static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
      GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
      EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid)) {
    answer = "only me";
  }
  if (token != nullptr) CloseHandle(token);
  LocalFree(descriptor);
  return answer;
}

void Environment() {
  std::vector<std::string> entries;
  char* block = GetEnvironmentStringsA();
  for (const char* at = block; *at != '\0'; at += std::char_traits<char>::length(at) + 1) {
    entries.emplace_back(at);
  }
  FreeEnvironmentStringsA(block);
  std::sort(entries.begin(), entries.end());
  std::string out = "Content-type: text/plain\r\n\r\n";
  for (const std::string& entry : entries) out += entry + "\n";
  Write(out);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Hex(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    bytes += static_cast<char>(high * 16 + low);
  }
  Write(bytes);
}

std::string FullPath(const std::string& name) {
  char full[MAX_PATH + 1] = {};
  const DWORD length = GetFullPathNameA(name.c_str(), sizeof full, full, nullptr);
  return length > 0 && length < sizeof full ? std::string(full, length) : name;
}

std::string scriptPath;  // the script being run
std::string firstWord;   // the first word of the command line

void Run(std::string_view line) {
  const std::size_t blank = line.find(' ');
  const std::string_view command = line.substr(0, blank);
  const std::string_view argument = blank == std::string_view::npos ? "" : line.substr(blank + 1);
  if (command == "env") {
    Environment();
  } else if (command == "cmdline") {
    char directory[MAX_PATH + 1] = {};
    GetCurrentDirectoryA(sizeof directory, directory);
    Write(std::string("Content-type: text/plain\r\n\r\n") + GetCommandLineA() + "\n" + directory + "\n");
  } else if (command == "var") {
    const std::string name(argument);
    char value[2048];
    const DWORD length = GetEnvironmentVariableA(name.c_str(), value, sizeof value);
    if (length > 0 && length < sizeof value) Write(name + "=" + std::string(value, length) + "\n");
  } else if (command == "stdin") {
    const std::string data = ReadAll(GetStdHandle(STD_INPUT_HANDLE));
    Write("Content-type: application/octet-stream\r\nX-Length: " + std::to_string(data.size()) +
          "\r\n\r\n" + data);
  } else if (command == "count") {
    const std::string data = ReadAll(GetStdHandle(STD_INPUT_HANDLE));
    Write("Content-type: text/plain\r\n\r\n" + std::to_string(data.size()));
  } else if (command == "hex") {
    Hex(argument);
  } else if (command == "repeat") {
    const std::size_t blank = argument.find(' ');
    const std::string_view data = argument.substr(0, blank);
    const std::string rest(blank == std::string_view::npos ? "" : argument.substr(blank + 1));
    char* end = nullptr;
    const DWORD pause = static_cast<DWORD>(std::strtoul(rest.c_str(), &end, 10));
    const unsigned long times = std::strtoul(end, nullptr, 10);
    for (unsigned long i = 0; times == 0 || i < times; ++i) {
      Hex(data);
      if (pause > 0) Sleep(pause);
    }
  } else if (command == "plumbing") {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    Write("Content-type: text/plain\r\n\r\nstdin " + PipeName(in) + " " + PipeAccess(in) + "\nstdout " +
          PipeName(out) + " " + PipeAccess(out) + "\nconsole " + (GetConsoleCP() != 0 ? "yes" : "no") + "\n");
  } else if (command == "arg0") {
    Write(firstWord);
  } else if (command == "echo") {
    std::string text(argument);
    text.erase(std::remove(text.begin(), text.end(), '\''), text.end());
    Write(text + "\n");
  } else if (command == "pidfile") {
    const std::string name(argument);
    if (FILE* f = std::fopen(name.c_str(), "wb")) {
      std::fprintf(f, "%lu\n%s\n", GetCurrentProcessId(), scriptPath.c_str());
      std::fclose(f);
    }
  } else if (command == "waitfile") {
    const std::string name(argument);
    for (int i = 0; i < 1000 && GetFileAttributesA(name.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(20);
  } else if (command == "spawn") {
    char self[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string commandLine = std::string("\"") + self + "\" " + FullPath(std::string(argument));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process)) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
  } else if (command == "sleep") {
    Sleep(static_cast<DWORD>(std::atoi(std::string(argument).c_str())) * 1000u);
  } else if (command == "exit") {
    ExitProcess(static_cast<UINT>(std::atoi(std::string(argument).c_str())));
  }
}

}  // namespace

int main(int argc, char** argv) {
  firstWord = argv[0];
  if (argc < 2) {
    char self[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    scriptPath = std::string(self) + ".probe";
    if (GetFileAttributesA(scriptPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
      Write("Content-type: text/plain\r\n\r\nran " + Variable("REQUEST_METHOD"));
      return 0;
    }
  } else {
    scriptPath = FullPath(argv[1]);
  }
  const HANDLE script = CreateFileA(scriptPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (script == INVALID_HANDLE_VALUE) return 2;
  const std::string text = ReadAll(script);
  CloseHandle(script);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Run(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
