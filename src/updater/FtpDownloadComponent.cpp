#include "updater/FtpDownloadComponent.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "core/IdExceptionCore.h"
#include "core/IdIOHandlerSocket.h"
#include "core/IdReplyRFC.h"
#include "ftp/IdExplicitTLSClientServerBase.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/ScopeExit.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"
#include "tls/openssl/TlsClientSession.h"
#include "updater/UpdaterState.h"

namespace vlk {

// Cuts the control connection when the network part of a run has taken its
// time. Every wait of the session has a bound of its own, but a server that
// sends a line now and then, each well within it, could otherwise hold the
// run for as long as it likes. The thread sleeps on a condition until the
// deadline or until it is stopped.
class TNetworkWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TNetworkWatchdog(Clock::time_point ADeadline) : FDeadline(ADeadline), FThread([this] { Run(); }) {}
  ~TNetworkWatchdog() {
    Stop();
    FThread.join();
  }
  TNetworkWatchdog(const TNetworkWatchdog&) = delete;
  TNetworkWatchdog& operator=(const TNetworkWatchdog&) = delete;

  // The socket to cut: the control connection's, called on the session's
  // thread each time it allocates one. One allocated after the deadline is
  // cut at once.
  void Watch(TIdSocketHandle* ABinding) {
    std::lock_guard<std::mutex> lock(FLock);
    FBinding = ABinding;
    if (FFired) FBinding->AbortConnection();
  }
  // Ends the watch; true when the connection had been cut before.
  bool Stop() {
    std::lock_guard<std::mutex> lock(FLock);
    FStopped = true;
    FWake.notify_all();
    return FFired;
  }
  bool Expired() const { return Clock::now() >= FDeadline; }
  // What is left of the time, in milliseconds (0 once it has passed).
  int64_t RemainingMS() const {
    return std::max<int64_t>(0,
                             std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - Clock::now()).count());
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(FLock);
    if (FWake.wait_until(lock, FDeadline, [this] { return FStopped; })) return;
    FFired = true;
    // Shut down under the lock: the session's thread still owns the socket
    // and closes it, and AbortConnection is safe against that close.
    if (FBinding != nullptr) FBinding->AbortConnection();
  }

  const Clock::time_point FDeadline;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStopped = false;
  bool FFired = false;
  TIdSocketHandle* FBinding = nullptr;
  std::thread FThread;  // last: it starts running at construction
};

namespace {
// The reason the TLS engine gave for refusing the server's certificate,
// kept as the cause of the library's handshake failure; empty when the
// handshake failed for another reason.
String CertificateRefusal(const EIdTLSClientTLSHandShakeFailed& AFailure) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&AFailure);
  if (nested == nullptr || nested->nested_ptr() == nullptr) return String();
  try {
    nested->rethrow_nested();
  } catch (const ETlsCertificateError& E) {
    return E.Message();
  } catch (...) {
  }
  return String();
}

// Why a session that must be protected ended before TLS was in place, in
// our words: whatever the server (or anyone on the way) sent until then
// is not shown or logged. Failures whose text is our own or the system's
// (socket errors, time-outs, a closed connection, a failed handshake) keep it.
void RaiseBeforeTls(const String& AHost) {
  const String server = u"The server \"" + AHost + u"\" could not be reached securely: ";
  try {
    throw;
  } catch (const EIdTLSClientTLSHandShakeFailed& E) {
    // The library's text starts with "SSL is not available", which a user
    // of a server that does offer TLS cannot make sense of: a refused
    // certificate is said first, with the engine's reason.
    const String refusal = CertificateRefusal(E);
    if (!refusal.empty())
      throw EDownloadNotSecure(Format(
          u"The certificate of the server \"%s\" is not trusted, so nothing was sent to it. %s", {AHost, refusal}));
    throw;
  } catch (const EIdTLSClientTLSNotAvailable&) {
    throw EDownloadNotSecure(server + u"it does not offer TLS, which the configuration requires.");
  } catch (const EIdSocketError&) {
    throw;
  } catch (const EIdReadTimeout&) {
    throw;
  } catch (const EIdConnectTimeout&) {
    throw;
  } catch (const EIdConnClosedGracefully&) {
    throw;
  } catch (const EIdReplyRFCError& E) {
    throw EDownloadNotSecure(Format(
        u"%sit answered with an error (code %d) before TLS was set up; its text is not shown, as anyone on the way "
        u"could have written it.",
        {server, E.ErrorCode()}));
  } catch (const Exception& E) {
    throw EDownloadNotSecure(server + u"the session failed before TLS was set up (" + E.ClassName() +
                             u"); what the server sent is not shown.");
  }
}

TDownloadComponent::TWorkMode Mode(vlk::TWorkMode AWorkMode) {
  return AWorkMode == vlk::wmWrite ? TDownloadComponent::wmWrite : TDownloadComponent::wmRead;
}

// Failures of a transfer that another attempt may get past: the data or
// control connection cut, reset or silent, a TLS stream that ended without
// its closing record, fewer bytes than announced, or the server's own
// "transfer aborted" (426) and "local error" (451). Refusals, certificates,
// the download's own limits and local file errors are not among them.
bool Interrupted(const Exception& E) {
  if (const auto* reply = dynamic_cast<const EIdReplyRFCError*>(&E))
    return reply->ErrorCode() == 426 || reply->ErrorCode() == 451;
  return dynamic_cast<const EIdSocketError*>(&E) != nullptr || dynamic_cast<const EIdReadTimeout*>(&E) != nullptr ||
         dynamic_cast<const EIdConnClosedGracefully*>(&E) != nullptr ||
         dynamic_cast<const EIdClosedSocket*>(&E) != nullptr || dynamic_cast<const EIdNotConnected*>(&E) != nullptr ||
         dynamic_cast<const EIdFTPIncompleteTransfer*>(&E) != nullptr ||
         dynamic_cast<const ETlsTruncatedError*>(&E) != nullptr;
}

String DurationText(int32_t AMilliseconds) {
  if (AMilliseconds == 1000) return u"1 second";
  if (AMilliseconds % 1000 == 0) return Format(u"%d seconds", {AMilliseconds / 1000});
  return Format(u"%d ms", {AMilliseconds});
}
}  // namespace

TFtpDownloadComponent::TFtpDownloadComponent(TComponent* AOwner) : TDownloadComponent(AOwner) {}

TFtpDownloadComponent::~TFtpDownloadComponent() {
  // The watchdog may point at the client's socket, which goes with the client.
  FWatchdog.reset();
}

void TFtpDownloadComponent::BeginRun() {
  FWatchdog.reset();
  FNetworkLeft = -1;
}

bool TFtpDownloadComponent::NetworkTimeLeft() const {
  if (NetworkTimeout() <= 0) return true;
  if (FWatchdog != nullptr) return !FWatchdog->Expired();
  return FNetworkLeft != 0;
}

void TFtpDownloadComponent::StartWatch() {
  if (NetworkTimeout() <= 0) return;
  if (FNetworkLeft < 0) FNetworkLeft = NetworkTimeout();
  FWatchdog =
      std::make_unique<TNetworkWatchdog>(TNetworkWatchdog::Clock::now() + std::chrono::milliseconds(FNetworkLeft));
  // A session already open (a resumed transfer) has its socket already.
  auto* socket = dynamic_cast<TIdIOHandlerSocket*>(FFTP->IOHandler());
  if (socket != nullptr && socket->Binding() != nullptr && FFTP->Connected()) FWatchdog->Watch(socket->Binding());
}

void TFtpDownloadComponent::EndWatch() {
  if (FWatchdog == nullptr) return;
  if (FWatchdog->Stop()) {
    FNetworkLeft = 0;
    return;
  }
  FNetworkLeft = FWatchdog->RemainingMS();
  FWatchdog.reset();
}

void TFtpDownloadComponent::RaiseIfPastDeadline() const {
  if (FWatchdog == nullptr || !FWatchdog->Expired()) return;
  throw EDownloadDeadline(
      Format(u"The server \"%s\" did not get as far as sending the update within the network time-out of %s "
             u"(connecting, logging in and starting the download); the connection was closed.",
             {Host(), DurationText(NetworkTimeout())}));
}

void TFtpDownloadComponent::InitializeComponent() {
  TDownloadComponent::InitializeComponent();
  FFTP = CreateOwned<TIdFTP>(*this);
  // The stored settings apply over the client's defaults, as loading does.
  FFTP->BeginLoading();
  FFTP->SetName(u"IdFTP1");
  FFTP->SetTransferType(ftBinary);
  FFTP->SetIPVersion(Id_IPv4);
  FFTP->SetReadTimeout(10000);
  FFTP->NATKeepAlive().SetUseKeepAlive(false);
  FFTP->NATKeepAlive().SetIdleTimeMS(0);
  FFTP->NATKeepAlive().SetIntervalMS(0);
  FFTP->ProxySettings().SetProxyType(fpcmNone);
  FFTP->ProxySettings().SetPort(0);
  FFTP->SetOnWorkBegin([this](TObject*, vlk::TWorkMode AWorkMode, int64_t AWorkCountMax) {
    // The transfer has begun: from here on the stall time-out bounds it.
    EndWatch();
    DoWorkBegin(Mode(AWorkMode), AWorkCountMax);
  });
  FFTP->SetOnSocketAllocated([this](TObject* ASender) {
    auto* socket = dynamic_cast<TIdIOHandlerSocket*>(ASender);
    if (FWatchdog != nullptr && socket != nullptr) FWatchdog->Watch(socket->Binding());
  });
  FFTP->SetOnWork(
      [this](TObject*, vlk::TWorkMode AWorkMode, int64_t AWorkCount) { DoWork(Mode(AWorkMode), AWorkCount); });
  FinishLoading(*FFTP);
}

bool TFtpDownloadComponent::Connected() { return FFTP->Connected(); }

void TFtpDownloadComponent::Connect() {
  // What an earlier server of the run took counts; a watchdog that fired
  // has spent the run's time.
  EndWatch();
  FWatchdog.reset();
  if (UseTLS()) {
    if (FTLS == nullptr) FTLS = CreateOwned<TIdTLSClientIOHandler>(*this);
    TTlsSettings settings;
    settings.VerifyMode = tvmVerifyPeer;
    settings.CAFile = TLSCAFile();
    settings.PinnedFingerprint = TLSPin();
    FTLS->SetTlsSettings(settings);
    FFTP->SetIOHandler(FTLS);
    FFTP->SetUseTLS(utUseRequireTLS);  // no AUTH TLS, no login
    FFTP->SetDataPortProtection(ftpdpsPrivate);
  } else {
    FFTP->SetUseTLS(utNoTLSSupport);
    if (FTLS != nullptr) FFTP->SetIOHandler(nullptr);
  }
  // After the TLS mode, which may move a standard port.
  FFTP->SetHost(Host());
  FFTP->SetPort(Port());
  // Names are looked up for IPv4 as always; an IPv6 address is taken as such.
  FFTP->SetIPVersion(Host().find(u':') == String::npos ? Id_IPv4 : Id_IPv6);
  FFTP->SetConnectTimeout(ConnectTimeout());
  FFTP->SetUsername(Username());
  FFTP->SetPassword(Password());
  FFTP->SetTransferTimeout(StallTimeout());
  StartWatch();
  try {
    FFTP->Connect();
  } catch (const Exception& E) {
    // A connection cut for its time fails in whatever way the wait under
    // way noticed; that is not what the user needs to hear.
    RaiseIfPastDeadline();
    if (dynamic_cast<const EIdReadTimeout*>(&E) != nullptr || dynamic_cast<const EIdConnectTimeout*>(&E) != nullptr)
      throw EDownloadNoAnswer(E.Message());
    // UsingSFTP is set once the handshake succeeded and kept until the next
    // connect.
    if (UseTLS() && !FFTP->UsingSFTP()) RaiseBeforeTls(Host());
    throw;
  }
}

void TFtpDownloadComponent::Get(const String& ASourceFile, TStream* ADest, bool AResume) {
  // A resumed transfer's setup (REST, RETR, the data connection) is part
  // of the run's network time again.
  if (FWatchdog == nullptr) StartWatch();
  RaiseIfPastDeadline();
  // The watchdog cuts the control connection only; the wait for the
  // server's data connection ends by the deadline as well.
  const int32_t listenTimeout = FFTP->ListenTimeout();
  const auto restore = ScopeExit([&] { FFTP->SetListenTimeout(listenTimeout); });
  if (FWatchdog != nullptr)
    FFTP->SetListenTimeout(static_cast<int32_t>(
        std::clamp<int64_t>(FWatchdog->RemainingMS(), 1, listenTimeout > 0 ? listenTimeout : INT32_MAX)));
  try {
    const bool resume = AResume && ADest->Position() > 0 && FFTP->ResumeSupported();
    if (!resume) {
      // The server sends the file from its start: so it is written.
      ADest->SetPosition(0);
      ADest->SetSize(0);
    }
    FFTP->Get(ASourceFile, ADest, resume);
  } catch (const Exception& E) {
    RaiseIfPastDeadline();
    if (!Interrupted(E)) throw;
    // Waiting for data that never came is network time spent as well.
    if (dynamic_cast<const EIdReadTimeout*>(&E) != nullptr && FWatchdog == nullptr && FNetworkLeft > 0)
      FNetworkLeft = std::max<int64_t>(0, FNetworkLeft - StallTimeout());
    throw EDownloadInterrupted(E.Message());
  }
  EndWatch();
}

int64_t TFtpDownloadComponent::Size(const String& AFileName) {
  RaiseIfPastDeadline();
  try {
    return FFTP->Size(AFileName);
  } catch (const Exception&) {
    RaiseIfPastDeadline();
    throw;
  }
}

int16_t TFtpDownloadComponent::Ask(const String& ACommand) {
  RaiseIfPastDeadline();
  int16_t code = 0;
  try {
    code = FFTP->SendCmd(ACommand);
  } catch (const Exception&) {
    RaiseIfPastDeadline();
    throw;
  }
  return code >= 400 ? 0 : code;
}

namespace {
// The first word of a reply line, and what follows it.
String FirstWord(const String& ALine, String& ARest) {
  const size_t blank = ALine.find(u' ');
  ARest = blank == String::npos ? String() : TrimLeft(ALine.substr(blank + 1));
  return ALine.substr(0, blank);
}
}  // namespace

String TFtpDownloadComponent::LastReplyLine() const {
  const TStrings& text = FFTP->LastCmdResult()->Text();
  return text.Count() == 0 ? String() : Trim(text.Strings(text.Count() - 1));
}

String TFtpDownloadComponent::RemoteSHA256(const String& AFileName) {
  TStringList facts;
  FFTP->ExtractFeatFacts(u"HASH", facts);
  bool offered = false, selected = false;
  for (int32_t i = 0; i < facts.Count(); ++i) {
    const String fact = UpperCaseAscii(facts.Strings(i));
    if (fact == u"SHA-256" || fact == u"SHA-256*") offered = true;
    if (fact == u"SHA-256*") selected = true;
  }
  if (offered) {
    if (!selected && Ask(u"OPTS HASH SHA-256") != 200) return String();
    if (Ask(u"HASH " + AFileName) != 213) return String();
    // "SHA-256 0-<end> <digest> <name>" on the last line (lines before it may
    // tell that the digest is being computed); a range that starts later is
    // not the digest of the whole file.
    String rest;
    const String algorithm = FirstWord(LastReplyLine(), rest);
    const String range = FirstWord(String(rest), rest);
    const String digest = FirstWord(String(rest), rest);
    if (UpperCaseAscii(algorithm) != u"SHA-256" || range.rfind(u"0-", 0) != 0 || !IsSHA256Hex(digest)) return String();
    return LowerCaseAscii(digest);
  }
  if (!FFTP->IsExtSupported(u"XSHA256")) return String();
  const int16_t code = Ask(u"XSHA256 " + AFileName);
  if (code != 250 && code != 213) return String();
  String rest;
  const String digest = FirstWord(LastReplyLine(), rest);
  return IsSHA256Hex(digest) ? LowerCaseAscii(digest) : String();
}

String TFtpDownloadComponent::ModificationStamp(const String& AFileName) {
  if (Ask(u"MDTM " + AFileName) != 213 || FFTP->LastCmdResult()->Text().Count() != 1) return String();
  const String stamp = Trim(FFTP->LastCmdResult()->Text().Strings(0));
  return IsModificationStamp(stamp) ? stamp : String();
}

void TFtpDownloadComponent::Disconnect() {
  EndWatch();
  FWatchdog.reset();
  FFTP->Disconnect();
}

}  // namespace vlk
