// The updater's download component over the FTP client: the client with the
// window's stored settings (binary transfers, IPv4, a 10 s read time-out,
// no keep-alive, no FTP proxy), the account and the TLS settings given just
// before connecting, and the client's progress passed on as the component's
// own.
#pragma once

#include <cstdint>
#include <memory>

#include "ftp/IdFTP.h"
#include "tls/openssl/TlsClientIOHandler.h"
#include "updater/DownloadComponent.h"

namespace vlk {

// A session that must be protected ended before TLS was in place; the
// message is ours and holds nothing the server sent.
VLK_DECLARE_EXCEPTION(EDownloadNotSecure, Exception);

class TNetworkWatchdog;

class TFtpDownloadComponent : public TDownloadComponent {
 public:
  explicit TFtpDownloadComponent(TComponent* AOwner = nullptr);
  ~TFtpDownloadComponent() override;
  void InitializeComponent() override;

  bool Connected() override;
  // Hands host, port, account, TLS and the stall time-out to the client,
  // then connects and logs in. With TLS required, a failure before the
  // handshake that would carry the server's text raises EDownloadNotSecure
  // instead. Starts the network deadline (NetworkTimeout): a watchdog
  // thread cuts the control connection when it passes, and the failure of
  // the call under way is then raised as EDownloadDeadline.
  void Connect() override;
  // Within the deadline until the transfer has begun (the wait for the
  // server's data connection included); from then on the stall time-out.
  void Get(const String& ASourceFile, TStream* ADest) override;
  int64_t Size(const String& AFileName) override;
  void Disconnect() override;

  // The FTP client itself (owned by this component).
  TIdFTP& FTP() const { return *FFTP; }
  String ClassName() const override { return u"TFtpDownloadComponent"; }

 private:
  TIdFTP* FFTP = nullptr;
  TIdTLSClientIOHandler* FTLS = nullptr;        // created on the first TLS connect
  std::unique_ptr<TNetworkWatchdog> FWatchdog;  // from Connect until the transfer begins

  // Ends the watch of the network part; a watchdog that has cut the
  // connection already is kept, so that the failure it caused is told as such.
  void EndWatch();
  // EDownloadDeadline when the network part has run past its time.
  void RaiseIfPastDeadline() const;
};

}  // namespace vlk
