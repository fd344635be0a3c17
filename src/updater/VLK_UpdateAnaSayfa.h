// The updater's one window: it asks the running application to close, waits
// three seconds, downloads the new program into its own folder with
// progress, checks the program's code signature and version, starts it and
// closes. Each run leaves one line in a log beside the configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/os/CodeSignature.h"
#include "platform/os/FileVersion.h"
#include "platform/ui/Forms.h"
#include "updater/DownloadComponent.h"
#include "updater/UpdaterConfig.h"

namespace vlk {

extern const char16_t* const kProgramFileName;     // "TelvQuorvelanK40.exe"
extern const char16_t* const kProgramWindowTitle;  // "TelvQuorvelanK40.exe (32 bit)"
extern const char16_t* const kFailurePrefix;       // "HATA Oluştu: "
// No download may pass this many bytes, whatever size the server announces.
extern const int64_t kMaxDownloadSize;
// Where the run log stops growing (its oldest lines go first).
extern const uint64_t kMaxLogSize;
// How many times one run resumes a cut download.
extern const int kMaxResumes;
// How many times one run goes through its servers while one of them does
// not answer in time.
extern const int kConnectRounds;

// Text as the updater shows and logs it: a server chooses its text, so no
// control character (C0, DEL, C1), bidirectional override, embedding, isolate
// or mark, and no line or paragraph separator reaches a terminal, a window or
// the log as such. Line breaks and tabs become spaces, the rest U+FFFD.
String ShownText(const String& Text);

class TfrmAnaSayfa : public TForm {
 public:
  using TForm::TForm;
  void InitializeComponent() override;

  // Components, in their declared order; all owned by the form.
  TDownloadComponent* IdFTP1 = nullptr;
  TButton* Button1 = nullptr;
  TProgressBar* ProgressBar1 = nullptr;
  TLabel* Label1 = nullptr;
  TLabel* Label2 = nullptr;
  TTimer* Timer1 = nullptr;

  void FormShow(TObject* Sender);
  void Button1Click(TObject* Sender);
  void Timer1Timer(TObject* Sender);
  void IdFTP1WorkBegin(TObject* ASender, TDownloadComponent::TWorkMode AWorkMode, int64_t AWorkCountMax);
  void IdFTP1Work(TObject* ASender, TDownloadComponent::TWorkMode AWorkMode, int64_t AWorkCount);

  // Download, check, install, start, close.
  void UpdateYap();
  // Downloads DosyaAdi into a new file of its own beside the program (never
  // more than the server announced, and never more than kMaxDownloadSize);
  // reports a failure in the message box and returns normally. Downloads
  // nothing when the server's file is the installed program; resumes a
  // transfer that was cut (kMaxResumes times at most).
  void DosyaIndirFTP(const String& DosyaAdi);

  // Where the configuration is read from (default: DefaultUpdaterConfigPath).
  void SetConfigFileName(const String& value) { FConfigFileName = value; }
  String ConfigFileName() const;
  // The folder the program is installed into (default: the updater's own).
  String ProgramFolder() const;
  void SetProgramFolder(const String& value) { FProgramFolder = value; }
  String ClassName() const override { return u"TfrmAnaSayfa"; }

 private:
  // Loads the configuration once and applies it: the account and TLS
  // settings to IdFTP1, the opener to the shell's open service.
  void ApplyConfig();
  // Text without the password, through ShownText.
  String Shown(const String& Text) const;
  // Shows the failure as Shown gives it and keeps it for the log.
  void Report(const String& Text);
  // Keeps for the log what happened on the way, as Shown gives it.
  void Note(const String& Text);
  // The signature check as the configuration asks for it.
  TCodeSignaturePolicy SignaturePolicy() const;
  // Puts the new program in place when it passes the signature check and is
  // no older than the installed one; else says why it may not.
  String RefusalOfNewProgram(const String& Target);
  // Starts Target when it passes the file rules and the signature check,
  // holding it open from the check to the start; else says why not. True
  // when it was started.
  bool StartCheckedProgram(const String& Target);
  // One line in the log for this run.
  void LogRun(const String& Outcome, bool Started);
  // Connects to one of the configured servers: a random one first, then the
  // others in turn while one cannot be reached or refuses the login.
  void ConnectToServer();
  // Whether the server's DosyaAdi is the installed program: by the server's
  // SHA-256 of it when it offers one, else by its size and time against what
  // the last install recorded. Also fetches what a new record needs.
  bool ServerHasInstalledProgram(const String& DosyaAdi);
  // Fetches DosyaAdi into Dest, resuming where a cut transfer stopped.
  void FetchWithResume(const String& DosyaAdi, TStream& Dest, TStream& File);
  // Ends the session once everything needed has arrived.
  void EndSession();
  // Records what was installed, for the next run's comparison.
  void RecordInstall(const String& Target);

  String FConfigFileName;
  String FProgramFolder;
  std::optional<TUpdaterConfig> FConfig;
  String FDownloaded;          // the finished download, until it is checked
  int64_t FExpectedSize = -1;  // the server's size of the file, when it gave one
  // What the run log records.
  std::optional<TFileVersion> FInstalledVersion, FOfferedVersion;
  bool FOffered = false;  // a complete download was there to check
  // The program folder failed its rule: nothing is updated or started from it.
  bool FFolderRefused = false;
  std::vector<String> FReports;
  // What the log records besides failures: servers skipped, transfers resumed.
  std::vector<String> FNotes;
  TUpdaterServer FServer;        // the server of this run (no host before one served)
  String FServerStamp;           // its MDTM of the program, when it gave one
  String FInstalledSHA256;       // of the program in the folder before the run
  bool FCurrent = false;         // the server's program is the installed one
  int64_t FWorkOffset = 0;       // bytes in the file before the running transfer
  TStream* FFetching = nullptr;  // the download's file while a transfer runs
};

// The main window, once the program created it.
extern TfrmAnaSayfa* frmAnaSayfa;

}  // namespace vlk
