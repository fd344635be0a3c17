// The updater's window and workflow against a scripted download component:
// what ends up in the program folder, which messages the user sees, whether
// the program is started, and what the progress display shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/ShellApi.h"
#include "platform/rtl/Files.h"
#include "updater/VLK_UpdateAnaSayfa.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;
// Runs the updater's real form with its network, its message boxes and its opener replaced, so
// that a whole update happens in one process and leaves traces that can be checked. A test fills a
// Script, the fixture's factory hands the form a ScriptedDownload that reads that Script, and the
// form's progress handlers are driven from inside Get. Message texts, the component's call list
// and the opener's log are then compared with a table row. The Script and the configuration path
// must be set before the window is created and run. The front end, factory and opener are
// process-wide, so each test installs them in SetUp and takes them away in TearDown.
const fs::path kFixtures = VLK_SIGNING_FIXTURES;

// A file that cannot be opened gives an empty string, which lets OpenedFiles poll a log that does
// not exist yet.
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
  int64_t size = -2;                // SIZE answer; -2: the source's size, -3: raises
  int64_t failAfter = -1;           // the transfer breaks off after this many bytes
  std::vector<int64_t> workCounts;  // instead of a file: these progress totals
  // Runs between DoWorkBegin and the first DoWork, so a change made here replaces what the form
  // set up when the work began.
  std::function<void(TfrmAnaSayfa&)> afterWorkBegin;
};

class ScriptedDownload : public TDownloadComponent {
 public:
  ScriptedDownload(TComponent* AOwner, Script* s) : TDownloadComponent(AOwner), FScript(s) {}
  bool Connected() override { return FConnected; }
  void Connect() override {
    // The password is compared and only the verdict is logged. Its non-ASCII letter also shows
    // that the text survives being saved to the configuration file and read back.
    Calls.push_back("CONNECT " + StringToUtf8(Host()) + ":" + std::to_string(Port()) + " " + StringToUtf8(Username()) +
                    (Password() == u"pw ş" ? " password-ok" : " password-wrong"));
    // Raised after the call is logged but before FConnected is set, so a refused login leaves the
    // component unconnected.
    if (!FScript->connectError.empty()) throw Exception(Utf8ToString(FScript->connectError));
    FConnected = true;
  }
  int64_t Size(const String& f) override {
    Calls.push_back("SIZE " + StringToUtf8(f));
    if (FScript->size == -3) throw Exception(u"550 SIZE not allowed in ASCII mode.");
    // Other values go back as they are, including -1 for a server that gives no size.
    if (FScript->size != -2) return FScript->size;
    return static_cast<int64_t>(fs::file_size(FScript->source));
  }
  void Get(const String& src, const String& dest, bool overwrite, bool resume) override {
    // The form's timer and label are read through the owner, so this component works only when a
    // TfrmAnaSayfa owns it.
    auto* form = dynamic_cast<TfrmAnaSayfa*>(Owner());
    // Taken in the middle of the transfer, because the timer's state after the run would not show
    // whether it could have fired during the download.
    TimerEnabledDuringGet = form->Timer1->Enabled();
    Calls.push_back("GET " + StringToUtf8(src) + " -> " + StringToUtf8(ExtractFileName(dest)) +
                    (overwrite ? " overwrite" : "") + (resume ? " resume" : ""));
    DeleteFile(dest);
    std::ofstream out(StringToUtf8(dest), std::ios::binary);
    // The maximum is given as 0, so the form can learn the total only from its earlier Size call.
    DoWorkBegin(wmRead, 0);
    if (FScript->afterWorkBegin) FScript->afterWorkBegin(*form);
    for (int64_t n : FScript->workCounts) {
      DoWork(wmRead, n);
      // Read straight after DoWork: the handler must have updated the label by the time it
      // returns. This gives one caption for each count.
      Captions.push_back(StringToUtf8(form->Label1->Caption()));
    }
    // Progress tests name no source and stop here, leaving an empty file at the destination.
    if (FScript->source.empty()) return;
    std::string data = ReadAll(FScript->source);
    int64_t total = 0;
    for (size_t at = 0; at < data.size(); at += 1000) {
      size_t n = std::min<size_t>(1000, data.size() - at);
      out.write(data.data() + at, static_cast<std::streamsize>(n));
      // Flushed before the progress call, so the file on disk already holds as many bytes as the
      // total reports, also when the transfer breaks off next.
      out.flush();
      total += static_cast<int64_t>(n);
      DoWork(wmRead, total);
      // Checked after a whole chunk: with failAfter at 1500, the first 1000 bytes pass and the
      // break comes at a total of 2000, provided the source is that long.
      if (FScript->failAfter >= 0 && total >= FScript->failAfter) throw Exception(u"Connection Closed Gracefully.");
    }
  }
  void Disconnect() override {
    Calls.push_back("QUIT");
    FConnected = false;
  }
  std::vector<std::string> Calls, Captions;
  // Starts as true so that a run in which Get is not reached fails the test's expectation of
  // false.
  bool TimerEnabledDuringGet = true;

 private:
  // Not owned. It points at the fixture's Script, which must outlive this component.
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
  // Returns at once, so the workflow goes on as if the user had dismissed the box. Only the text
  // is kept, not the title.
  void MessageBox(TForm*, const String&, const String& Text) override { FMessages->push_back(StringToUtf8(Text)); }
  // Sleeps 5 ms at most, so a requested wait of 3000 ms returns early and the caller soon looks at
  // its timers again. Zero or a negative value returns without sleeping.
  void WaitForEvents(int32_t TimeoutMs) override {
    if (TimeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(TimeoutMs, 5)));
  }
  int Repaints = 0;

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
    // The process id and the test name keep tests running at the same time out of each other's
    // folders.
    FDir = fs::temp_directory_path() / ("vlk-main-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(FDir);
    fs::create_directories(FDir / "program");
    FOpenLog = FDir / "opened.log";
    fs::path opener = FDir / "opener";
    // The script appends its first argument to the log as one line. The temporary stream closes at
    // the end of this statement, so the script is complete before anything runs it.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << FOpenLog.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    TUpdaterConfig c;
    c.Host = u"127.0.0.1";
    c.Port = 2121;
    c.Username = u"vlk";
    c.Password = u"pw ş";
    c.Publisher = u"VLK Test Publisher";
    c.CAFile = Utf8ToString((kFixtures / "root.pem").string());
    c.Opener = Utf8ToString(opener.string());
    FConfig = Utf8ToString((FDir / "updater.conf").string());
    SaveUpdaterConfig(FConfig, c);
    SetShellOpener(c.Opener);  // also when a test takes the configuration away

    // The application takes ownership below. The raw pointer is kept only to read the repaint
    // count and is valid until TearDown removes the front end.
    auto* frontEnd = new RecordingFrontEnd(&FMessages);
    FFrontEnd = frontEnd;
    Application().SetFrontEnd(std::unique_ptr<TUiFrontEnd>(frontEnd));
    // The lambda captures the fixture, so it must be unset before the fixture goes. FDownload is
    // owned by the form and is valid only as long as the form is.
    SetDownloadComponentFactory([this](TComponent& owner) {
      FDownload = CreateOwned<ScriptedDownload>(owner, &FScript);
      return FDownload;
    });
  }
  void TearDown() override {
    // The form goes first, while the front end it reports to is still installed. It is null if the
    // test created no window.
    if (FForm) TComponent::Destroy(FForm);
    SetDownloadComponentFactory(nullptr);
    Application().SetFrontEnd(nullptr);
    SetShellOpener(u"");
    fs::remove_all(FDir);
  }
  void CreateWindow() {
    // Created without Application().CreateForm; the timer test uses that call instead because it
    // needs a main form for Run.
    FForm = CreateOwned<TfrmAnaSayfa>(Application());
    FForm->SetConfigFileName(FConfig);
    FForm->SetProgramFolder(Utf8ToString((FDir / "program").string()));
  }
  fs::path Target() const { return FDir / "program" / "TelvQuorvelanK40.exe"; }
  // Lines the opener logged; a marker opened last shows that earlier opens
  // (which were started before it) are in.
  std::vector<std::string> OpenedFiles() {
    fs::path marker = FDir / "marker";
    std::ofstream(marker) << "m";
    ShellExecuteW(0, u"open", Utf8ToString(marker.string()).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // The opener runs as a separate process, so its lines may arrive after ShellExecuteW has
    // returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
      // The whole log is read again on each pass, so lines from the pass before must be dropped or
      // they would be counted twice.
      lines.clear();
      std::istringstream in(ReadAll(FOpenLog));
      bool sawMarker = false;
      for (std::string l; std::getline(in, l);) {
        if (l == marker.string())
          sawMarker = true;
        else
          lines.push_back(l);
      }
      // The marker's own line is left out, so an empty result means that nothing else was opened.
      if (sawMarker) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the opener never ran";
    return lines;
  }

  fs::path FDir, FOpenLog;
  String FConfig;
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
  // The timer is off after creation, so checking the form here cannot start an update.
  EXPECT_FALSE(FForm->Timer1->Enabled());
  EXPECT_EQ(FForm->Timer1->Interval(), 3000u);
  // Declared order of the components.
  std::vector<String> names;
  for (int32_t i = 0; i < FForm->ComponentCount(); ++i) names.push_back(FForm->Components(i)->Name());
  EXPECT_EQ(names, (std::vector<String>{u"IdFTP1", u"Button1", u"ProgressBar1", u"Label1", u"Label2", u"Timer1"}));
}

// One run of the workflow: the starting folder, the server's behaviour and the expected outcome.
// The number of messages must match exactly, so an empty list means that the user sees none.
struct WorkflowCase {
  const char* name;
  const char* oldProgram;  // fixture in the folder before, or null
  const char* served;      // fixture the server sends, or null
  std::string connectError;
  int64_t failAfter;
  std::vector<std::string> messages;  // substrings, in order
  const char* finalProgram;           // fixture expected in place, or null for none
  bool started;
  bool badConfig = false;
};

// Without this, the test framework would print the structure's raw bytes in its failure reports.
void PrintTo(const WorkflowCase& c, std::ostream* os) { *os << c.name; }

class WorkflowTest : public MainWindowTest, public ::testing::WithParamInterface<WorkflowCase> {};

TEST_P(WorkflowTest, Run) {
  const WorkflowCase& c = GetParam();
  if (c.oldProgram) fs::copy_file(kFixtures / c.oldProgram, Target());
  if (c.served) FScript.source = kFixtures / c.served;
  FScript.connectError = c.connectError;
  FScript.failAfter = c.failAfter;
  // Points at a file that does not exist. The opener was already set in SetUp, so a program
  // started by mistake would still be logged.
  if (c.badConfig) FConfig = Utf8ToString((FDir / "missing.conf").string());
  CreateWindow();
  FForm->Show();
  // Called directly instead of through the timer, so the run has finished when the checks below
  // begin.
  FForm->UpdateYap();

  // Must stop the test on a mismatch, because the loop below indexes both lists by the same
  // position.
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
  EXPECT_FALSE(fs::exists(Target().string() + ".download")) << "no partial or rejected download is left";
  std::vector<std::string> opened = OpenedFiles();
  if (c.started)
    EXPECT_EQ(opened, std::vector<std::string>{Target().string()});
  else
    EXPECT_TRUE(opened.empty()) << ::testing::PrintToString(opened);
  EXPECT_FALSE(FForm->Visible());
  // Only a transfer that runs to its end gives this exact list. Downloads rejected for their
  // signature are included, since they are refused after the transfer. The list also shows that
  // the file arrives under a separate ".download" name, leaving the old program untouched until
  // the check.
  if (!c.badConfig && c.connectError.empty() && c.failAfter < 0) {
    EXPECT_EQ(FDownload->Calls, (std::vector<std::string>{
                                    "CONNECT 127.0.0.1:2121 vlk password-ok", "SIZE TelvQuorvelanK40.exe",
                                    "GET TelvQuorvelanK40.exe -> TelvQuorvelanK40.exe.download overwrite", "QUIT"}));
  }
}

// After a failed update the old program is started only if it passes the signature check itself.
// That is why a refused login gives one message when the old program is accepted and two when it
// is missing or signed by another publisher. Without a configuration there is no publisher to
// compare with, so even an accepted program stays closed.
const WorkflowCase kWorkflows[] = {
    {"FreshFolderGetsTheSignedProgram", nullptr, "signed-good.exe", "", -1, {}, "signed-good.exe", true},
    {"OldProgramIsReplaced", "signed-sha1.exe", "signed-good.exe", "", -1, {}, "signed-good.exe", true},
    {"WrongPasswordKeepsAndStartsTheOldProgram",
     "signed-sha1.exe",
     "signed-good.exe",
     "530 Login incorrect.",
     -1,
     {"530 Login incorrect."},
     "signed-sha1.exe",
     true},
    {"UnsignedDownloadIsNotInstalled",
     "signed-sha1.exe",
     "unsigned.exe",
     "",
     -1,
     {"has no digital signature"},
     "signed-sha1.exe",
     true},
    {"OtherPublisherIsNotInstalled",
     "signed-sha1.exe",
     "signed-other.exe",
     "",
     -1,
     {"not by the expected publisher"},
     "signed-sha1.exe",
     true},
    {"BrokenDownloadLeavesTheOldProgram",
     "signed-sha1.exe",
     "signed-good.exe",
     "",
     1500,
     {"Connection Closed Gracefully."},
     "signed-sha1.exe",
     true},
    {"NothingToStart",
     nullptr,
     "signed-good.exe",
     "Socket Error # 10061\r\nConnection refused.",
     -1,
     {"Socket Error # 10061", "does not exist"},
     nullptr,
     false},
    {"OldProgramThatFailsTheCheckIsNotStarted",
     "signed-other.exe",
     "signed-good.exe",
     "530 Login incorrect.",
     -1,
     {"530 Login incorrect.", "not by the expected publisher"},
     "signed-other.exe",
     false},
    {"MissingConfigurationStartsNothing",
     "signed-sha1.exe",
     "signed-good.exe",
     "",
     -1,
     {"cannot be read", "No expected publisher"},
     "signed-sha1.exe",
     false,
     true},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WorkflowTest, ::testing::ValuesIn(kWorkflows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, WorkflowRunsOnceFromTheTimer) {
  fs::copy_file(kFixtures / "signed-sha1.exe", Target());
  FScript.source = kFixtures / "signed-good.exe";
  // Makes the form the main form and stores it in FForm, through which TearDown destroys it.
  Application().CreateForm(FForm);
  ASSERT_EQ(Application().MainForm(), FForm);
  FForm->SetConfigFileName(FConfig);
  FForm->SetProgramFolder(Utf8ToString((FDir / "program").string()));
  // Replaces the stored 3000 ms so that the test does not wait for it.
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
  EXPECT_EQ(OpenedFiles(), std::vector<std::string>{Target().string()});
}

struct ProgressCase {
  const char* name;
  int64_t serverSize;    // -1: the server gives none
  // INT32_MIN marks "leave it alone" because 0 and negative maximums are themselves under test.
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
  // Runs the download step alone, so no signature check or program start takes part.
  FForm->DosyaIndirFTP(kProgramFileName);
  EXPECT_EQ(FDownload->Captions, c.captions);
  EXPECT_TRUE(FMessages.empty()) << ::testing::PrintToString(FMessages);
  // The position must stay within the bar's range even for counts beyond the maximum.
  EXPECT_LE(FForm->ProgressBar1->Position(), FForm->ProgressBar1->Max());
  EXPECT_GE(FForm->ProgressBar1->Position(), FForm->ProgressBar1->Min());
}

// With a maximum of 200, a count of 50 shows 25% and 300 is held at 100%. Without a size, 5000
// shows 50%, so the fixed scale ends at 10000. In the last case 1% of 5368709120 is 53687091.2, so
// 53687092 is the first whole count to reach it; these totals do not fit in 32 bits.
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

}  // namespace
}  // namespace vlk
