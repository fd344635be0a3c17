// The console side of the companion command, per host: its arguments as
// UTF-8 (Windows hands a program its command line in UTF-16), output that the
// console shows as UTF-8, and a password line read without echo.
#pragma once

#include <string>
#include <vector>

namespace vlk {

// The program's arguments after its name, as UTF-8.
std::vector<std::string> CommandLineArguments(int argc, char** argv);
// Makes the console show the UTF-8 this program writes.
void PrepareConsoleOutput();
// Reads one line (without its line end) from standard input: from the
// console without echo, after a "Password: " prompt on standard error; from
// a file or pipe as it comes, and so always when FromStdin is set. False when
// there is no line.
bool ReadPasswordLine(bool FromStdin, std::string& Out);

}  // namespace vlk
