// The options of both programs: two that inform, one that tests the
// configuration. Every other argument is ignored.
#pragma once

#include <string_view>

namespace halbek {

inline constexpr char kProgramVersion[] = "4.6";
inline constexpr char kConfigFileName[] = "halbek.ini";

enum class Program { Console, Service };

// When an argument is --help or --version (the first one of them decides),
// prints the usage or the version and returns true: the program then ends
// with status 0. programDirectory is the program's directory, ending in '/'.
bool HandleInformationOption(int argc, const char* const* argv, Program program,
                             std::string_view programDirectory);

// Whether an argument is -t: read and check the configuration, serve nothing.
bool WantsConfigurationTest(int argc, const char* const* argv);

}  // namespace halbek
