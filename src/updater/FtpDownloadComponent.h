// The updater's download component over the FTP client: the client with the
// window's stored settings (binary transfers, IPv4, a 10 s read time-out,
// no keep-alive, no FTP proxy), the account and the TLS settings given just
// before connecting, and the client's progress passed on as the component's
// own.
#pragma once

#include <cstdint>

#include "ftp/IdFTP.h"
#include "tls/openssl/TlsClientIOHandler.h"
#include "updater/DownloadComponent.h"

namespace vlk {

// A session that must be protected ended before TLS was in place; the
// message is ours and holds nothing the server sent.
VLK_DECLARE_EXCEPTION(EDownloadNotSecure, Exception);

class TFtpDownloadComponent : public TDownloadComponent {
 public:
  using TDownloadComponent::TDownloadComponent;
  void InitializeComponent() override;

  bool Connected() override;
  // Hands host, port, account, TLS and the stall time-out to the client,
  // then connects and logs in. With TLS required, a failure before the
  // handshake that would carry the server's text raises EDownloadNotSecure
  // instead.
  void Connect() override;
  void Get(const String& ASourceFile, TStream* ADest) override;
  int64_t Size(const String& AFileName) override;
  void Disconnect() override;

  // The FTP client itself (owned by this component).
  TIdFTP& FTP() const { return *FFTP; }
  String ClassName() const override { return u"TFtpDownloadComponent"; }

 private:
  TIdFTP* FFTP = nullptr;
  TIdTLSClientIOHandler* FTLS = nullptr;  // created on the first TLS connect
};

}  // namespace vlk
