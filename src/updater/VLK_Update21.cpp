// VLK Update: closes the running VLK Quorvelan, fetches its new program by
// FTP, checks the code signature, starts it and ends. It takes no arguments;
// everything it needs is in its configuration (see VLK_UpdateConfig).
#include <cstdio>
#include <exception>

#include "platform/rtl/Modules.h"
#include "platform/ui/Forms.h"
#include "updater/FtpDownloadComponent.h"
#include "updater/VLK_UpdateAnaSayfa.h"

int main() {
  using namespace vlk;
  // Before anything can load a library: a copy planted in the current
  // folder or on PATH must never be found (see Modules.h).
  RestrictLibrarySearchToSystem();
  try {
    SetDownloadComponentFactory(
        [](TComponent& AOwner) -> TDownloadComponent* { return CreateOwned<TFtpDownloadComponent>(AOwner); });
    Application().Initialize();
    Application().SetMainFormOnTaskBar(true);
    Application().CreateForm(frmAnaSayfa);
    Application().Run();
    return 0;
  } catch (const std::exception& E) {
    // Only a front end that cannot start gets here; the workflow reports
    // its own failures in the message box.
    std::fprintf(stderr, "VLK_Update21: %s\n", E.what());
    return 1;
  }
}
