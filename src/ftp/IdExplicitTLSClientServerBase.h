// The TCP client base of protocols that can move their control connection
// into TLS: implicitly from the first byte or explicitly after a command.
// Holds the TLS setting with its port rule, the feature list and the three
// negotiation-failure events with the steps that fire them.
#pragma once

#include <functional>
#include <memory>

#include "core/IdTCPClient.h"
#include "platform/rtl/StringLists.h"
#include "tls/IdSSL.h"

namespace vlk {

// How the control connection uses TLS (every value but utNoTLSSupport needs
// a secure I/O handler):
// - utNoTLSSupport: clear text throughout (the default).
// - utUseImplicitTLS: TLS from the first byte, on the protocol's implicit
//   port (990 for FTP) unless another port was chosen.
// - utUseExplicitTLS: the login asks for TLS with its command (FTP: AUTH)
//   and, when the server refuses or offers none, the failure events decide
//   whether to go on in clear text.
// - utUseRequireTLS: as explicit, but a session that cannot be protected
//   is closed and EIdTLSClientTLSNotAvailable raised, whatever the events
//   say.
enum TIdUseTLS { utNoTLSSupport, utUseImplicitTLS, utUseRequireTLS, utUseExplicitTLS };

using TIdOnTLSNegotiationFailure = std::function<void(TObject* ASender, bool& VContinue)>;

VLK_DECLARE_EXCEPTION(EIdTLSClientException, EIdException);
VLK_DECLARE_EXCEPTION(EIdTLSClientSSLIOHandlerRequred, EIdTLSClientException);
VLK_DECLARE_EXCEPTION(EIdTLSClientCanNotSetWhileConnected, EIdTLSClientException);
VLK_DECLARE_EXCEPTION(EIdTLSClientTLSNotAvailable, EIdTLSClientException);
VLK_DECLARE_EXCEPTION(EIdTLSClientTLSHandShakeFailed, EIdTLSClientException);

inline constexpr char16_t RSTLSSSLIOHandlerRequired[] = u"SSL IOHandler is required for this setting";
inline constexpr char16_t RSTLSSLCanNotSetWhileConnected[] =
    u"This value can not be set while the client is connected.";
inline constexpr char16_t RSTLSSSLNotAvailable[] = u"SSL is not available on this server.";
inline constexpr char16_t RSTLSSSLSSLCmdFailed[] = u"Start SSL negotiation command failed.";

class TIdExplicitTLSClient : public TIdTCPClientCustom {
 public:
  explicit TIdExplicitTLSClient(TComponent* AOwner = nullptr);
  ~TIdExplicitTLSClient() override;
  void InitializeComponent() override;

  TIdUseTLS UseTLS() const { return FUseTLS; }
  virtual void SetUseTLS(TIdUseTLS AValue);
  // The server's feature lines (one feature a line, no leading blanks).
  TStrings& Capabilities() const { return *FCapabilities; }
  bool SupportsTLS() { return GetSupportsTLS(); }

  void SetIOHandler(TIdIOHandler* AValue) override;
  void Connect() override;
  using TIdTCPClientCustom::Connect;

  const TIdOnTLSNegotiationFailure& OnTLSNotAvailable() const { return FOnTLSNotAvailable; }
  void SetOnTLSNotAvailable(TIdOnTLSNegotiationFailure A) { FOnTLSNotAvailable = std::move(A); }
  const TIdOnTLSNegotiationFailure& OnTLSNegCmdFailed() const { return FOnTLSNegCmdFailed; }
  void SetOnTLSNegCmdFailed(TIdOnTLSNegotiationFailure A) { FOnTLSNegCmdFailed = std::move(A); }
  const TIdOnTLSNegotiationFailure& OnTLSHandShakeFailed() const { return FOnTLSHandShakeFailed; }
  void SetOnTLSHandShakeFailed(TIdOnTLSNegotiationFailure A) { FOnTLSHandShakeFailed = std::move(A); }

  String ClassName() const override { return u"TIdExplicitTLSClient"; }

 protected:
  virtual bool GetSupportsTLS() { return false; }
  // Raises unless the I/O handler is a secure one.
  virtual void RequireSecureIOHandler();
  // After the server accepted the TLS command: the handshake, or the
  // handshake-failure step when it fails.
  virtual void StartTLSHandshake();

  // The three failure steps (they close the connection before raising).
  // AReason is the TLS engine's own account of a failed handshake (an
  // untrusted certificate, a wrong host name...); it follows the message so
  // the user learns why, not only that, the handshake failed. Called while
  // that failure is being handled, it raises EIdTLSClientTLSHandShakeFailed
  // with the failure nested (std::nested_exception).
  void ProcessTLSHandShakeFailure(const String& AReason = String());
  void ProcessTLSNegCmdFailure();
  void ProcessTLSNotAvail();

  // The I/O handler as a secure one, or none.
  TIdSSLIOHandlerSocketBase* SecureIOHandler() const;

  void Loaded() override;

  bool DoOnTLSNotAvailable();
  bool DoOnTLSNegCmdFailed();
  bool DoOnTLSHandShakeFailed();

  uint16_t FRegularProtPort = 0;
  uint16_t FImplicitTLSProtPort = 0;
  TIdUseTLS FUseTLS = utNoTLSSupport;
  TIdOnTLSNegotiationFailure FOnTLSNotAvailable;
  TIdOnTLSNegotiationFailure FOnTLSNegCmdFailed;
  TIdOnTLSNegotiationFailure FOnTLSHandShakeFailed;
  std::unique_ptr<TStringList> FCapabilities;
};

}  // namespace vlk
