#include "updater/VLK_UpdateAnaSayfa.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "platform/os/CodeSignature.h"
#include "platform/os/SafeFiles.h"
#include "platform/os/ShellApi.h"
#include "platform/os/WinUser.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/ScopeExit.h"
#include "updater/UpdaterState.h"

namespace vlk {

const char16_t* const kProgramFileName = u"TelvQuorvelanK40.exe";
const char16_t* const kProgramWindowTitle = u"TelvQuorvelanK40.exe (32 bit)";
const char16_t* const kFailurePrefix = u"HATA Oluştu: ";
const int64_t kMaxDownloadSize = int64_t(1) << 30;
const uint64_t kMaxLogSize = 256 * 1024;
const int kMaxResumes = 3;
const int kConnectRounds = 2;

TfrmAnaSayfa* frmAnaSayfa = nullptr;

namespace {

// Progress scale for files too large for the progress bar's 32-bit range.
constexpr int32_t kScaledMaximum = 10000;

// floor(a * b / c) without overflow, for 0 <= a <= c, 0 < c and 0 <= b, in
// plain 64-bit arithmetic (32-bit Windows has no 128-bit integer). With
// a = q * c + r, the result is q * b + floor(r * b / c); the latter is built
// from b's highest bit down as quotient * c + rest, rest always below c, so
// no intermediate value exceeds 2 * c.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  const uint64_t uc = static_cast<uint64_t>(c);
  const uint64_t r = static_cast<uint64_t>(a) % uc;
  uint64_t quotient = 0;
  uint64_t rest = 0;
  for (int bit = 62; bit >= 0; --bit) {
    quotient <<= 1;
    rest <<= 1;
    if (rest >= uc) {
      rest -= uc;
      ++quotient;
    }
    if ((static_cast<uint64_t>(b) >> bit) & 1u) {
      rest += r;
      if (rest >= uc) {
        rest -= uc;
        ++quotient;
      }
    }
  }
  return static_cast<int64_t>((static_cast<uint64_t>(a) / uc) * static_cast<uint64_t>(b) + quotient);
}

// A download that runs past its limit: what the server announced, or what
// no program of ours comes near.
VLK_DECLARE_EXCEPTION(EDownloadTooLarge, Exception);

// The download's file, which refuses the first write that would take it past
// Limit, so a server that sends without end fills neither the disk nor time.
class TCappedStream : public TStream {
 public:
  TCappedStream(TStream& Target, int64_t Limit, String TooLarge)
      : FTarget(Target), FLimit(Limit), FTooLarge(std::move(TooLarge)) {}
  int64_t Read(void* Buffer, int64_t Count) override { return FTarget.Read(Buffer, Count); }
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Count > FLimit - FTarget.Position()) throw EDownloadTooLarge(FTooLarge);
    return FTarget.Write(Buffer, Count);
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FTarget.Seek(Offset, Origin); }
  int64_t Size() override { return FTarget.Size(); }
  void SetSize(int64_t NewSize) override { FTarget.SetSize(std::min(NewSize, FLimit)); }

 private:
  TStream& FTarget;
  int64_t FLimit;
  String FTooLarge;
};

String VersionText(const std::optional<TFileVersion>& v) { return v ? v->ToString() : String(u"none"); }

// A log line holds one run: no line breaks or other control characters from
// a server's text, quotes kept apart from the field's own.
std::string LogField(const String& text) {
  std::string out;
  for (char c : StringToUtf8(text)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      out += ' ';
    else if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out;
}

std::string UtcNow() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{now - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

}  // namespace

String ShownText(const String& Text) {
  String out;
  out.reserve(Text.size());
  for (Char c : Text) {
    const bool layout = c == u'\r' || c == u'\n' || c == u'\t' || c == 0x0085 || c == 0x2028 || c == 0x2029;
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool bidi =
        c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (layout)
      out += u' ';
    else if (control || bidi)
      out += u'\uFFFD';
    else
      out += c;
  }
  return out;
}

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

String TfrmAnaSayfa::ConfigFileName() const {
  return FConfigFileName.empty() ? DefaultUpdaterConfigPath() : FConfigFileName;
}

void TfrmAnaSayfa::ApplyConfig() {
  if (FConfig) return;
  FConfig = LoadUpdaterConfig(ConfigFileName());
  IdFTP1->SetUsername(FConfig->Username);
  IdFTP1->SetPassword(FConfig->Password);
  IdFTP1->SetUseTLS(FConfig->Tls == uctRequire);
  IdFTP1->SetTLSCAFile(FConfig->TLSCAFile);
  IdFTP1->SetTLSPin(FConfig->TLSPin);
  IdFTP1->SetNetworkTimeout(FConfig->NetworkTimeout * 1000);
  // Empty is the desktop's own opener.
  SetShellOpener(FConfig->Opener);
}

String TfrmAnaSayfa::Shown(const String& Text) const {
  // A server knows the password it was sent and may repeat it in a reply;
  // it is never shown or written anywhere.
  String text = Text;
  const String& password = FConfig ? FConfig->Password : String();
  if (!password.empty())
    for (size_t at = text.find(password); at != String::npos; at = text.find(password, at + 3))
      text.replace(at, password.size(), u"***");
  return ShownText(text);
}

void TfrmAnaSayfa::Note(const String& Text) { FNotes.push_back(Shown(Text)); }

void TfrmAnaSayfa::Report(const String& Text) {
  const String text = Shown(Text);
  FReports.push_back(text);
  ShowMessage(kFailurePrefix + text);
}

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

void TfrmAnaSayfa::ConnectToServer() {
  const std::vector<TUpdaterServer> servers = ParseHostList(FConfig->Host, FConfig->Port, ConfigFileName());
  // Each run starts at a random server, so that many users spread over them.
  size_t first = 0;
  if (servers.size() > 1) first = std::random_device()() % servers.size();
  // A server that does not answer at all may take only its share of the
  // network time-out, so that the others still get theirs.
  const int64_t share = int64_t(FConfig->NetworkTimeout) * 1000 / static_cast<int64_t>(servers.size());
  IdFTP1->SetConnectTimeout(servers.size() > 1 ? static_cast<int32_t>(std::max<int64_t>(share, 1000)) : 0);
  String failures;
  std::exception_ptr last;
  // A server that did not answer in time may be only busy (its queue of
  // new connections full, say): the list is tried once more while the
  // network time-out leaves time. A refusal is not asked again.
  for (int round = 0; round < kConnectRounds; ++round) {
    bool unanswered = false;
    for (size_t i = 0; i < servers.size(); ++i) {
      const TUpdaterServer& server = servers[(first + i) % servers.size()];
      IdFTP1->SetHost(server.Host);
      IdFTP1->SetPort(server.Port);
      try {
        IdFTP1->Connect();
        FServer = server;
        return;
      } catch (const EDownloadDeadline&) {
        throw;  // the run's network time is spent: no server would get any
      } catch (const Exception& E) {
        last = std::current_exception();
        unanswered = unanswered || dynamic_cast<const EDownloadNoAnswer*>(&E) != nullptr;
        if (servers.size() > 1) {
          failures += (failures.empty() ? u"" : u" ") + Format(u"\"%s\": %s", {ServerText(server), E.Message()});
          Note(Format(u"skipped %s: %s", {ServerText(server), E.Message()}));
        }
      }
    }
    if (!unanswered || round + 1 == kConnectRounds || !IdFTP1->NetworkTimeLeft()) break;
    Note(Format(u"%s did not answer in time: tried once more",
                {servers.size() > 1 ? u"a server" : ServerText(servers[0])}));
    failures.clear();
  }
  if (servers.size() == 1) std::rethrow_exception(last);
  throw Exception(u"None of the servers could be reached or accepted the login. " + failures);
}

bool TfrmAnaSayfa::ServerHasInstalledProgram(const String& DosyaAdi) {
  // Any doubt means the download happens as if nothing were known: an
  // error here is told by the download itself if the session is broken.
  String remote;
  try {
    remote = IdFTP1->RemoteSHA256(DosyaAdi);
    if (remote.empty()) FServerStamp = IdFTP1->ModificationStamp(DosyaAdi);
  } catch (const EDownloadDeadline&) {
    throw;
  } catch (const Exception&) {
    return false;
  }
  if (FInstalledSHA256.empty()) return false;
  if (!remote.empty()) return remote == FInstalledSHA256;
  if (FServerStamp.empty() || FExpectedSize < 0) return false;
  String problem;
  const std::optional<TUpdaterState> state = ReadUpdaterState(UpdaterStatePath(ConfigFileName()), problem);
  if (!problem.empty()) Note(problem);
  return state && state->Size == FExpectedSize && state->Modified == FServerStamp && state->SHA256 == FInstalledSHA256;
}

void TfrmAnaSayfa::FetchWithResume(const String& DosyaAdi, TStream& Dest, TStream& File) {
  FFetching = &File;
  const auto done = ScopeExit([this] { FFetching = nullptr; });
  for (int attempt = 0;; ++attempt) {
    try {
      IdFTP1->Get(DosyaAdi, &Dest, attempt > 0);
      const int64_t received = File.Position();
      // A server that calls a short transfer complete cut it all the same.
      if (FExpectedSize >= 0 && received < FExpectedSize)
        throw EDownloadInterrupted(
            Format(u"The download of \"%s\" ended after %d of the %d bytes the server announced.",
                   {DosyaAdi, received, FExpectedSize}));
      return;
    } catch (const EDownloadInterrupted& E) {
      if (attempt >= kMaxResumes || !IdFTP1->NetworkTimeLeft()) throw;
      Note(Format(u"resumed at %d bytes after: %s", {File.Position(), E.Message()}));
      if (!IdFTP1->Connected()) IdFTP1->Connect();
    }
  }
}

void TfrmAnaSayfa::DosyaIndirFTP(const String& DosyaAdi) {
  FDownloaded.clear();
  String temp;
  try {
    Label1->SetCaption(DosyaAdi);
    ApplyConfig();
    // Whoever can change the folder can change the program in it between
    // the check and the start.
    const String unsafe = FolderChangeableByOthers(ProgramFolder(), u"the program folder");
    FFolderRefused = !unsafe.empty();
    if (FFolderRefused) throw EUnsafeFileError(unsafe + u" Nothing is updated or started from it.");
    IdFTP1->BeginRun();
    if (!IdFTP1->Connected()) ConnectToServer();
    // The size scales the progress display and bounds the download; a server
    // that cannot tell it does not stop the download.
    FExpectedSize = -1;
    try {
      FExpectedSize = IdFTP1->Size(DosyaAdi);
    } catch (const EDownloadDeadline&) {
      throw;
    } catch (const Exception&) {
    }
    if (ServerHasInstalledProgram(DosyaAdi)) {
      FCurrent = true;
      EndSession();
      return;
    }
    // Into a new file of its own, so the working program stays until the new
    // one is complete and checked, and nothing planted under a known name is
    // written through.
    // Nobody else may open it before it is checked and in place (0600; on
    // Windows a DACL of its own, nothing inherited from the folder).
    std::unique_ptr<TOwnedFileStream> file = CreateUniqueFile(ProgramFolder(), DosyaAdi + u".", u".download", 0600);
    temp = file->FileName();
    // The server's size only ever lowers the cap, never lifts it.
    const bool announced = FExpectedSize >= 0 && FExpectedSize <= kMaxDownloadSize;
    TCappedStream capped(
        *file, announced ? FExpectedSize : kMaxDownloadSize,
        announced ? Format(u"The server sent more than the %d bytes it announced for \"%s\"; the download was stopped.",
                           {FExpectedSize, DosyaAdi})
                  : Format(u"The download of \"%s\" passed %d bytes, the most an update may have; it was stopped.",
                           {DosyaAdi, kMaxDownloadSize}));
    FetchWithResume(DosyaAdi, capped, *file);
    EndSession();
    file.reset();
    FDownloaded = temp;
  } catch (const Exception& E) {
    if (!temp.empty()) DeleteFile(temp);  // a partial download is of no use to anyone
    Report(E.Message());
  }
}

void TfrmAnaSayfa::EndSession() {
  // Everything needed has arrived: a server that ends the session badly
  // (its TLS without close-notify after 221, say) changes nothing of it.
  try {
    IdFTP1->Disconnect();
  } catch (const Exception& E) {
    Note(u"the session ended badly: " + E.Message());
  }
}

void TfrmAnaSayfa::RecordInstall(const String& Target) {
  // Without the server's size and time there is nothing to compare next time.
  if (FExpectedSize < 0 || FServerStamp.empty()) return;
  const String digest = FileSHA256(Target, kMaxDownloadSize);
  if (digest.empty() || !WriteUpdaterState(UpdaterStatePath(ConfigFileName()), {FExpectedSize, FServerStamp, digest}))
    Note(u"the record of this install could not be written");
}

TCodeSignaturePolicy TfrmAnaSayfa::SignaturePolicy() const {
  TCodeSignaturePolicy policy;
  policy.ExpectedPublisher = FConfig->Publisher;
  policy.PublisherPin = FConfig->PublisherPin;
  policy.CAFile = FConfig->CAFile;
  policy.AllowSHA1 = FConfig->AllowSHA1;
  return policy;
}

String TfrmAnaSayfa::RefusalOfNewProgram(const String& Target) {
  // The download's own file has a temporary name and is gone by the time the
  // user reads a refusal: it is named by the program and the server instead.
  const String shown = Format(u"\"%s\" downloaded from the server \"%s\"", {String(kProgramFileName), FServer.Host});
  FOfferedVersion = ReadFileVersion(FDownloaded);
  TCodeSignaturePolicy policy = SignaturePolicy();
  policy.ShownName = shown;
  TCodeSignatureResult fresh = CheckCodeSignature(FDownloaded, policy);
  if (!fresh.Valid()) return fresh.Message;
  // A signed older program may carry the faults the installed one fixed.
  if (FInstalledVersion && !FOfferedVersion)
    return Format(
        u"The new program %s is not installed: it has no version (none), while the installed program has version "
        u"%s.",
        {shown, VersionText(FInstalledVersion)});
  if (FInstalledVersion && *FOfferedVersion < *FInstalledVersion)
    return Format(
        u"The new program %s is not installed: its version %s is lower than the installed program's version %s.",
        {shown, VersionText(FOfferedVersion), VersionText(FInstalledVersion)});
  if (!ReplaceFileDurably(FDownloaded, Target))
    return Format(u"The new program %s cannot replace \"%s\".", {shown, Target});
  // In place, others may read (and run) it again; only its owner may change it.
  LetOthersReadProgram(Target);
  return String();
}

void TfrmAnaSayfa::UpdateYap() {
  FReports.clear();
  FNotes.clear();
  FOffered = false;
  FFolderRefused = false;
  FCurrent = false;
  FServer = TUpdaterServer{};
  FServerStamp.clear();
  FOfferedVersion.reset();
  const String target = ProgramFolder() + kProgramFileName;
  FInstalledVersion = ReadFileVersion(target);
  FInstalledSHA256 = FileExists(target) ? FileSHA256(target, kMaxDownloadSize) : String();
  DosyaIndirFTP(kProgramFileName);
  // Without a configuration nothing can be checked, so nothing is started.
  if (!FConfig) {
    LogRun(u"not configured", false);
    Close();
    return;
  }
  String outcome = FCurrent ? u"current" : u"download failed";
  // A new program replaces the old one only once it passed the check.
  if (!FDownloaded.empty()) {
    FOffered = true;
    const String refusal = RefusalOfNewProgram(target);
    if (refusal.empty()) {
      outcome = u"installed";
      RecordInstall(target);
    } else {
      outcome = u"refused";
      Report(refusal);
      DeleteFile(FDownloaded);
    }
    FDownloaded.clear();
  }
  // Whatever program is in the folder now is checked before it is started,
  // unless the folder itself may not be trusted (that was said already).
  const bool started = !FFolderRefused && StartCheckedProgram(target);
  LogRun(outcome, started);
  Close();
}

bool TfrmAnaSayfa::StartCheckedProgram(const String& Target) {
  try {
    // Opened once: the check reads this file, and the start follows only
    // while the name still leads to it (on Windows the open handle keeps
    // anybody from changing, renaming or deleting it until the start has
    // returned).
    const std::unique_ptr<TProgramFile> program = OpenProgramFile(Target);
    const TCodeSignatureResult check = CheckCodeSignature(*program, SignaturePolicy());
    if (!check.Valid()) {
      Report(check.Message);
      return false;
    }
    const String changed = program->Changed();
    if (!changed.empty()) {
      Report(changed);
      return false;
    }
    const HINSTANCE opened = ShellExecuteW(0, u"open", Target.c_str(), u"", u"", SW_SHOWNORMAL);
    if (opened <= 32) {
      Report(Format(u"The program \"%s\" could not be started (error %d).", {Target, static_cast<int64_t>(opened)}));
      return false;
    }
    return true;
  } catch (const EUnsafeFileError& E) {
    Report(E.Message());
    return false;
  }
}

void TfrmAnaSayfa::LogRun(const String& Outcome, bool Started) {
  const auto joined = [](const std::vector<String>& parts) {
    String text;
    for (const String& p : parts) text += (text.empty() ? u"" : u" | ") + p;
    return text;
  };
  const String errors = joined(FReports), notes = joined(FNotes);
  std::string line = UtcNow() + " installed=" + StringToUtf8(VersionText(FInstalledVersion)) +
                     " offered=" + (FOffered ? StringToUtf8(VersionText(FOfferedVersion)) : std::string("-")) +
                     " outcome=\"" + StringToUtf8(Outcome) + "\" started=" + (Started ? "yes" : "no") + " error=\"" +
                     LogField(errors) + "\" host=\"" +
                     (FServer.Host.empty() ? std::string() : LogField(ServerText(FServer))) + "\"";
  if (!notes.empty()) line += " notes=\"" + LogField(notes) + "\"";
  if (line.size() > 4000) line = line.substr(0, 3996) + "...\"";
  // The log is a help, never a reason for the update to fail.
  AppendToPrivateFile(UpdaterLogPath(ConfigFileName()), line + "\n", kMaxLogSize);
}

void TfrmAnaSayfa::IdFTP1WorkBegin(TObject*, TDownloadComponent::TWorkMode, int64_t) {
  // A resumed transfer goes on from what the file holds (nothing when the
  // server sends it anew).
  FWorkOffset = FFetching != nullptr ? FFetching->Position() : 0;
  if (FWorkOffset > 0) return;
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
    Label1->SetCaption(IntToStr(FWorkOffset + AWorkCount) + u" bytes");
  } else {
    int64_t count = FWorkOffset + std::max<int64_t>(AWorkCount, 0);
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
