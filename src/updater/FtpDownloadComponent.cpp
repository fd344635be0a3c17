#include "updater/FtpDownloadComponent.h"

#include "core/IdExceptionCore.h"
#include "core/IdReplyRFC.h"
#include "ftp/IdExplicitTLSClientServerBase.h"
#include "platform/rtl/Format.h"
#include "stack/IdStack.h"

namespace vlk {

namespace {
// Why a session that must be protected ended before TLS was in place, in
// our words: whatever the server (or anyone on the way) sent until then
// is not shown or logged. Failures whose text is our own or the system's
// (socket errors, time-outs, a closed connection, a failed handshake) keep it.
void RaiseBeforeTls(const String& AHost) {
  const String server = u"The server \"" + AHost + u"\" could not be reached securely: ";
  try {
    throw;
  } catch (const EIdTLSClientTLSHandShakeFailed&) {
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
}  // namespace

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
    DoWorkBegin(Mode(AWorkMode), AWorkCountMax);
  });
  FFTP->SetOnWork(
      [this](TObject*, vlk::TWorkMode AWorkMode, int64_t AWorkCount) { DoWork(Mode(AWorkMode), AWorkCount); });
  FinishLoading(*FFTP);
}

bool TFtpDownloadComponent::Connected() { return FFTP->Connected(); }

void TFtpDownloadComponent::Connect() {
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
  FFTP->SetUsername(Username());
  FFTP->SetPassword(Password());
  FFTP->SetTransferTimeout(StallTimeout());
  try {
    FFTP->Connect();
  } catch (const Exception&) {
    // UsingSFTP is set once the handshake succeeded and kept until the next
    // connect.
    if (UseTLS() && !FFTP->UsingSFTP()) RaiseBeforeTls(Host());
    throw;
  }
}

void TFtpDownloadComponent::Get(const String& ASourceFile, TStream* ADest) { FFTP->Get(ASourceFile, ADest, false); }

int64_t TFtpDownloadComponent::Size(const String& AFileName) { return FFTP->Size(AFileName); }

void TFtpDownloadComponent::Disconnect() { FFTP->Disconnect(); }

}  // namespace vlk
