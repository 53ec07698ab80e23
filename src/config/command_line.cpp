/*
 * Reads the command line of either program, skipping argv[0] and ignoring unknown arguments.
 * HandleInformationOption prints the usage or the version when it finds --help or --version.
 * WantsConfigurationTest reports whether any argument is -t.
 */
#include "config/command_line.h"

#include <string>

#include "config/printable.h"
#include "platform/console.h"
#include "platform/service.h"
#include "platform/system.h"

namespace halbek {
namespace {

void PrintVersion(Program program) {
  ConsolePrintf("%s %s\r\n", program == Program::Console ? "halbek" : "halbeksvc", kProgramVersion);
}

void PrintUsage(Program program, std::string_view programDirectory) {
  const std::string directory = Printable(programDirectory);
  if (program == Program::Console) {
    ConsoleWrite(
        "halbek: the halbek web server as a console program. It serves until Ctrl+C.\r\n"
        "Usage: halbek [-t | --help | --version]\r\n");
  } else {
    ConsolePrintf(
        "halbeksvc: the halbek web server as a service program, started and stopped by the\r\n"
        "service manager (%s). To run the server in a terminal, start halbek.\r\n"
        "Usage: halbeksvc [-t | --help | --version]\r\n",
        ServiceSetUpHint());
  }
  // The status line describes TestConfiguration, which the caller runs after
  // WantsConfigurationTest returns true.
  ConsoleWrite("  -t  read and check the configuration as a start would, open no endpoint, and end:\r\n"
               "      status 0 when nothing was said about it, else 1\r\n");
  // programDirectory ends in '/', so a directory "/opt/halbek/" prints "/opt/halbek/halbek.ini"
  // here and the documentation path below the same way.
  ConsolePrintf("Configuration: %s%s (always the one beside the program)\r\n", directory.c_str(),
                kConfigFileName);
  ConsolePrintf("Documentation: %s%s\r\n", directory.c_str(), kDocumentationName);
}

}  // namespace

bool HandleInformationOption(int argc, const char* const* argv, Program program,
                             std::string_view programDirectory) {
  // The scan stops at the first informative option, so "--version --help" prints only the version;
  // -t beside either is never acted on because the caller returns first.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help") {
      PrintUsage(program, programDirectory);
      return true;
    }
    if (argument == "--version") {
      PrintVersion(program);
      return true;
    }
  }
  return false;
}

bool WantsConfigurationTest(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "-t") return true;
  }
  return false;
}

}  // namespace halbek
