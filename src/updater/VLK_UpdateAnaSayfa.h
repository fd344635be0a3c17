// The updater's one window: it asks the running application to close, waits
// three seconds, downloads the new program into its own folder with
// progress, checks the program's code signature, starts it and closes.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ui/Forms.h"
#include "updater/DownloadComponent.h"
#include "updater/UpdaterConfig.h"

namespace vlk {

extern const char16_t* const kProgramFileName;     // "TelvQuorvelanK40.exe"
extern const char16_t* const kProgramWindowTitle;  // "TelvQuorvelanK40.exe (32 bit)"
extern const char16_t* const kFailurePrefix;       // "HATA Oluştu: "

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
  // Downloads DosyaAdi into a temporary file beside the program; reports a
  // failure in the message box and returns normally.
  void DosyaIndirFTP(const String& DosyaAdi);

  // Where the configuration is read from (default: DefaultUpdaterConfigPath).
  void SetConfigFileName(const String& value) { FConfigFileName = value; }
  // The folder the program is installed into (default: the updater's own).
  String ProgramFolder() const;
  void SetProgramFolder(const String& value) { FProgramFolder = value; }
  String ClassName() const override { return u"TfrmAnaSayfa"; }

 private:
  // Loads the configuration once and hands the account to IdFTP1.
  const TUpdaterConfig& Config();
  void Report(const String& Text);
  // The download's temporary file for DosyaAdi.
  String TemporaryPath(const String& DosyaAdi) const;

  String FConfigFileName;
  String FProgramFolder;
  std::optional<TUpdaterConfig> FConfig;
  String FDownloaded;          // the finished temporary file, until it is checked
  int64_t FExpectedSize = -1;  // the server's size of the file, when it gave one
};

// The main window, once the program created it.
extern TfrmAnaSayfa* frmAnaSayfa;

}  // namespace vlk
