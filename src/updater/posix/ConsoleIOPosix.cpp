// The companion command's console on Linux: arguments and output are UTF-8
// already; the password is read with the terminal's echo off.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "updater/ConsoleIO.h"

namespace vlk {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void PrepareConsoleOutput() {}

bool ReadPasswordLine(bool FromStdin, std::string& Out) {
  const bool tty = !FromStdin && ::isatty(0) == 1;
  termios old{};
  if (tty) {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    if (::tcgetattr(0, &old) != 0) return false;
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(0, TCSAFLUSH, &quiet) != 0) return false;
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, Out));
  if (tty) ::tcsetattr(0, TCSAFLUSH, &old);
  if (!Out.empty() && Out.back() == '\r') Out.pop_back();
  return ok;
}

}  // namespace vlk
