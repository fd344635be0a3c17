// Runs a program on Windows with a wide command line (so text outside the
// ANSI code page reaches it as it is), the given standard input, and its
// output and errors together; waits a bounded time. Windows only; its source
// includes no project header.
#pragma once

#include <string>

namespace vlk::test {

struct ProgramResult {
  bool Ended = false;  // within the time given
  unsigned long ExitCode = 0;
  std::string Output;  // as the program wrote it
};

// ACommandLine is UTF-8; AInput is written to the program's standard input.
ProgramResult RunWin32Program(const std::string& ACommandLine, const std::string& AInput, unsigned ATimeoutMs = 60000);

}  // namespace vlk::test
