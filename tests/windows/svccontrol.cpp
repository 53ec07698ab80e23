// Sends one control code to a service and prints the state the service
// reported in answer with its wait hint and check point ("state 3 wait 3000
// checkpoint 0"). sc has no command for every control
// (interrogation, user-defined codes); the service tests use this instead.
//   svccontrol NAME CODE
// Exit status 0 when the control was delivered, else 1 with the error code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: svccontrol NAME CODE\n");
    return 2;
  }
  const DWORD code = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    std::printf("OpenSCManager error %lu\n", GetLastError());
    return 1;
  }
  SC_HANDLE service = OpenServiceA(manager, argv[1],
                                   SERVICE_INTERROGATE | SERVICE_QUERY_STATUS | SERVICE_STOP |
                                       SERVICE_USER_DEFINED_CONTROL | SERVICE_PAUSE_CONTINUE);
  int result = 1;
  if (service == nullptr) {
    std::printf("OpenService error %lu\n", GetLastError());
  } else {
    SERVICE_STATUS status{};
    if (ControlService(service, code, &status)) {
      std::printf("state %lu wait %lu checkpoint %lu\n", status.dwCurrentState, status.dwWaitHint,
                  status.dwCheckPoint);
      result = 0;
    } else {
      std::printf("ControlService error %lu\n", GetLastError());
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return result;
}
