// The font library under FLTK keeps caches it never frees; the leak checker
// of the sanitizer build is told to ignore them. Include this from exactly one
// source file of a test program that opens FLTK windows.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
