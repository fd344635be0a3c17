// Host calls only: this file includes no project header (see Win32Process.h).
#include "support/windows/Win32Process.h"

#include <windows.h>

#include <vector>

namespace vlk::test {
namespace {

// The first call only measures, the second fills. With the length passed in, no terminator is
// counted: the two UTF-8 bytes of "é" give a size of 1.
std::wstring Wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// A temporary file that the child inherits, deleted when closed.
HANDLE TempHandle() {
  wchar_t dir[MAX_PATH], name[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  // With 0 as the number this also creates the file, so the open below must accept an existing
  // one.
  GetTempFileNameW(dir, L"vlk", 0, name);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

}  // namespace

// Input and output go through files, not pipes, so the child cannot block on a full pipe while
// this thread merely waits for it.
ProgramResult RunWin32Program(const std::string& ACommandLine, const std::string& AInput, unsigned ATimeoutMs) {
  ProgramResult r;
  HANDLE in = TempHandle(), out = TempHandle();
  DWORD n = 0;
  WriteFile(in, AInput.data(), static_cast<DWORD>(AInput.size()), &n, nullptr);
  // The child shares this handle's file position; without the rewind it would start reading at the
  // end.
  SetFilePointer(in, 0, nullptr, FILE_BEGIN);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a modifiable copy.
  std::wstring line = Wide(ACommandLine);
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    r.Ended = WaitForSingleObject(pi.hProcess, ATimeoutMs) == WAIT_OBJECT_0;
    if (!r.Ended) TerminateProcess(pi.hProcess, 99);
    // TerminateProcess does not wait for the end, and the exit code is final only after it.
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &r.ExitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // The child's writes moved the shared position to the end of the output.
    SetFilePointer(out, 0, nullptr, FILE_BEGIN);
    std::vector<char> buf(65536);
    while (ReadFile(out, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0)
      r.Output.append(buf.data(), n);
  } else {
    r.Output = "cannot start: " + ACommandLine;
  }
  CloseHandle(in);
  CloseHandle(out);
  return r;
}

}  // namespace vlk::test
