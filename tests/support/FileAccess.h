// Opens a file or folder to other users, in the host's own terms, so tests
// can show that the updater refuses what somebody else could change or read:
// the mode bits for group and others on Linux, an entry for Everyone in the
// DACL on Windows (which Wine keeps as the mode bits for others).
#pragma once

#include <string>

namespace vlk::test {

void LetOthersChange(const std::string& APath);
void LetOthersRead(const std::string& APath);
// On Windows, an entry on a folder that lets Everyone change what is made
// in it from now on, and nothing in the folder itself (inherit-only); true
// when the folder's DACL holds it as written. False on Linux.
bool LetOthersChangeWhatIsMadeInside(const std::string& AFolder);
// A second name for an existing file; false when the host refuses.
bool MakeHardLink(const std::string& AExisting, const std::string& ANewName);

}  // namespace vlk::test
