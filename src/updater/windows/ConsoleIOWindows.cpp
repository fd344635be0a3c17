// The companion command's console on Windows: arguments from the UTF-16
// command line, UTF-8 output, and the password read from the console without
// echo (or from standard input when that is a file or a pipe).
#include <cstdio>
#include <iostream>

#include "platform/os/win32/OsBridge.h"
#include "platform/rtl/Strings.h"
#include "updater/ConsoleIO.h"

namespace vlk {

std::vector<std::string> CommandLineArguments(int, char**) {
  std::vector<std::string> out;
  for (const String& a : win32::HostCommandLineArguments()) out.push_back(StringToUtf8(a));
  return out;
}

void PrepareConsoleOutput() { win32::HostUseUtf8Console(); }

bool ReadPasswordLine(bool FromStdin, std::string& Out) {
  if (!FromStdin && win32::HostStdinIsConsole()) {
    String line;
    if (!win32::HostReadConsoleLineNoEcho(u"Password: ", line)) return false;
    Out = StringToUtf8(line);
    win32::HostWipe(line.data(), line.size() * sizeof(Char));
    return true;
  }
  if (!std::getline(std::cin, Out)) return false;
  if (!Out.empty() && Out.back() == '\r') Out.pop_back();
  return true;
}

}  // namespace vlk
