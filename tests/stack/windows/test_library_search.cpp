// The system libraries the stack loads at run time (IDN, and any other the
// library loads by bare name) come from the system folder only: a copy
// planted in the current folder or in a PATH folder never runs. Windows only:
// on Linux the modules are built in and nothing is searched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/rtl/Modules.h"
#include "stack/IdIDN.h"
#include "support/TempFile.h"

using namespace vlk;
using vlk::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The environment and folder a bare-name search reads, put back however the
// test ends.
struct SearchPlaces {
  fs::path folder = fs::current_path();
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  SearchPlaces(const fs::path& ACurrent, const fs::path& AOnPath) {
    fs::current_path(ACurrent);
    _putenv(("PATH=" + AOnPath.string() + ";" + path).c_str());
  }
  ~SearchPlaces() {
    std::error_code ec;
    fs::current_path(folder, ec);
    _putenv(("PATH=" + path).c_str());
  }
  SearchPlaces(const SearchPlaces&) = delete;
  SearchPlaces& operator=(const SearchPlaces&) = delete;
};

}  // namespace

TEST(LibrarySearch, APlantedSystemLibraryInTheCurrentFolderOrOnPathNeverRuns) {
  const fs::path planted = VLK_PLANTED_LIBRARY;
  const char* names[] = {"IdnDL.dll", "shcore.dll"};

  // The stand-in does leave its mark when it is loaded: loaded by its path
  // (the one way the library takes a file outside the system folder).
  TempDir direct;
  const fs::path byPath = fs::path(direct.Path()) / "IdnDL.dll";
  fs::copy_file(planted, byPath);
  if (HMODULE h = LoadLibrary(Utf8ToString(byPath.string()))) FreeLibrary(h);
  ASSERT_TRUE(fs::exists(byPath.string() + ".loaded")) << "the planted library cannot show that it ran";

  // One place at a time: the current folder is searched before PATH, so a
  // copy there would hide whether the PATH copy is looked at.
  for (const bool onPath : {false, true}) {
    SCOPED_TRACE(onPath ? "planted in a PATH folder" : "planted in the current folder");
    TempDir current, pathFolder;
    const TempDir& plantedIn = onPath ? pathFolder : current;
    for (const char* name : names) fs::copy_file(planted, fs::path(plantedIn.Path()) / name);
    bool systemIdn = false;
    {
      SearchPlaces places(current.Path(), pathFolder.Path());
      CloseIDNLibrary();
      InitIDNLibrary();
      systemIdn = IdnToAscii != nullptr;
      if (HMODULE h = LoadLibrary(u"shcore.dll")) FreeLibrary(h);
      CloseIDNLibrary();
    }
    for (const char* name : names)
      EXPECT_FALSE(fs::exists(fs::path(plantedIn.Path()) / (std::string(name) + ".loaded"))) << name;
    // The system's own IDN library still loads from the system folder.
    EXPECT_TRUE(systemIdn);
  }
}
