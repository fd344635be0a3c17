// The updater's window and workflow against a scripted download component:
// what ends up in the program folder, which messages the user sees, whether
// the program is started, what the run log records, and what the progress
// display shows.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/ShellApi.h"
#include "platform/rtl/Files.h"
#include "support/posix/FileWatch.h"
#include "updater/UpdaterConfig.h"
#include "updater/UpdaterState.h"
#include "updater/VLK_UpdateAnaSayfa.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;
const fs::path kFixtures = VLK_SIGNING_FIXTURES;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the scripted server does.
struct Script {
  std::string connectError;         // Connect raises this message
  fs::path source;                  // the file served
  int64_t size = -2;                // SIZE answer; -2: the source's size, -3: raises; else this
  int64_t failAfter = -1;           // the transfer breaks off after this many bytes
  int64_t startAt = 0;              // where in the file the bytes go (a sparse file far into it)
  std::vector<int64_t> workCounts;  // instead of a file: these progress totals
  std::function<void(TfrmAnaSayfa&)> afterWorkBegin;
  std::string digest;                    // the server's SHA-256 of the file; empty: it offers none
  std::string stamp = "20261201120000";  // its MDTM of the file; empty: it gives none
  // Transfer k of the run is cut once the file holds cuts[k] bytes.
  std::vector<int64_t> cuts;
  std::vector<std::string> downHosts;  // hosts whose Connect fails
  std::string downError = "Socket Error # 10061 Connection refused.";
  int unanswered = 0;  // the first connects that get no answer in time
};

class ScriptedDownload : public TDownloadComponent {
 public:
  ScriptedDownload(TComponent* AOwner, Script* s) : TDownloadComponent(AOwner), FScript(s) {}
  bool Connected() override { return FConnected; }
  void Connect() override {
    Calls.push_back("CONNECT " + StringToUtf8(Host()) + ":" + std::to_string(Port()) + " " + StringToUtf8(Username()) +
                    (Password() == u"pw ş" ? " password-ok" : " password-wrong") + (UseTLS() ? " tls" : " clear") +
                    " stall=" + std::to_string(StallTimeout()) + " network=" + std::to_string(NetworkTimeout()));
    if (!FScript->connectError.empty()) throw Exception(Utf8ToString(FScript->connectError));
    if (FScript->unanswered > 0) {
      --FScript->unanswered;
      throw EDownloadNoAnswer(u"Read timed out.");
    }
    for (const std::string& down : FScript->downHosts)
      if (StringToUtf8(Host()) == down) throw Exception(Utf8ToString(FScript->downError));
    FConnected = true;
  }
  String RemoteSHA256(const String& f) override {
    Calls.push_back("DIGEST " + StringToUtf8(f));
    return Utf8ToString(FScript->digest);
  }
  String ModificationStamp(const String& f) override {
    Calls.push_back("MDTM " + StringToUtf8(f));
    return Utf8ToString(FScript->stamp);
  }
  int64_t Size(const String& f) override {
    Calls.push_back("SIZE " + StringToUtf8(f));
    if (FScript->size == -3) throw Exception(u"550 SIZE not allowed in ASCII mode.");
    if (FScript->size != -2) return FScript->size;
    return static_cast<int64_t>(fs::file_size(FScript->source));
  }
  void Get(const String& src, TStream* dest, bool resume) override {
    auto* form = dynamic_cast<TfrmAnaSayfa*>(Owner());
    TimerEnabledDuringGet = form->Timer1->Enabled();
    const int64_t from = resume ? dest->Position() : 0;
    Calls.push_back("GET " + StringToUtf8(src) + (resume ? " REST " + std::to_string(from) : ""));
    for (const auto& e : fs::directory_iterator(StringToUtf8(form->ProgramFolder())))
      if (e.path().filename() != "TelvQuorvelanK40.exe") {
        DestName = e.path().filename().string();
        DestMode = static_cast<unsigned>(fs::status(e.path()).permissions());
      }
    DoWorkBegin(wmRead, 0);
    if (FScript->afterWorkBegin) FScript->afterWorkBegin(*form);
    // The progress of the first transfer only: one without bytes that the
    // size announced is taken for cut and resumed.
    if (++Gets == 1)
      for (int64_t n : FScript->workCounts) {
        DoWork(wmRead, n);
        Captions.push_back(StringToUtf8(form->Label1->Caption()));
      }
    if (FScript->source.empty()) return;
    std::string data = ReadAll(FScript->source);
    if (!resume) dest->Seek(FScript->startAt, soBeginning);
    const int64_t cut = Transfers < FScript->cuts.size() ? FScript->cuts[Transfers] : -1;
    ++Transfers;
    int64_t total = 0;
    for (size_t at = static_cast<size_t>(from); at < data.size(); at += 1000) {
      size_t n = std::min<size_t>(1000, data.size() - at);
      if (cut >= 0 && static_cast<int64_t>(at + n) > cut) n = static_cast<size_t>(cut - static_cast<int64_t>(at));
      // As the FTP client does: a chunk the stream refuses ends the transfer.
      dest->WriteBuffer(data.data() + at, static_cast<int64_t>(n));
      total += static_cast<int64_t>(n);
      Written = total;
      DoWork(wmRead, total);
      if (FScript->failAfter >= 0 && total >= FScript->failAfter) throw Exception(u"Connection Closed Gracefully.");
      if (cut >= 0 && static_cast<int64_t>(at + n) >= cut) {
        FConnected = false;  // as after a reset of the control connection too
        throw EDownloadInterrupted(u"Socket Error # 10054 Connection reset by peer.");
      }
    }
  }
  void Disconnect() override {
    Calls.push_back("QUIT");
    FConnected = false;
  }
  std::vector<std::string> Calls, Captions;
  bool TimerEnabledDuringGet = true;
  std::string DestName;   // the file the workflow created for the download
  unsigned DestMode = 0;  // its mode bits while the download runs
  int64_t Written = 0;    // bytes the workflow's file took
  size_t Transfers = 0;   // Get calls that sent the file's bytes
  int Gets = 0;           // Get calls

 private:
  Script* FScript;
  bool FConnected = false;
};

// Keeps message boxes instead of showing them.
class RecordingFrontEnd : public TUiFrontEnd {
 public:
  explicit RecordingFrontEnd(std::vector<std::string>* messages) : FMessages(messages) {}
  String Name() const override { return u"recording"; }
  void FormShown(TForm&) override {}
  void FormHidden(TForm&) override {}
  void FormChanged(TForm&) override {}
  void ControlChanged(TForm&, TControl&) override {}
  void FormDestroyed(TForm&) override {}
  void Repaint(TForm&) override { ++Repaints; }
  void MessageBox(TForm*, const String&, const String& Text) override {
    FMessages->push_back(StringToUtf8(Text));
    if (OnMessage) OnMessage();
  }
  void WaitForEvents(int32_t TimeoutMs) override {
    if (TimeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(TimeoutMs, 5)));
  }
  int Repaints = 0;
  std::function<void()> OnMessage;  // after each message box

 private:
  std::vector<std::string>* FMessages;
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name has a "/", which would make a nested
    // folder whose parent outlives the test.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    FDir = fs::temp_directory_path() / ("vlk-main-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(FDir);
    fs::create_directories(FDir / "program");
    FOpenLog = FDir / "opened.log";
    fs::path opener = FDir / "opener";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << FOpenLog.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    TUpdaterConfig c;
    c.Host = u"127.0.0.1";
    c.Port = 2121;
    c.Username = u"vlk";
    c.Password = u"pw ş";
    c.Publisher = u"CN=VLK Test Publisher,O=VLK Test";
    c.CAFile = Utf8ToString((kFixtures / "root.pem").string());
    c.Opener = Utf8ToString(opener.string());
    c.NetworkTimeout = 45;  // reaches the component in milliseconds
    FConfig = Utf8ToString((FDir / "updater.conf").string());
    SaveUpdaterConfig(FConfig, c);
    FConfigValues = c;
    SetShellOpener(c.Opener);  // also when a test takes the configuration away

    auto* frontEnd = new RecordingFrontEnd(&FMessages);
    FFrontEnd = frontEnd;
    Application().SetFrontEnd(std::unique_ptr<TUiFrontEnd>(frontEnd));
    SetDownloadComponentFactory([this](TComponent& owner) {
      FDownload = CreateOwned<ScriptedDownload>(owner, &FScript);
      return FDownload;
    });
  }
  void TearDown() override {
    if (FForm) TComponent::Destroy(FForm);
    SetDownloadComponentFactory(nullptr);
    Application().SetFrontEnd(nullptr);
    SetShellOpener(u"");
    fs::remove_all(FDir);
  }
  void CreateWindow() {
    FForm = CreateOwned<TfrmAnaSayfa>(Application());
    FForm->SetConfigFileName(FConfig);
    FForm->SetProgramFolder(Utf8ToString((FDir / "program").string()));
  }
  fs::path Target() const { return FDir / "program" / "TelvQuorvelanK40.exe"; }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(StringToUtf8(UpdaterLogPath(FConfig))));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Lines the opener logged. Each open runs in a process of its own, so the
  // lines come in any order: wait for the expected ones and for a marker
  // opened last, which bounds the wait when nothing (more) is expected. An
  // open that should not have happened was started before the marker and
  // is almost always in by then.
  std::vector<std::string> OpenedFiles(const std::vector<std::string>& AExpected) {
    fs::path marker = FDir / "marker";
    std::ofstream(marker) << "m";
    ShellExecuteW(0, u"open", Utf8ToString(marker.string()).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    std::vector<std::string> lines;
    const bool complete = test::WaitForFileContent(
        FOpenLog.string(),
        [&](const std::string& text) {
          lines.clear();
          std::istringstream in(text);
          bool marked = false;
          for (std::string l; std::getline(in, l);) {
            if (l == marker.string())
              marked = true;
            else
              lines.push_back(l);
          }
          return marked && std::all_of(AExpected.begin(), AExpected.end(), [&](const std::string& e) {
                   return std::find(lines.begin(), lines.end(), e) != lines.end();
                 });
        },
        std::chrono::seconds(10));
    if (!complete) ADD_FAILURE() << "the opener never logged the marker and " << ::testing::PrintToString(AExpected);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  fs::path FDir, FOpenLog;
  String FConfig;
  TUpdaterConfig FConfigValues;  // what FConfig holds
  Script FScript;
  std::vector<std::string> FMessages;
  RecordingFrontEnd* FFrontEnd = nullptr;
  ScriptedDownload* FDownload = nullptr;
  TfrmAnaSayfa* FForm = nullptr;
};

TEST_F(MainWindowTest, StoredSettings) {
  CreateWindow();
  EXPECT_EQ(FForm->Caption(), u"VLK Update v.1.0");
  EXPECT_EQ(FForm->ClientWidth(), 398);
  EXPECT_EQ(FForm->ClientHeight(), 211);
  EXPECT_EQ(FForm->Position(), poScreenCenter);
  EXPECT_EQ(FForm->FormStyle(), fsStayOnTop);
  EXPECT_EQ(FForm->Font().Name(), u"Tahoma");
  EXPECT_EQ(FForm->Font().Size(), 12);
  EXPECT_EQ(FForm->Label2->Caption(), u"VLK Quorvelan Yeni versiyon indiriliyor.");
  EXPECT_EQ(FForm->Label1->Left(), 52);
  EXPECT_EQ(FForm->Label1->Top(), 93);
  EXPECT_FALSE(FForm->Button1->Visible());
  EXPECT_EQ(FForm->Button1->Caption(), u"Update");
  EXPECT_EQ(FForm->ProgressBar1->Width(), 293);
  EXPECT_FALSE(FForm->Timer1->Enabled());
  EXPECT_EQ(FForm->Timer1->Interval(), 3000u);
  // Declared order of the components.
  std::vector<String> names;
  for (int32_t i = 0; i < FForm->ComponentCount(); ++i) names.push_back(FForm->Components(i)->Name());
  EXPECT_EQ(names, (std::vector<String>{u"IdFTP1", u"Button1", u"ProgressBar1", u"Label1", u"Label2", u"Timer1"}));
}

struct WorkflowCase {
  const char* name;
  const char* oldProgram = nullptr;  // fixture in the folder before, or null
  const char* served = nullptr;      // fixture the server sends, or null
  std::string connectError{};
  int64_t failAfter = -1;
  int64_t size = -2;           // what the server says the size is (see Script)
  int64_t startAt = 0;         // see Script
  unsigned folderMode = 0755;  // of the program folder
  bool folderIsLink = false;   // the program folder is a symbolic link to the real one
  unsigned programMode = 0;    // of the program before the run; 0: as copied
  bool badConfig = false;
  std::vector<std::string> messages{};  // substrings, in order
  const char* finalProgram = nullptr;   // fixture expected in place, or null for none
  bool started = false;
  const char* outcome = "installed";  // in the run log
};

void PrintTo(const WorkflowCase& c, std::ostream* os) { *os << c.name; }

class WorkflowTest : public MainWindowTest, public ::testing::WithParamInterface<WorkflowCase> {};

TEST_P(WorkflowTest, Run) {
  const WorkflowCase& c = GetParam();
  if (c.oldProgram) fs::copy_file(kFixtures / c.oldProgram, Target());
  if (c.programMode != 0) fs::permissions(Target(), fs::perms(c.programMode));
  if (c.served) FScript.source = kFixtures / c.served;
  FScript.connectError = c.connectError;
  FScript.failAfter = c.failAfter;
  FScript.size = c.size;
  FScript.startAt = c.startAt;
  if (c.badConfig) FConfig = Utf8ToString((FDir / "missing.conf").string());
  if (c.folderIsLink) {
    fs::rename(FDir / "program", FDir / "real");
    fs::create_directory_symlink(FDir / "real", FDir / "program");
  }
  fs::permissions(FDir / "program", fs::perms(c.folderMode));
  CreateWindow();
  FForm->Show();
  FForm->UpdateYap();
  fs::permissions(FDir / "program", fs::perms(0755));

  ASSERT_EQ(FMessages.size(), c.messages.size()) << ::testing::PrintToString(FMessages);
  for (size_t i = 0; i < c.messages.size(); ++i) {
    EXPECT_EQ(FMessages[i].rfind("HATA Oluştu: ", 0), 0u) << FMessages[i];
    EXPECT_NE(FMessages[i].find(c.messages[i]), std::string::npos) << FMessages[i];
    EXPECT_EQ(FMessages[i].find("pw ş"), std::string::npos);
  }
  if (c.finalProgram) {
    ASSERT_TRUE(fs::exists(Target()));
    EXPECT_TRUE(ReadAll(Target()) == ReadAll(kFixtures / c.finalProgram)) << "not the bytes of " << c.finalProgram;
  } else {
    EXPECT_FALSE(fs::exists(Target()));
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(FDir / "program")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), c.finalProgram ? 1u : 0u)
      << "no partial or rejected download is left: " << ::testing::PrintToString(left);
  const std::vector<std::string> expected =
      c.started ? std::vector<std::string>{Target().string()} : std::vector<std::string>{};
  EXPECT_EQ(OpenedFiles(expected), expected);
  EXPECT_FALSE(FForm->Visible());
  if (!c.badConfig && c.connectError.empty() && c.failAfter < 0 && c.folderMode == 0755 && !c.folderIsLink &&
      c.size == -2) {
    EXPECT_EQ(FDownload->Calls,
              (std::vector<std::string>{"CONNECT 127.0.0.1:2121 vlk password-ok tls stall=30000 network=45000",
                                        "SIZE TelvQuorvelanK40.exe", "DIGEST TelvQuorvelanK40.exe",
                                        "MDTM TelvQuorvelanK40.exe", "GET TelvQuorvelanK40.exe", "QUIT"}));
    // A name of its own beside the program, not one known in advance.
    const std::string name = FDownload->DestName;
    EXPECT_EQ(name.rfind("TelvQuorvelanK40.exe.", 0), 0u) << name;
    EXPECT_GT(name.size(), std::string("TelvQuorvelanK40.exe..download").size()) << name;
    // Nobody else may open the download before it is checked and in place.
    EXPECT_EQ(FDownload->DestMode, 0600u) << std::oct << FDownload->DestMode;
  }
  if (std::string(c.outcome) == "installed") {
    EXPECT_EQ(static_cast<unsigned>(fs::status(Target()).permissions()), 0644u) << "readable by others once in place";
  }

  // One line for the run, with its outcome and what the user was told, never the password.
  const std::vector<std::string> log = LogLines();
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_NE(log[0].find(std::string("outcome=\"") + c.outcome + "\""), std::string::npos) << log[0];
  EXPECT_NE(log[0].find(std::string(" started=") + (c.started ? "yes" : "no")), std::string::npos) << log[0];
  for (const std::string& m : c.messages) EXPECT_NE(log[0].find(m), std::string::npos) << log[0];
  EXPECT_EQ(log[0].find("pw ş"), std::string::npos) << log[0];

  // A refusal names the program and the server it came from, never the
  // download's temporary file, which is gone when the message is read.
  for (const std::string& m : FMessages) EXPECT_EQ(m.find(".download"), std::string::npos) << m;
  EXPECT_EQ(log[0].find(".download"), std::string::npos) << log[0];
  if (std::string(c.outcome) == "refused") {
    ASSERT_FALSE(FMessages.empty());
    EXPECT_NE(FMessages[0].find("\"TelvQuorvelanK40.exe\" downloaded from the server \"127.0.0.1\""), std::string::npos)
        << FMessages[0];
  }
}

const std::string kTooOld = "its version 1.0.0.0 is lower than the installed program's version 2.0.0.0";

const WorkflowCase kWorkflows[] = {
    {.name = "FreshFolderGetsTheSignedProgram",
     .served = "signed-good.exe",
     .finalProgram = "signed-good.exe",
     .started = true},
    {.name = "OldProgramIsReplaced",
     .oldProgram = "signed-old.exe",
     .served = "signed-good.exe",
     .finalProgram = "signed-good.exe",
     .started = true},
    {.name = "SameVersionIsPutInPlaceAgain",
     .oldProgram = "signed-good.exe",
     .served = "signed-good.exe",
     .finalProgram = "signed-good.exe",
     .started = true},
    {.name = "OlderVersionIsRefused",
     .oldProgram = "signed-good.exe",
     .served = "signed-old.exe",
     .messages = {kTooOld},
     .finalProgram = "signed-good.exe",
     .started = true,
     .outcome = "refused"},
    {.name = "ProgramWithoutVersionIsRefusedOverOneWithAVersion",
     .oldProgram = "signed-good.exe",
     .served = "signed-noversion.exe",
     .messages = {"has no version (none), while the installed program has version 2.0.0.0"},
     .finalProgram = "signed-good.exe",
     .started = true,
     .outcome = "refused"},
    {.name = "InstalledProgramWithoutVersionTakesAnyVersion",
     .oldProgram = "signed-noversion.exe",
     .served = "signed-old.exe",
     .finalProgram = "signed-old.exe",
     .started = true},
    {.name = "WrongPasswordKeepsAndStartsTheOldProgram",
     .oldProgram = "signed-old.exe",
     .served = "signed-good.exe",
     .connectError = "530 Login incorrect.",
     .messages = {"530 Login incorrect."},
     .finalProgram = "signed-old.exe",
     .started = true,
     .outcome = "download failed"},
    {.name = "PasswordRepeatedByTheServerIsNeverShown",
     .oldProgram = "signed-old.exe",
     .served = "signed-good.exe",
     .connectError = "530 The password pw ş is wrong.",
     .messages = {"530 The password *** is wrong."},
     .finalProgram = "signed-old.exe",
     .started = true,
     .outcome = "download failed"},
    {.name = "UnsignedDownloadIsNotInstalled",
     .oldProgram = "signed-old.exe",
     .served = "unsigned.exe",
     .messages = {"has no digital signature"},
     .finalProgram = "signed-old.exe",
     .started = true,
     .outcome = "refused"},
    {.name = "OtherPublisherIsNotInstalled",
     .oldProgram = "signed-old.exe",
     .served = "signed-otherorg.exe",
     .messages = {"not by the expected publisher"},
     .finalProgram = "signed-old.exe",
     .started = true,
     .outcome = "refused"},
    {.name = "Sha1IsNotInstalled",
     .oldProgram = "signed-old.exe",
     .served = "signed-sha1.exe",
     .messages = {"uses SHA-1"},
     .finalProgram = "signed-old.exe",
     .started = true,
     .outcome = "refused"},
    {.name = "ControlsInTheServersTextAreReplaced",
     .oldProgram = "signed-old.exe",
     .served = "signed-good.exe",
     .connectError = "530 \x1b[2J\x1b[HLogin\u202e incorrect.\xc2\x9b\r\nUpdate\u2028installed.\u2067",
     .messages = {"530 \uFFFD[2J\uFFFD[HLogin\uFFFD incorrect.\uFFFD  Update installed.\uFFFD"},
     .finalProgram = "signed-old.exe",
     .started = true,
     .outcome = "download failed"},
    {.name = "BrokenDownloadLeavesTheOldProgram",
     .oldProgram = "signed-old.exe",
     .served = "signed-good.exe",
     .failAfter = 1500,
     .messages = {"Connection Closed Gracefully."},
     .finalProgram = "signed-old.exe",
     .started = true,
     .outcome = "download failed"},
    {.name = "MoreThanTheServerAnnouncedIsCutOff",
     .oldProgram = "signed-old.exe",
     .served = "signed-good.exe",
     .size = 3440,
     .messages = {"sent more than the 3440 bytes it announced"},
     .finalProgram = "signed-old.exe",
     .started = true,
     .outcome = "download failed"},
    {.name = "AnnouncedSizeNeverLiftsTheLimit",
     .oldProgram = "signed-old.exe",
     .served = "signed-good.exe",
     .size = 999999999999999,
     // A second chunk would pass the limit.
     .startAt = (int64_t(1) << 30) - 1500,
     .messages = {"passed 1073741824 bytes, the most an update may have"},
     .finalProgram = "signed-old.exe",
     .started = true,
     .outcome = "download failed"},
    {.name = "LessThanTheServerAnnouncedIsRefused",
     .oldProgram = "signed-old.exe",
     .served = "signed-good.exe",
     .size = 1 << 20,
     .messages = {"of the 1048576 bytes the server announced"},
     .finalProgram = "signed-old.exe",
     .started = true,
     .outcome = "download failed"},
    {.name = "FolderOthersCanChangeIsNotUpdatedAndNothingIsStarted",
     .oldProgram = "signed-old.exe",
     .served = "signed-good.exe",
     .folderMode = 0777,
     .messages = {"(mode 0777); restrict it with: chmod go-w"},
     .finalProgram = "signed-old.exe",
     .outcome = "download failed"},
    {.name = "ProgramOthersCanChangeIsNotStarted",
     .oldProgram = "signed-old.exe",
     .served = "signed-good.exe",
     .connectError = "530 Login incorrect.",
     .programMode = 0646,
     .messages = {"530 Login incorrect.", "can be changed by other users (mode 0646); restrict it with: chmod go-w"},
     .finalProgram = "signed-old.exe",
     .outcome = "download failed"},
    {.name = "FolderThatIsALinkIsNotUpdatedAndNothingIsStarted",
     .oldProgram = "signed-old.exe",
     .served = "signed-good.exe",
     .folderIsLink = true,
     .messages = {"is a symbolic link; it must be a plain folder"},
     .finalProgram = "signed-old.exe",
     .outcome = "download failed"},
    {.name = "NestedSignatureOfAStrangerIsNotInstalled",
     .oldProgram = "signed-old.exe",
     .served = "signed-nested-stranger.exe",
     .messages = {"that is not accepted. The signature of"},
     .finalProgram = "signed-old.exe",
     .started = true,
     .outcome = "refused"},
    {.name = "NothingToStart",
     .served = "signed-good.exe",
     .connectError = "Socket Error # 10061\r\nConnection refused.",
     .messages = {"Socket Error # 10061", "does not exist"},
     .outcome = "download failed"},
    {.name = "OldProgramThatFailsTheCheckIsNotStarted",
     .oldProgram = "signed-other.exe",
     .served = "signed-good.exe",
     .connectError = "530 Login incorrect.",
     .messages = {"530 Login incorrect.", "not by the expected publisher"},
     .finalProgram = "signed-other.exe",
     .outcome = "download failed"},
    {.name = "MissingConfigurationStartsNothing",
     .oldProgram = "signed-old.exe",
     .served = "signed-good.exe",
     .badConfig = true,
     .messages = {"cannot be opened"},
     .finalProgram = "signed-old.exe",
     .outcome = "not configured"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WorkflowTest, ::testing::ValuesIn(kWorkflows),
                         [](const auto& info) { return std::string(info.param.name); });

// What a server may put in its text and how it is shown: letters of any
// script stay, whatever steers a terminal or the direction of text does not.
TEST(ShownTextTest, ControlsAndDirectionMarksAreReplaced) {
  const std::pair<String, String> cases[] = {
      {u"530 Giriş başarısız €", u"530 Giriş başarısız €"},
      {u"a\r\nb\tc\u0085d\u2028e\u2029f", u"a  b c d e f"},
      {String(u"\0x\x07\x1b[2J\x7f", 8), u"\uFFFDx\uFFFD\uFFFD[2J\uFFFD"},
      {u"\u0080\u009b\u009f\u00a0", u"\uFFFD\uFFFD\uFFFD\u00a0"},
      {u"\u202a\u202b\u202c\u202d\u202e", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {u"\u2066\u2067\u2068\u2069\u200e\u200f\u061c", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StringToUtf8(ShownText(in)), StringToUtf8(out));
}

// The file takes nothing past the announced size: the first chunk that would
// pass it is refused, so a server sending without end fills no disk.
TEST_F(MainWindowTest, DownloadStopsAtTheFirstChunkPastTheAnnouncedSize) {
  FScript.source = kFixtures / "signed-large.exe";
  FScript.size = 3440;
  CreateWindow();
  FForm->DosyaIndirFTP(kProgramFileName);
  EXPECT_EQ(FDownload->Written, 3000) << "three chunks of 1000 fit, the fourth does not";
  ASSERT_EQ(FMessages.size(), 1u);
  EXPECT_NE(FMessages[0].find("3440"), std::string::npos) << FMessages[0];
}

// Each run adds one line; the log stays beside the configuration.
TEST_F(MainWindowTest, EveryRunAddsOneLineToTheLog) {
  fs::copy_file(kFixtures / "signed-old.exe", Target());
  FScript.source = kFixtures / "signed-good.exe";
  CreateWindow();
  FForm->UpdateYap();
  TComponent::Destroy(FForm);
  FForm = nullptr;
  FScript.connectError = "530 Login incorrect.";
  CreateWindow();
  FForm->UpdateYap();
  const std::vector<std::string> log = LogLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(" installed=1.0.0.0 offered=2.0.0.0 outcome=\"installed\" started=yes error=\"\""),
            std::string::npos)
      << log[0];
  EXPECT_NE(log[1].find(" installed=2.0.0.0 offered=- outcome=\"download failed\" started=yes "
                        "error=\"530 Login incorrect.\""),
            std::string::npos)
      << log[1];
  EXPECT_EQ(log[1].size(), log[1].find('"', log[1].rfind("host=") + 6) + 1) << "one line per run";
  EXPECT_NE(log[0].find(" host=\"127.0.0.1:2121\""), std::string::npos) << log[0];
}

// The record of the last install, as a test plants it.
enum StateKind {
  kNoState,
  kStateOfInstalled,   // the served file's size and time, the installed program's digest
  kStateOtherSize,     // as above, another size
  kStateOtherTime,     // as above, another time
  kStateOtherProgram,  // as above, the digest of another program
  kStateGarbage,       // not a record the updater wrote
  kStateOthersCanChange,
};

struct AtScaleCase {
  const char* name;
  const char* oldProgram = "signed-good.exe";
  const char* served = "signed-good.exe";
  const char* digest = "";  // the server's SHA-256: "installed", "served", "other" or "" (none offered)
  const char* stamp = "20261201120000";
  StateKind state = kNoState;
  std::vector<int64_t> cuts{};
  const char* hosts = nullptr;  // the Host setting; null: the fixture's one server
  std::vector<std::string> downHosts{};
  const char* downError = nullptr;  // what a host that is down says; null: connection refused
  int unanswered = 0;               // see Script
  int connects = -1;                // Connect calls of the run; -1: not checked
  // What the run did: the calls from the size on, the outcome, the server named in the log.
  std::vector<std::string> calls{};
  const char* outcome = "current";
  std::vector<std::string> messages{};
  const char* finalProgram = "signed-good.exe";
  bool recorded = false;  // the record now holds the served file and the program in place
  std::vector<std::string> notes{};
};

void PrintTo(const AtScaleCase& c, std::ostream* os) { *os << c.name; }

class AtScaleTest : public MainWindowTest, public ::testing::WithParamInterface<AtScaleCase> {};

const char kSize[] = "SIZE TelvQuorvelanK40.exe";
const char kDigest[] = "DIGEST TelvQuorvelanK40.exe";
const char kMdtm[] = "MDTM TelvQuorvelanK40.exe";
const char kGet[] = "GET TelvQuorvelanK40.exe";

TEST_P(AtScaleTest, Run) {
  const AtScaleCase& c = GetParam();
  if (c.oldProgram) fs::copy_file(kFixtures / c.oldProgram, Target());
  FScript.source = kFixtures / c.served;
  const std::map<std::string, String> digests = {
      {"installed", c.oldProgram ? FileSHA256(Utf8ToString(Target().string()), 1 << 30) : String()},
      {"served", FileSHA256(Utf8ToString(FScript.source.string()), 1 << 30)},
      {"other", String(64, u'e')},
      {"", String()}};
  FScript.digest = StringToUtf8(digests.at(c.digest));
  FScript.stamp = c.stamp;
  FScript.cuts = c.cuts;
  FScript.downHosts = c.downHosts;
  if (c.downError) FScript.downError = c.downError;
  FScript.unanswered = c.unanswered;
  if (c.hosts) {
    FConfigValues.Host = Utf8ToString(c.hosts);
    SaveUpdaterConfig(FConfig, FConfigValues);
  }
  const String statePath = UpdaterStatePath(FConfig);
  TUpdaterState planted{static_cast<int64_t>(fs::file_size(FScript.source)), u"20261201120000",
                        digests.at("installed")};
  if (c.state == kStateOtherSize) planted.Size += 1;
  if (c.state == kStateOtherTime) planted.Modified = u"20261130120000";
  if (c.state == kStateOtherProgram) planted.SHA256 = String(64, u'a');
  if (c.state != kNoState) {
    ASSERT_TRUE(WriteUpdaterState(statePath, planted));
  }
  if (c.state == kStateGarbage) std::ofstream(StringToUtf8(statePath)) << "Size = twelve\n";
  if (c.state == kStateOthersCanChange) fs::permissions(StringToUtf8(statePath), fs::perms(0666));

  CreateWindow();
  FForm->UpdateYap();

  std::vector<std::string> calls(FDownload->Calls.begin(), FDownload->Calls.end());
  // From the size on: the connects are the host cases' to tell.
  if (c.connects >= 0) {
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(), [](const std::string& l) { return l.rfind("CONNECT", 0) == 0; }),
        c.connects);
  }
  const auto size = std::find(calls.begin(), calls.end(), kSize);
  EXPECT_EQ(std::vector<std::string>(size, calls.end()), c.calls) << ::testing::PrintToString(calls);
  ASSERT_EQ(FMessages.size(), c.messages.size()) << ::testing::PrintToString(FMessages);
  for (size_t i = 0; i < c.messages.size(); ++i) EXPECT_NE(FMessages[i].find(c.messages[i]), std::string::npos);
  ASSERT_TRUE(fs::exists(Target()));
  EXPECT_TRUE(ReadAll(Target()) == ReadAll(kFixtures / c.finalProgram)) << "not the bytes of " << c.finalProgram;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(FDir / "program")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), 1u) << "no partial download is left: " << ::testing::PrintToString(left);
  // The program in the folder is checked and started whatever the server said.
  const std::vector<std::string> expected{Target().string()};
  EXPECT_EQ(OpenedFiles(expected), expected);

  const std::vector<std::string> log = LogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(std::string("outcome=\"") + c.outcome + "\" started=yes"), std::string::npos) << log[0];
  for (const std::string& n : c.notes) EXPECT_NE(log[0].find(n), std::string::npos) << log[0];
  EXPECT_EQ(log[0].find("pw ş"), std::string::npos) << log[0];

  String problem;
  const std::optional<TUpdaterState> after = ReadUpdaterState(statePath, problem);
  if (c.recorded) {
    ASSERT_TRUE(after.has_value()) << StringToUtf8(problem);
    EXPECT_EQ(after->Size, static_cast<int64_t>(fs::file_size(FScript.source)));
    EXPECT_EQ(after->Modified, Utf8ToString(c.stamp));
    EXPECT_EQ(after->SHA256, FileSHA256(Utf8ToString(Target().string()), 1 << 30));
    EXPECT_EQ(static_cast<unsigned>(fs::status(StringToUtf8(statePath)).permissions()), 0600u);
  } else if (c.state == kNoState) {
    EXPECT_FALSE(fs::exists(StringToUtf8(statePath))) << "nothing was installed, so nothing is recorded";
  }
}

const std::vector<std::string> kFetched = {kSize, kDigest, kMdtm, kGet, "QUIT"};

const AtScaleCase kAtScale[] = {
    // The server's own digest decides, whatever the record says.
    {.name = "DigestOfTheInstalledProgramDownloadsNothing", .digest = "installed", .calls = {kSize, kDigest, "QUIT"}},
    {.name = "DigestOfAnotherProgramDownloads",
     .oldProgram = "signed-old.exe",
     .digest = "served",
     .state = kStateOfInstalled,
     .calls = {kSize, kDigest, kGet, "QUIT"},
     .outcome = "installed"},
    {.name = "NoInstalledProgramDownloads",
     .oldProgram = nullptr,
     .digest = "other",
     .calls = {kSize, kDigest, kGet, "QUIT"},
     .outcome = "installed"},
    // Without a digest: the server's size and time against the record.
    {.name = "RecordMatchingSizeTimeAndProgramDownloadsNothing",
     .state = kStateOfInstalled,
     .calls = {kSize, kDigest, kMdtm, "QUIT"}},
    {.name = "NoRecordDownloadsAndRecords", .calls = kFetched, .outcome = "installed", .recorded = true},
    {.name = "OtherSizeDownloads",
     .state = kStateOtherSize,
     .calls = kFetched,
     .outcome = "installed",
     .recorded = true},
    {.name = "OtherTimeDownloads",
     .state = kStateOtherTime,
     .calls = kFetched,
     .outcome = "installed",
     .recorded = true},
    {.name = "InstalledProgramChangedSinceTheRecordDownloads",
     .state = kStateOtherProgram,
     .calls = kFetched,
     .outcome = "installed",
     .recorded = true},
    {.name = "NoTimeFromTheServerDownloads",
     .stamp = "",
     .state = kStateOfInstalled,
     .calls = kFetched,
     .outcome = "installed"},
    {.name = "RecordThatDoesNotParseIsIgnoredAndRewritten",
     .state = kStateGarbage,
     .calls = kFetched,
     .outcome = "installed",
     .recorded = true,
     .notes = {"is not one the updater wrote; it is ignored"}},
    {.name = "RecordOthersCanChangeIsIgnoredAndRewritten",
     .state = kStateOthersCanChange,
     .calls = kFetched,
     .outcome = "installed",
     .recorded = true,
     .notes = {"mode 0666"}},
    // A cut transfer goes on from the bytes already written.
    {.name = "TwoCutsAreResumed",
     .oldProgram = "signed-old.exe",
     .cuts = {1000, 2500},
     .calls = {kSize, kDigest, kMdtm, kGet, "CONNECT 127.0.0.1:2121 vlk password-ok tls stall=30000 network=45000",
               "GET TelvQuorvelanK40.exe REST 1000",
               "CONNECT 127.0.0.1:2121 vlk password-ok tls stall=30000 network=45000",
               "GET TelvQuorvelanK40.exe REST 2500", "QUIT"},
     .outcome = "installed",
     .recorded = true,
     .notes = {"resumed at 1000 bytes", "resumed at 2500 bytes"}},
    {.name = "FourCutsEndTheDownload",
     .oldProgram = "signed-old.exe",
     .cuts = {500, 1000, 1500, 2000},
     .calls = {kSize, kDigest, kMdtm, kGet, "CONNECT 127.0.0.1:2121 vlk password-ok tls stall=30000 network=45000",
               "GET TelvQuorvelanK40.exe REST 500",
               "CONNECT 127.0.0.1:2121 vlk password-ok tls stall=30000 network=45000",
               "GET TelvQuorvelanK40.exe REST 1000",
               "CONNECT 127.0.0.1:2121 vlk password-ok tls stall=30000 network=45000",
               "GET TelvQuorvelanK40.exe REST 1500"},
     .outcome = "download failed",
     .messages = {"Connection reset by peer"},
     .finalProgram = "signed-old.exe"},
    // Several servers: the one that answers serves, whichever comes first.
    {.name = "HostThatIsDownIsSkipped",
     .digest = "installed",
     .hosts = "ftp1.example.test:2121, ftp2.example.test:21",
     .downHosts = {"ftp1.example.test"},
     .calls = {kSize, kDigest, "QUIT"},
     .notes = {"host=\"ftp2.example.test:21\""}},
    {.name = "PasswordSkippedHostsRepeatIsNeitherShownNorLogged",
     .hosts = "ftp1.example.test, ftp2.example.test",
     .downHosts = {"ftp1.example.test", "ftp2.example.test"},
     .downError = "530 The password pw ş is wrong.",
     .connects = 2,
     .outcome = "download failed",
     .messages = {"\"ftp1.example.test:2121\": 530 The password *** is wrong."},
     .notes = {"skipped ftp1.example.test:2121: 530 The password *** is wrong.",
               "skipped ftp2.example.test:2121: 530 The password *** is wrong."}},
    // A busy server that did not answer in time is asked once more; one that
    // refuses is not.
    {.name = "ServerThatDidNotAnswerIsTriedOnceMore",
     .digest = "installed",
     .unanswered = 1,
     .connects = 2,
     .calls = {kSize, kDigest, "QUIT"},
     .notes = {"127.0.0.1:2121 did not answer in time: tried once more"}},
    {.name = "ServerThatNeverAnswersIsTriedTwice",
     .unanswered = 5,
     .connects = 2,
     .outcome = "download failed",
     .messages = {"Read timed out."},
     .notes = {"127.0.0.1:2121 did not answer in time: tried once more"}},
    {.name = "AllHostsDownKeepTheInstalledProgram",
     .hosts = "ftp1.example.test:2121,[::1]",
     .downHosts = {"ftp1.example.test", "::1"},
     .outcome = "download failed",
     .messages = {"None of the servers could be reached or accepted the login. \""},
     .finalProgram = "signed-good.exe",
     // In either order: the run started at a random one.
     .notes = {"skipped ftp1.example.test:2121: Socket Error", "skipped [::1]:2121: Socket Error"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, AtScaleTest, ::testing::ValuesIn(kAtScale),
                         [](const auto& info) { return std::string(info.param.name); });

// Each run starts at a server chosen at random, so that many users spread
// over them: over 40 runs both servers of two come first (one order alone
// has a chance of one in 2^39).
TEST_F(MainWindowTest, RunsStartAtARandomServer) {
  fs::copy_file(kFixtures / "signed-good.exe", Target());
  FScript.source = kFixtures / "signed-good.exe";
  FScript.digest = StringToUtf8(FileSHA256(Utf8ToString(Target().string()), 1 << 30));
  FConfigValues.Host = u"a.example.test,b.example.test";
  SaveUpdaterConfig(FConfig, FConfigValues);
  std::set<std::string> first;
  for (int run = 0; run < 40; ++run) {
    CreateWindow();
    FForm->UpdateYap();
    ASSERT_FALSE(FDownload->Calls.empty());
    first.insert(FDownload->Calls[0].substr(0, FDownload->Calls[0].find(':')));
    TComponent::Destroy(FForm);
    FForm = nullptr;
  }
  EXPECT_EQ(first, (std::set<std::string>{"CONNECT a.example.test", "CONNECT b.example.test"}));
  EXPECT_TRUE(FMessages.empty()) << ::testing::PrintToString(FMessages);
}

// The digest the current check compares is that of the file's bytes.
TEST(FileSHA256Test, KnownDigestAndLimit) {
  const fs::path file = fs::temp_directory_path() / ("vlk-sha-" + std::to_string(::getpid()));
  std::ofstream(file) << "abc";
  EXPECT_EQ(StringToUtf8(FileSHA256(Utf8ToString(file.string()), 3)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FileSHA256(Utf8ToString(file.string()), 2), u"") << "a file past the limit has no digest";
  fs::remove(file);
  EXPECT_EQ(FileSHA256(Utf8ToString(file.string()), 3), u"");
}

// The record's text: what the updater wrote comes back; anything else is no record.
TEST(UpdaterStateTest, TextRoundTripAndRefusals) {
  const TUpdaterState state{3440, u"20261201120000.123", String(64, u'a')};
  EXPECT_EQ(ParseUpdaterState(FormatUpdaterState(state)), state);
  const std::string digest(64, 'a');
  const std::string good = "Size = 1\nModified = 20261201120000\nSHA256 = " + digest + "\n";
  EXPECT_TRUE(ParseUpdaterState(good).has_value());
  const std::string bad[] = {
      "",
      "Size = 1\nModified = 20261201120000\n",
      good + "Size = 2\n",
      "Size = -1\nModified = 20261201120000\nSHA256 = " + digest,
      "Size = 1\nModified = 2026120112000\nSHA256 = " + digest,
      "Size = 1\nModified = 20261201120000.\nSHA256 = " + digest,
      "Size = 1\nModified = 20261201120000\nSHA256 = " + digest.substr(1),
      "Size = 1\nModified = 20261201120000\nSHA256 = " + digest.substr(1) + "g",
      "Size = 99999999999999999999\nModified = 20261201120000\nSHA256 = " + digest,
      good + "Other = 1\n",
      good + "garbage\n",
  };
  for (const std::string& text : bad) EXPECT_FALSE(ParseUpdaterState(text).has_value()) << text;
}

TEST_F(MainWindowTest, WorkflowRunsOnceFromTheTimer) {
  fs::copy_file(kFixtures / "signed-old.exe", Target());
  FScript.source = kFixtures / "signed-good.exe";
  Application().CreateForm(FForm);
  ASSERT_EQ(Application().MainForm(), FForm);
  FForm->SetConfigFileName(FConfig);
  FForm->SetProgramFolder(Utf8ToString((FDir / "program").string()));
  FForm->Timer1->SetInterval(10);
  Application().Initialize();
  Application().Run();
  EXPECT_FALSE(FForm->Timer1->Enabled());
  EXPECT_FALSE(FDownload->TimerEnabledDuringGet);
  int gets = 0;
  for (const auto& call : FDownload->Calls) gets += call.rfind("GET ", 0) == 0;
  EXPECT_EQ(gets, 1);
  EXPECT_TRUE(FMessages.empty()) << ::testing::PrintToString(FMessages);
  EXPECT_TRUE(ReadAll(Target()) == ReadAll(kFixtures / "signed-good.exe"));
  EXPECT_GT(FFrontEnd->Repaints, 0) << "the progress handler repaints during the download";
  const std::vector<std::string> expected{Target().string()};
  EXPECT_EQ(OpenedFiles(expected), expected);
}

struct ProgressCase {
  const char* name;
  int64_t serverSize;    // -1: the server gives none
  int32_t forceMaximum;  // applied after OnWorkBegin when not INT32_MIN
  std::vector<int64_t> counts;
  std::vector<std::string> captions;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class ProgressTest : public MainWindowTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressTest, Captions) {
  const ProgressCase& c = GetParam();
  FScript.size = c.serverSize;
  FScript.workCounts = c.counts;
  if (c.forceMaximum != INT32_MIN)
    FScript.afterWorkBegin = [&](TfrmAnaSayfa& f) { f.ProgressBar1->SetMax(c.forceMaximum); };
  CreateWindow();
  FForm->DosyaIndirFTP(kProgramFileName);
  EXPECT_EQ(FDownload->Captions, c.captions);
  // The scripted server reports progress without sending the bytes, so a
  // download of an announced size ends as cut short.
  if (c.serverSize < 0) {
    EXPECT_TRUE(FMessages.empty()) << ::testing::PrintToString(FMessages);
  }
  EXPECT_LE(FForm->ProgressBar1->Position(), FForm->ProgressBar1->Max());
  EXPECT_GE(FForm->ProgressBar1->Position(), FForm->ProgressBar1->Min());
}

const ProgressCase kProgress[] = {
    {"NoMaximumShowsBytes", -1, 0, {123456}, {"123456 bytes"}},
    {"NegativeMaximumShowsBytes", -1, -5, {123456, 5000000000}, {"123456 bytes", "5000000000 bytes"}},
    {"Percent", -1, 200, {50, 200, 300}, {"25%", "100%", "100%"}},
    {"WithoutSizeTheFixedScale", -1, INT32_MIN, {0, 5000, 10000, 3000000000}, {"0%", "50%", "100%", "100%"}},
    {"SizeRefusedTheFixedScale", -3, INT32_MIN, {2500}, {"25%"}},
    {"SizeKnown100MB", 104857600, INT32_MIN, {31457280, 52428800, 104857600}, {"30%", "50%", "100%"}},
    {"SizeKnownAbove2GB",
     5368709120,
     INT32_MIN,
     {53687092, 2684354560, 5368709120, 6000000000},
     {"1%", "50%", "100%", "100%"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProgressTest, ::testing::ValuesIn(kProgress),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- attacks on the program between its check and its start ---------------
//
// Another process changes the installed program while the updater checks
// it: renamed over (a new file under the name) or rewritten in place (the
// same file, new bytes), by another account ("nobody") where the folder or
// the file lets it, or by the user's own account where only the comparison
// before the start can tell. The attacker is a child process that acts
// when the check reaches a given point:
//  - ProgramClosed: the program file is closed after a read (inotify), where
//    a check by name used to let go of it before the start;
//  - RootsOpened: the check opens its trusted roots, after every byte of
//    the program has been read and before the start. A fanotify permission
//    event holds that open until the attack is done, so the attack lands
//    in that gap every time.
// Nothing may be started in any case, and the user is told why.

enum TAttackTrigger { tgProgramClosed, tgRootsOpened };
enum TAttackKind { akRenameOver, akRewriteInPlace };

struct AttackCase {
  const char* name;
  bool otherAccount;  // the attacker runs as "nobody"; else as the updater's own user
  TAttackTrigger trigger;
  TAttackKind kind;
  unsigned folderMode;
  unsigned programMode;
  bool lands;           // the attack happens during the run (else the updater stops first)
  const char* message;  // in the last message the user sees
};

void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }

// What the attacker needs, prepared before the fork: the child makes only
// system calls.
struct AttackPlan {
  const char* program;
  const char* planted;  // the name a rename-over writes first
  const char* roots;
  const char* bytes;  // what the attacker puts in place
  size_t length;
  bool otherAccount;
  TAttackTrigger trigger;
  TAttackKind kind;
  int control;  // from the test: 'A' arms, end of input stops
  int report;   // to the test: 'R' ready, 'K' armed, 'D' done, 'E' failed
};

[[noreturn]] void Attacker(const AttackPlan& p) {
  auto say = [&](char c) { (void)!::write(p.report, &c, 1); };
  if (p.otherAccount) {
    const gid_t nobodyGroup = 65534;
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobodyGroup, nobodyGroup, nobodyGroup) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      say('E');
      ::_exit(1);
    }
  }
  int watch;
  if (p.trigger == tgProgramClosed) {
    watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, p.program, IN_CLOSE_NOWRITE) < 0) watch = -1;
  } else {
    watch = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (watch < 0 || ::fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, p.roots) != 0) watch = -1;
  }
  if (watch < 0) {
    say('E');
    ::_exit(1);
  }
  say('R');
  // Every wait is bounded; when the attacker ends, its permission events
  // go with it and a held open goes on.
  bool armed = false, attacked = false;
  for (;;) {
    pollfd fds[2] = {{watch, POLLIN, 0}, {p.control, POLLIN, 0}};
    if (::poll(fds, 2, 20000) <= 0) ::_exit(0);
    if (fds[1].revents != 0) {
      char c = 0;
      if (::read(p.control, &c, 1) != 1) ::_exit(0);  // the run is over
      // What happened before the arming (the configuration, the version
      // read) is not the check.
      char drain[4096];
      if (p.trigger == tgProgramClosed)
        while (::read(watch, drain, sizeof drain) > 0) {
        }
      armed = true;
      say('K');
      continue;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    fanotify_event_metadata event{};
    char drain[4096];
    if (p.trigger == tgRootsOpened ? ::read(watch, &event, sizeof event) != sizeof event
                                   : ::read(watch, drain, sizeof drain) <= 0)
      ::_exit(1);
    if (armed && !attacked) {
      attacked = true;
      bool done;
      if (p.kind == akRenameOver) {
        const int fd = ::open(p.planted, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        done = fd >= 0 && ::write(fd, p.bytes, p.length) == static_cast<ssize_t>(p.length);
        if (fd >= 0) ::close(fd);
        done = done && ::rename(p.planted, p.program) == 0;
      } else {
        const int fd = ::open(p.program, O_WRONLY | O_TRUNC | O_CLOEXEC);
        done = fd >= 0 && ::write(fd, p.bytes, p.length) == static_cast<ssize_t>(p.length);
        if (fd >= 0) ::close(fd);
      }
      say(done ? 'D' : 'E');
    }
    if (p.trigger == tgRootsOpened) {
      // Only now may the open go on.
      fanotify_response allow{event.fd, FAN_ALLOW};
      (void)!::write(watch, &allow, sizeof allow);
      ::close(event.fd);
    }
  }
}

// The next byte from the attacker, at most Timeout; 0 when none came.
char FromAttacker(int report, int timeoutMs) {
  pollfd fd{report, POLLIN, 0};
  char c = 0;
  if (::poll(&fd, 1, timeoutMs) != 1 || ::read(report, &c, 1) != 1) return 0;
  return c;
}

class AttackTest : public MainWindowTest, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(AttackTest, NothingIsStarted) {
  const AttackCase& c = GetParam();
  // Another account, and a permission event that holds an open, need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a second account and fanotify";
  fs::copy_file(kFixtures / "signed-old.exe", Target());
  fs::permissions(Target(), fs::perms(c.programMode));
  fs::permissions(FDir / "program", fs::perms(c.folderMode));
  // Roots of this test's own, so no other test's read of them is taken for the check's.
  const fs::path roots = FDir / "roots.pem";
  fs::copy_file(kFixtures / "root.pem", roots);
  TUpdaterConfig config = LoadUpdaterConfig(FConfig);
  config.CAFile = Utf8ToString(roots.string());
  SaveUpdaterConfig(FConfig, config);
  FScript.connectError = "530 Login incorrect.";

  const std::string program = Target().string(), roots8 = roots.string(),
                    planted = (FDir / "program" / "planted.exe").string();
  const std::string unsigned_ = ReadAll(kFixtures / "unsigned.exe");
  int control[2], report[2];
  ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const AttackPlan plan{program.c_str(), planted.c_str(), roots8.c_str(), unsigned_.data(), unsigned_.size(),
                        c.otherAccount,  c.trigger,       c.kind,         control[0],       report[1]};
  const pid_t attacker = ::fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    // The test's ends stay with the test, so that closing them ends the attacker.
    ::close(control[1]);
    ::close(report[0]);
    Attacker(plan);
  }
  ::close(control[0]);
  ::close(report[1]);
  const char ready = FromAttacker(report[0], 10000);
  bool armed = false;
  if (ready == 'R') {
    FFrontEnd->OnMessage = [&] {
      // The first message (the failed connection) comes after the version
      // read and before the check.
      if (armed) return;
      armed = true;
      (void)!::write(control[1], "A", 1);
      EXPECT_EQ(FromAttacker(report[0], 10000), 'K');
    };
    CreateWindow();
    FForm->UpdateYap();
    FFrontEnd->OnMessage = nullptr;
  }
  ::close(control[1]);  // stops an attacker still waiting
  const char outcome = ready == 'R' ? FromAttacker(report[0], 10000) : 0;
  int status = 0;
  ::waitpid(attacker, &status, 0);
  ::close(report[0]);
  fs::permissions(FDir / "program", fs::perms(0755));
  ASSERT_EQ(ready, 'R') << "the attacker could not set up";
  EXPECT_TRUE(armed);
  if (c.lands) {
    EXPECT_EQ(outcome, 'D') << "the attack did not happen, so the case shows nothing";
  }

  EXPECT_EQ(OpenedFiles({}), std::vector<std::string>{}) << "a program was started";
  ASSERT_FALSE(FMessages.empty());
  EXPECT_NE(FMessages.back().find(c.message), std::string::npos) << FMessages.back();
  const std::vector<std::string> log = LogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" started=no "), std::string::npos) << log[0];
}

const AttackCase kAttacks[] = {
    // The attack of record: the folder lets another account rename a file
    // over the program once the check has let go of it.
    {"RenameOverInAFolderOthersCanChange", true, tgProgramClosed, akRenameOver, 0777, 0644, false,
     "(mode 0777); restrict it with: chmod go-w"},
    {"RenameOverInAFolderOthersCanChangeSaysNothingStarts", true, tgProgramClosed, akRenameOver, 0757, 0644, false,
     "\" Nothing is updated or started from it."},
    {"RewriteInPlaceOfAProgramOthersCanChange", true, tgProgramClosed, akRewriteInPlace, 0755, 0646, false,
     "TelvQuorvelanK40.exe\" can be changed by other users (mode 0646); restrict it with: chmod go-w \""},
    {"RenameOverBetweenCheckAndStart", false, tgRootsOpened, akRenameOver, 0755, 0644, true,
     "was changed or replaced while it was being checked"},
    {"RewriteInPlaceBetweenCheckAndStart", false, tgRootsOpened, akRewriteInPlace, 0755, 0644, true,
     "was changed or replaced while it was being checked"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AttackTest, ::testing::ValuesIn(kAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlk
