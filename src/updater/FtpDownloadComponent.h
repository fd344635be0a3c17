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

  void BeginRun() override;
  bool TimeLeftToResume() const override;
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
  void Get(const String& ASourceFile, TStream* ADest, bool AResume) override;
  int64_t Size(const String& AFileName) override;
  // HASH (after OPTS HASH SHA-256 when another algorithm is selected), else
  // XSHA256; a refusal (4xx/5xx) or an answer that is not a SHA-256 of the
  // whole file gives an empty text. Other failures raise.
  String RemoteSHA256(const String& AFileName) override;
  // MDTM; anything but a 213 with a well-formed time gives an empty text.
  String ModificationStamp(const String& AFileName) override;
  void Disconnect() override;

  // The FTP client itself (owned by this component).
  TIdFTP& FTP() const { return *FFTP; }
  String ClassName() const override { return u"TFtpDownloadComponent"; }

 private:
  TIdFTP* FFTP = nullptr;
  TIdTLSClientIOHandler* FTLS = nullptr;        // created on the first TLS connect
  std::unique_ptr<TNetworkWatchdog> FWatchdog;  // from Connect until the transfer begins
  // What is left of the run's network time (milliseconds) when no watch is
  // running; -1 before the first Connect of a run.
  int64_t FNetworkLeft = -1;

  // Starts the watch of the network part with what is left of the run's time.
  void StartWatch();
  // Ends the watch of the network part; a watchdog that has cut the
  // connection already is kept, so that the failure it caused is told as such.
  void EndWatch();
  // A command whose refusal only means "the server cannot tell": the reply
  // code, 0 for a 4xx or 5xx. Other failures raise (EDownloadDeadline when
  // the time is out).
  int16_t Ask(const String& ACommand);
  // The last line of the last reply's text, trimmed.
  String LastReplyLine() const;
  // EDownloadDeadline when the network part has run past its time.
  void RaiseIfPastDeadline() const;
};

}  // namespace vlk
