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
// Makes ALink lead to the folder ATarget in a way the system reports as a
// link: a junction on Windows, a symbolic link on Linux, and under Wine,
// which cannot make a junction (setting a reparse point fails with
// ERROR_NOT_SUPPORTED), the Linux symbolic link that Wine presents as a
// reparse point. What was made ("junction", "symbolic link"), or empty when
// the host made none. RemoveFolderLink takes it away, never the target.
std::string MakeFolderLink(const std::string& ATarget, const std::string& ALink);
bool RemoveFolderLink(const std::string& ALink);

}  // namespace vlk::test
