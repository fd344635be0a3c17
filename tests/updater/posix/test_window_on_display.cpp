// The whole window on a private X server: the running application's window
// gets the close request and goes, the updater's window shows its caption and
// progress while the (scripted) download runs, and the verified program is
// installed and opened. A screenshot taken during the download is kept with
// the test output (updater-window.png in the test build folder).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os/ShellApi.h"
#include "platform/os/WinUser.h"
#include "platform/rtl/Files.h"
#include "platform/ui/posix/FltkFrontEnd.h"
#include "support/posix/FileWatch.h"
#include "support/posix/FontconfigLeaks.h"
#include "support/posix/XvfbServer.h"
#include "updater/VLK_UpdateAnaSayfa.h"
// Last: Xlib's macros clash with the test framework.
#include "support/posix/X11TestWindow.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;
const fs::path kFixtures = VLK_SIGNING_FIXTURES;
const fs::path kOutput = VLK_TEST_OUTPUT_DIR;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves a file in small chunks; halfway it looks at the screen.
class SlowDownload : public TDownloadComponent {
 public:
  SlowDownload(TComponent* AOwner, fs::path source, std::function<void()> halfway)
      : TDownloadComponent(AOwner), FSource(std::move(source)), FHalfway(std::move(halfway)) {}
  bool Connected() override { return FConnected; }
  void Connect() override { FConnected = true; }
  int64_t Size(const String&) override { return static_cast<int64_t>(fs::file_size(FSource)); }
  String RemoteSHA256(const String&) override { return String(); }
  String ModificationStamp(const String&) override { return String(); }
  void Get(const String&, TStream* dest, bool) override {
    std::string data = ReadAll(FSource);
    DoWorkBegin(wmRead, 0);
    bool looked = false;
    for (size_t at = 0; at < data.size(); at += 256) {
      size_t n = std::min<size_t>(256, data.size() - at);
      dest->WriteBuffer(data.data() + at, static_cast<int64_t>(n));
      DoWork(wmRead, static_cast<int64_t>(at + n));
      if (!looked && at + n >= data.size() / 2) {
        looked = true;
        FHalfway();
      }
    }
  }
  void Disconnect() override { FConnected = false; }

 private:
  fs::path FSource;
  std::function<void()> FHalfway;
  bool FConnected = false;
};

TEST(WindowOnDisplay, ClosesTheApplicationDownloadsAndStartsTheProgram) {
  test::XvfbServer server;
  if (!server.Running()) GTEST_SKIP() << "Xvfb could not be started";
  ::setenv("DISPLAY", server.Display().c_str(), 1);

  fs::path dir = fs::temp_directory_path() / ("vlk-display-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "program");
  fs::path log = dir / "opened.log";
  fs::path opener = dir / "opener";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  TUpdaterConfig c;
  c.Host = u"127.0.0.1";
  c.Username = u"vlk";
  c.Password = u"pw";
  c.Publisher = u"CN=VLK Test Publisher,O=VLK Test";
  c.CAFile = Utf8ToString((kFixtures / "root.pem").string());
  c.Opener = Utf8ToString(opener.string());
  String config = Utf8ToString((dir / "updater.conf").string());
  SaveUpdaterConfig(config, c);
  fs::copy_file(kFixtures / "signed-old.exe", dir / "program" / "TelvQuorvelanK40.exe");

  test::TestWindow app(server.Display(), "TelvQuorvelanK40.exe (32 bit)", test::bCloses);
  ASSERT_TRUE(app.Ready());

  bool appGoneBeforeDownload = false, windowShown = false;
  fs::path shot = kOutput / "updater-window.png";
  fs::remove(shot);
  SetDownloadComponentFactory([&](TComponent& owner) -> TDownloadComponent* {
    return CreateOwned<SlowDownload>(owner, kFixtures / "signed-good.exe", [&] {
      appGoneBeforeDownload = FindWindowW(nullptr, u"TelvQuorvelanK40.exe (32 bit)") == 0;
      windowShown = FindWindowW(nullptr, u"VLK Update v.1.0") != 0;
      std::string cmd = "import -display " + server.Display() + " -window root '" + shot.string() + "' 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) fs::remove(shot);
    });
  });

  Application().SetFrontEnd(std::make_unique<TFltkFrontEnd>());
  TfrmAnaSayfa* form = nullptr;
  Application().CreateForm(form);
  form->SetConfigFileName(config);
  form->SetProgramFolder(Utf8ToString((dir / "program").string()));
  form->Timer1->SetInterval(300);
  Application().Initialize();
  Application().Run();

  EXPECT_TRUE(app.ExitedByClosing());
  EXPECT_TRUE(appGoneBeforeDownload);
  EXPECT_TRUE(windowShown);
  EXPECT_TRUE(ReadAll(dir / "program" / "TelvQuorvelanK40.exe") == ReadAll(kFixtures / "signed-good.exe"));
  EXPECT_EQ(form->Label1->Caption(), u"100%");
  EXPECT_FALSE(form->Visible());
  if (fs::exists(shot)) {
    EXPECT_GT(fs::file_size(shot), 0u);
    std::cout << "screenshot: " << shot.string() << "\n";
  }
  // The opener runs detached: wait (bounded) for its record.
  test::WaitForFileContent(
      log.string(), [](const std::string& text) { return !text.empty(); }, std::chrono::seconds(10));
  EXPECT_EQ(ReadAll(log), (dir / "program" / "TelvQuorvelanK40.exe").string() + "\n");

  TComponent::Destroy(form);
  Application().SetFrontEnd(nullptr);
  TFltkFrontEnd::CloseDisplay();
  SetDownloadComponentFactory(nullptr);
  SetShellOpener(u"");
  ::unsetenv("DISPLAY");  // the server is going; later tests must not look for it
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vlk
