// Data connections: the address commands (PORT, EPRT, PASV, EPSV, CPSV,
// PRET), the data connection object of one transfer, and its hooks.
#include "core/IdCustomTransparentProxy.h"
#include "core/IdExceptionCore.h"
#include "ftp/IdFTP.h"
#include "stack/IdIPAddress.h"
#include "stack/IdSocketHandle.h"

namespace vlk {

int32_t TIdFTP::DataReadTimeout() const {
  // A server that stops sending must not hold a download for ever because
  // no separate limit was set for data connections.
  return FTransferTimeout != 0 ? FTransferTimeout : ReadTimeout();
}

TIdIOHandler* TIdFTP::DataIOHandler() const { return FDataChannel != nullptr ? FDataChannel->IOHandler() : nullptr; }

void TIdFTP::ConfigureDataConnection() {
  if (FDataChannel == nullptr) return;
  if (FDataPortProtection == ftpdpsPrivate) {
    std::unique_ptr<TIdSSLIOHandlerSocketBase> clone = As<TIdSSLIOHandlerSocketBase>(IOHandler())->Clone();
    // TLS starts on the data connection only after the server's preliminary
    // reply to the transfer command.
    clone->SetPassThrough(true);
    FDataIOHandler = std::move(clone);
  } else {
    FDataIOHandler.reset(TIdIOHandler::MakeDefaultIOHandler(nullptr));
  }
  FDataChannel->SetIOHandler(FDataIOHandler.get());
  TIdIOHandler* control = IOHandler();
  const TIdIPVersion ipVersion = Socket() != nullptr ? Socket()->IPVersion() : IPVersion();
  const int32_t readTimeout = DataReadTimeout();
  if (auto* client = dynamic_cast<TIdTCPClientCustom*>(FDataChannel.get())) {
    // The client hands its own settings to the handler as it connects, so
    // they are set on the client: an IPv6 session's data connection is an
    // IPv6 one, and the control connection's connect time-out holds.
    client->SetReadTimeout(readTimeout);
    client->SetIPVersion(ipVersion);
    if (control != nullptr) client->SetConnectTimeout(control->ConnectTimeout());
  }
  if (auto* dataSocket = dynamic_cast<TIdIOHandlerSocket*>(FDataIOHandler.get())) {
    // The data connection goes through the same proxy as the control one.
    if (Socket() != nullptr) dataSocket->SetTransparentProxy(Socket()->TransparentProxy());
    dataSocket->SetIPVersion(ipVersion);
  }
  FDataIOHandler->SetReadTimeout(readTimeout);
  if (control != nullptr) {
    FDataIOHandler->SetSendBufferSize(control->SendBufferSize());
    FDataIOHandler->SetRecvBufferSize(control->RecvBufferSize());
  }
  FDataIOHandler->SetLargeStream(true);
  FDataChannel->SetWorkTarget(this);
}

void TIdFTP::NotifyDataConnectionCreated() {
  if (FNATKeepAlive->UseKeepAlive() && Socket() != nullptr && Socket()->Binding() != nullptr) {
    Socket()->Binding()->SetKeepAliveValues(true, static_cast<int32_t>(FNATKeepAlive->IdleTimeMS()),
                                            static_cast<int32_t>(FNATKeepAlive->IntervalMS()));
  }
  if (FOnDataChannelCreate) FOnDataChannelCreate(this, FDataChannel.get());
}

void TIdFTP::NotifyDataConnectionClosing() {
  if (FOnDataChannelDestroy) FOnDataChannelDestroy(this, FDataChannel.get());
  if (FNATKeepAlive->UseKeepAlive() && Socket() != nullptr && Socket()->Binding() != nullptr) {
    Socket()->Binding()->SetKeepAliveValues(false, 0, 0);
  }
}

void TIdFTP::AnnouncePreTransfer(const String& ACommand) {
  if (IsExtSupported(u"PRET")) SendCmd(u"PRET " + ACommand);
}

void TIdFTP::RequestPASVAddress(String& VIP, uint16_t& VPort) { RequestPassiveAddress(u"PASV", VIP, VPort); }

void TIdFTP::RequestCPSVAddress(String& VIP, uint16_t& VPort) { RequestPassiveAddress(u"CPSV", VIP, VPort); }

void TIdFTP::RequestPassiveAddress(const String& ACommand, String& VIP, uint16_t& VPort) {
  NegotiateDataProtection();
  SendCmd(ACommand, 227);
  String ip;
  uint16_t port = 0;
  ParsePassiveReplyText(FirstLineOf(LastCmdResult()->Text()), ip, port);
  // A server behind NAT often announces its private address; its public
  // control address is the one that reaches it (what a site-to-site copy
  // hands the other server). Our own data connection goes where
  // PassiveDataHost decides.
  if (!IsPublicAddressText(ip) && Socket() != nullptr && Socket()->Binding() != nullptr &&
      IsPublicAddressText(Socket()->Binding()->PeerIP())) {
    ip = Socket()->Binding()->PeerIP();
  }
  VIP = ip;
  VPort = port;
}

String TIdFTP::ControlConnectHost() const { return UsesFtpProxyHost() ? FProxySettings->Host() : Host(); }

bool TIdFTP::UsesFtpProxyHost() const {
  const TIdFtpProxyType type = FProxySettings->ProxyType();
  return type != fpcmNone && type != fpcmTransparent && !FProxySettings->Host().empty();
}

String TIdFTP::ControlPeerHost() const {
  TIdIOHandlerSocket* socket = Socket();
  if (socket == nullptr || socket->Binding() == nullptr) return Host();
  // Through a transparent proxy the socket's peer is the proxy itself; the
  // data connection goes through it to where the control connection went.
  if (socket->EnabledTransparentProxy() != nullptr) return ControlConnectHost();
  return socket->Binding()->PeerIP();
}

String TIdFTP::PassiveDataHost(const String& AAnnounced) const {
  return ChoosePassiveDataHost(AAnnounced, ControlPeerHost(), FPassiveUseControlHost);
}

void TIdFTP::RequestEPSVAddress(String& VIP, uint16_t& VPort) {
  NegotiateDataProtection();
  if (FProxySettings->ProxyType() != fpcmNone) {
    if (SendCmd(IPVersion() == Id_IPv4 ? u"EPSV 1" : u"EPSV 2") != 229) SendCmd(u"EPSV");
  } else {
    SendCmd(u"EPSV");
  }
  if (LastCmdResult()->NumericCode() == 229) {
    try {
      ParseExtendedPassiveReply(FirstLineOf(LastCmdResult()->Text()), VIP, VPort);
    } catch (const EIdException&) {
      SendCmd(u"ABOR");
      throw;
    }
  } else {
    RequestPASVAddress(VIP, VPort);
    FNegotiated.UsingExtDataPort = false;
  }
}

void TIdFTP::ParseExtendedPassiveReply(const String& AReply, String& VIP, uint16_t& VPort) {
  ParseExtendedPassiveText(AReply, ControlPeerHost(), VIP, VPort);
}

void TIdFTP::AnnounceListenAddress(TIdSocketHandle* AHandle) {
  SendPortCommand(FExternalIP.empty() ? AHandle->IP() : FExternalIP, AHandle->Port());
}

void TIdFTP::SendPortCommand(const String& AIP, uint16_t APort) {
  NegotiateDataProtection();
  SendCmd(PortCommandText(AIP, APort), 200);
}

void TIdFTP::AnnounceExtendedListenAddress(TIdSocketHandle* AHandle) {
  NegotiateDataProtection();
  String ip = FExternalIP;
  if (ip.empty()) {
    ip = AHandle->IP();
    // Servers that check the announced address against the connection's
    // compare texts, and write IPv6 addresses in the recommended form.
    if (AHandle->IPVersion() == Id_IPv6) {
      const String compressed = CompressedIPv6Text(ip);
      if (!compressed.empty()) ip = compressed;
    }
  }
  SendEprtCommand(ip, AHandle->Port(), AHandle->IPVersion());
}

void TIdFTP::SendEprtCommand(const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  if (SendCmd(EprtCommandText(AIP, APort, AIPVersion == Id_IPv6)) != 200) {
    SendPortCommand(AIP, APort);
    FNegotiated.UsingExtDataPort = false;
  }
}

void TIdFTP::OpenPassiveDataChannel(const String& AIP, uint16_t APort) {
  if (Socket() == nullptr) return;
  TIdTCPClient* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(FDataChannelLock);
    std::unique_ptr<TIdTCPClient> created = Create<TIdTCPClient>();
    client = created.get();
    FDataChannel = std::move(created);
  }
  ConfigureDataConnection();
  client->SetHost(PassiveDataHost(AIP));
  client->SetPort(APort);
  NotifyDataConnectionCreated();
  client->Connect();
}

bool TIdFTP::CreateActiveDataChannel() {
  if (Socket() == nullptr) return false;
  std::lock_guard<std::mutex> lock(FDataChannelLock);
  FDataChannel = Create<TIdSimpleServer>();
  return true;
}

void TIdFTP::PrepareActiveDataChannel() {
  auto* server = dynamic_cast<TIdSimpleServer*>(FDataChannel.get());
  if (server == nullptr) return;
  ConfigureDataConnection();
  TIdSocketHandle* control = Socket()->Binding();
  server->SetBoundIP(control->IP());
  server->SetBoundPort(FDataPort);
  server->SetBoundPortMin(FDataPortMin);
  server->SetBoundPortMax(FDataPortMax);
  // Listen in the control connection's address family, so that active mode
  // works on IPv6 control connections too.
  server->SetIPVersion(control->IPVersion());
  NotifyDataConnectionCreated();
  server->BeginListen();
  if (FNegotiated.UsingExtDataPort) {
    AnnounceExtendedListenAddress(server->Binding());
  } else {
    AnnounceListenAddress(server->Binding());
  }
}

void TIdFTP::AcceptActiveDataChannel() {
  auto* server = dynamic_cast<TIdSimpleServer*>(FDataChannel.get());
  if (server == nullptr) return;
  // Only the server we talk to may deliver the data: a third party racing to
  // the announced port is turned away. A proxy connects from its own
  // address, so the check applies only without one.
  if (FDataPeerCheck && FProxySettings->ProxyType() == fpcmNone && Socket() != nullptr &&
      Socket()->EnabledTransparentProxy() == nullptr && Socket()->Binding() != nullptr) {
    String expected = Socket()->Binding()->PeerIP();
    server->SetAcceptFilter([expected](const String& APeerIP) { return APeerIP == expected; });
  }
  server->Listen(FListenTimeout);
}

void TIdFTP::StartDataProtection() {
  if (FNegotiated.UsingSFTP && FDataPortProtection == ftpdpsPrivate) {
    if (auto* ssl = dynamic_cast<TIdSSLIOHandlerSocketBase*>(DataIOHandler())) ssl->SetPassThrough(false);
  }
}

}  // namespace vlk
