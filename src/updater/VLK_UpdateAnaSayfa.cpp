#include "updater/VLK_UpdateAnaSayfa.h"

#include <algorithm>
#include <limits>

#include "platform/os/CodeSignature.h"
#include "platform/os/ShellApi.h"
#include "platform/os/WinUser.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Format.h"

namespace vlk {

const char16_t* const kProgramFileName = u"TelvQuorvelanK40.exe";
const char16_t* const kProgramWindowTitle = u"TelvQuorvelanK40.exe (32 bit)";
const char16_t* const kFailurePrefix = u"HATA Oluştu: ";

TfrmAnaSayfa* frmAnaSayfa = nullptr;

namespace {

// Progress scale for files too large for the progress bar's 32-bit range.
constexpr int32_t kScaledMaximum = 10000;

// floor(a * b / c) without overflow, for 0 <= a <= c and 0 <= b.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  __extension__ using Wide = unsigned __int128;
  return static_cast<int64_t>(static_cast<Wide>(a) * static_cast<Wide>(b) / static_cast<Wide>(c));
}

}  // namespace

void TfrmAnaSayfa::InitializeComponent() {
  TForm::InitializeComponent();
  // The stored settings of the window; csLoading keeps the front end out of it.
  BeginLoading();
  SetName(u"frmAnaSayfa");
  SetCaption(u"VLK Update v.1.0");
  SetClientWidth(398);
  SetClientHeight(211);
  SetPosition(poScreenCenter);
  SetFormStyle(fsStayOnTop);
  SetColor(clBtnFace);
  Font().SetName(u"Tahoma");
  Font().SetHeight(-16);
  Font().SetCharset(DEFAULT_CHARSET);
  Font().SetColor(clWindowText);
  SetOnShow([this](TObject* s) { FormShow(s); });

  TDownloadComponentFactory factory = DownloadComponentFactory();
  if (!factory) throw Exception(u"No download component is available to the updater.");
  IdFTP1 = factory(*this);
  IdFTP1->SetName(u"IdFTP1");
  IdFTP1->SetOnWorkBegin([this](TObject* s, TDownloadComponent::TWorkMode m, int64_t n) { IdFTP1WorkBegin(s, m, n); });
  IdFTP1->SetOnWork([this](TObject* s, TDownloadComponent::TWorkMode m, int64_t n) { IdFTP1Work(s, m, n); });

  Button1 = CreateOwned<TButton>(*this);
  Button1->BeginLoading();
  Button1->SetName(u"Button1");
  Button1->SetBounds(12, 11, 75, 25);
  Button1->SetCaption(u"Update");
  Button1->SetVisible(false);
  Button1->SetTabOrder(0);
  Button1->SetOnClick([this](TObject* s) { Button1Click(s); });

  ProgressBar1 = CreateOwned<TProgressBar>(*this);
  ProgressBar1->BeginLoading();
  ProgressBar1->SetName(u"ProgressBar1");
  ProgressBar1->SetBounds(51, 122, 293, 26);
  ProgressBar1->SetTabOrder(1);

  Label1 = CreateOwned<TLabel>(*this);
  Label1->BeginLoading();
  Label1->SetName(u"Label1");
  Label1->SetBounds(52, 93, 46, 19);
  Label1->SetCaption(u"Label1");

  Label2 = CreateOwned<TLabel>(*this);
  Label2->BeginLoading();
  Label2->SetName(u"Label2");
  Label2->SetBounds(52, 65, 280, 19);
  Label2->SetCaption(u"VLK Quorvelan Yeni versiyon indiriliyor.");

  Timer1 = CreateOwned<TTimer>(*this);
  Timer1->BeginLoading();
  Timer1->SetName(u"Timer1");
  Timer1->SetEnabled(false);
  Timer1->SetInterval(3000);
  Timer1->SetOnTimer([this](TObject* s) { Timer1Timer(s); });

  for (int32_t i = 0; i < ComponentCount(); ++i) FinishLoading(*Components(i));
  FinishLoading(*this);
}

String TfrmAnaSayfa::ProgramFolder() const {
  return IncludeTrailingPathDelimiter(FProgramFolder.empty() ? ExtractFilePath(ApplicationExeName()) : FProgramFolder);
}

String TfrmAnaSayfa::TemporaryPath(const String& DosyaAdi) const { return ProgramFolder() + DosyaAdi + u".download"; }

const TUpdaterConfig& TfrmAnaSayfa::Config() {
  if (!FConfig) {
    FConfig = LoadUpdaterConfig(FConfigFileName.empty() ? DefaultUpdaterConfigPath() : FConfigFileName);
    IdFTP1->SetHost(FConfig->Host);
    IdFTP1->SetPort(FConfig->Port);
    IdFTP1->SetUsername(FConfig->Username);
    IdFTP1->SetPassword(FConfig->Password);
    if (!FConfig->Opener.empty()) SetShellOpener(FConfig->Opener);
  }
  return *FConfig;
}

void TfrmAnaSayfa::Report(const String& Text) { ShowMessage(kFailurePrefix + Text); }

void TfrmAnaSayfa::FormShow(TObject*) {
  try {
    HWND w = FindWindowW(nullptr, kProgramWindowTitle);
    SendMessageW(w, WM_CLOSE, 0, 0);
  } catch (const std::exception&) {
    // The application may not run at all; nothing to report.
  }
  Timer1->SetEnabled(true);
}

void TfrmAnaSayfa::Timer1Timer(TObject*) {
  Timer1->SetEnabled(false);
  UpdateYap();
}

void TfrmAnaSayfa::Button1Click(TObject*) { UpdateYap(); }

void TfrmAnaSayfa::DosyaIndirFTP(const String& DosyaAdi) {
  FDownloaded.clear();
  const String temp = TemporaryPath(DosyaAdi);
  try {
    Label1->SetCaption(DosyaAdi);
    Config();
    if (!IdFTP1->Connected()) IdFTP1->Connect();
    // The size only scales the progress display; a server that cannot tell
    // it does not stop the download.
    FExpectedSize = -1;
    try {
      FExpectedSize = IdFTP1->Size(DosyaAdi);
    } catch (const Exception&) {
    }
    // Into a file of its own, so the working program stays until the new one
    // is complete and checked.
    IdFTP1->Get(DosyaAdi, temp, true, false);
    IdFTP1->Disconnect();
    FDownloaded = temp;
  } catch (const Exception& E) {
    DeleteFile(temp);  // a partial download is of no use to anyone
    Report(E.Message());
  }
}

void TfrmAnaSayfa::UpdateYap() {
  DosyaIndirFTP(kProgramFileName);
  const String target = ProgramFolder() + kProgramFileName;
  TCodeSignaturePolicy policy;
  if (FConfig) {
    policy.ExpectedPublisher = FConfig->Publisher;
    policy.CAFile = FConfig->CAFile;
  }
  // A new program replaces the old one only once it passed the check.
  if (!FDownloaded.empty()) {
    TCodeSignatureResult fresh = CheckCodeSignature(FDownloaded, policy);
    if (!fresh.Valid() || !ReplaceFileDurably(FDownloaded, target)) {
      Report(fresh.Valid() ? Format(u"The new program cannot replace \"%s\".", {target}) : fresh.Message);
      DeleteFile(FDownloaded);
    }
    FDownloaded.clear();
  }
  // Whatever program is in the folder now is checked before it is started.
  TCodeSignatureResult check = CheckCodeSignature(target, policy);
  if (check.Valid())
    ShellExecuteW(0, u"open", target.c_str(), u"", u"", SW_SHOWNORMAL);
  else
    Report(check.Message);
  Close();
}

void TfrmAnaSayfa::IdFTP1WorkBegin(TObject*, TDownloadComponent::TWorkMode, int64_t) {
  // The bar's range is 32-bit: a size that fits is used as it is, a larger
  // one is shown on a fixed scale; without a size, the fixed scale as well.
  int32_t maximum = kScaledMaximum;
  if (FExpectedSize > 0 && FExpectedSize <= std::numeric_limits<int32_t>::max())
    maximum = static_cast<int32_t>(FExpectedSize);
  ProgressBar1->SetMax(maximum);
  ProgressBar1->SetPosition(0);
}

void TfrmAnaSayfa::IdFTP1Work(TObject*, TDownloadComponent::TWorkMode, int64_t AWorkCount) {
  const int32_t maximum = ProgressBar1->Max();
  if (maximum <= 0) {
    Label1->SetCaption(IntToStr(AWorkCount) + u" bytes");
  } else {
    int64_t count = std::max<int64_t>(AWorkCount, 0);
    int64_t position;
    if (FExpectedSize > std::numeric_limits<int32_t>::max())
      position = MulDiv(std::min(count, FExpectedSize), maximum, FExpectedSize);
    else
      position = std::min<int64_t>(count, std::numeric_limits<int32_t>::max());
    ProgressBar1->SetPosition(static_cast<int32_t>(position));
    // 64-bit product: position x 100 passes 32 bits from 21 MB on.
    int64_t percent = int64_t(ProgressBar1->Position()) * 100 / maximum;
    Label1->SetCaption(IntToStr(percent) + u"%");
  }
  Update();
}

}  // namespace vlk
