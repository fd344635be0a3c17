// The host side of module loading (Modules.cpp keeps the substitutes, the
// load counts, the handles and the error texts): the built-in stand-in
// modules on Linux, LoadLibraryW and GetProcAddress on Windows.
#pragma once

#include "platform/rtl/Modules.h"

namespace vlk::module_host {

// Opens the host's module of that (normalised) name. On failure: false, and
// the last error says why.
bool Open(const String& AName, ModuleExportLookup& ALookup, void*& ANative);
// Gives back what Open opened (nothing to do for a built-in module).
void Close(void* ANative);
// The host module's own lookup by name, without counting a load; nullptr
// when the host has no such module.
ModuleExportLookup Lookup(const String& AName);

// Windows' own text for the codes the library reports, "" for others.
// Shared by both hosts and defined in Modules.cpp, not by a host: a
// message must read the same wherever it was made.
String KnownErrorText(uint32_t ACode);

}  // namespace vlk::module_host
