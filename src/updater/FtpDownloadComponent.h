// The updater's download component over the FTP client: the client with the
// window's stored settings (binary transfers, IPv4, a 10 s read time-out,
// no keep-alive, no FTP proxy), the account given just before connecting,
// and the client's progress passed on as the component's own.
#pragma once

#include <cstdint>

#include "ftp/IdFTP.h"
#include "updater/DownloadComponent.h"

namespace vlk {

class TFtpDownloadComponent : public TDownloadComponent {
 public:
  using TDownloadComponent::TDownloadComponent;
  void InitializeComponent() override;

  bool Connected() override;
  // Hands host, port and account to the client, then connects and logs in.
  void Connect() override;
  void Get(const String& ASourceFile, const String& ADestFile, bool ACanOverwrite, bool AResume) override;
  int64_t Size(const String& AFileName) override;
  void Disconnect() override;

  // The FTP client itself (owned by this component).
  TIdFTP& FTP() const { return *FFTP; }
  String ClassName() const override { return u"TFtpDownloadComponent"; }

 private:
  TIdFTP* FFTP = nullptr;
};

}  // namespace vlk
