// Compiled into every Windows test program: as soon as the program's own code
// runs, before the test framework starts, it creates the file named by
// VLK_PROGRAM_STARTED (scripts/windows/wine-run names one). Under Wine a test
// program has ended with code 1 and no output at all, faster than any program
// starts, a few times in thousands of starts; the mark tells "Wine never ran
// the program" apart from "the program failed", which no output can, since a
// program's buffered output is lost when it is cut short. Host calls only.
#include <windows.h>

namespace {

struct ProgramStartedMark {
  ProgramStartedMark() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"VLK_PROGRAM_STARTED", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    // A program a test starts again (a death test's child) finds the mark
    // made already: nothing to add.
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  }
};

// Before every other static object of the program (the test framework's
// registrations among them).
__attribute__((init_priority(101))) const ProgramStartedMark kProgramStarted;

}  // namespace
