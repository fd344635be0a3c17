#include "updater/FtpDownloadComponent.h"

namespace vlk {

namespace {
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
  FFTP->Connect();
}

void TFtpDownloadComponent::Get(const String& ASourceFile, TStream* ADest) { FFTP->Get(ASourceFile, ADest, false); }

int64_t TFtpDownloadComponent::Size(const String& AFileName) { return FFTP->Size(AFileName); }

void TFtpDownloadComponent::Disconnect() { FFTP->Disconnect(); }

}  // namespace vlk
