/*
 * Runs the control connection of an FTP client: it connects, reads replies, prepares the session
 * and sends the commands for settings, directories and file times. Connect clears what the last
 * session negotiated, then goes through the greeting, an optional HOST command and either login or
 * the bare queries. What the server reveals is kept in FNegotiated, Capabilities and FTZInfo, and
 * later methods choose their commands from these, so they depend on the queries having run first.
 * Setters test new values against the TLS setting or session state, and some send a command at
 * once when connected.
 */
#include "ftp/IdFTP.h"

#include <algorithm>

#include "compress/IdZLibCompressorBase.h"
#include "core/IdExceptionCore.h"
#include "ftp/IdGlobalProtocols.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/WinApi.h"
#include "stack/IdSocketHandle.h"

namespace vlk {

// ---------------------------------------------------------------------------
// Settings classes

void TIdFtpProxySettings::Assign(const TPersistent* Source) {
  // A null source or one of another class makes the cast yield null and is left to the inherited
  // Assign.
  if (auto* s = dynamic_cast<const TIdFtpProxySettings*>(Source)) {
    FProxyType = s->FProxyType;
    FHost = s->FHost;
    FUserName = s->FUserName;
    FPassword = s->FPassword;
    FPort = s->FPort;
    return;
  }
  TPersistent::Assign(Source);
}

namespace {
bool ListHas(const std::vector<int16_t>& AList, int16_t ACode) {
  return std::find(AList.begin(), AList.end(), ACode) != AList.end();
}
}  // namespace

// Trimming makes a name of blanks count as empty, which is what ClntOutput tests.
void TIdFTPClientIdentifier::SetClientName(const String& A) { FClientName = Trim(A); }
void TIdFTPClientIdentifier::SetClientVersion(const String& A) { FClientVersion = Trim(A); }

// "App", "1.2" and "Win" give "App 1.2 Win". Each part needs the one before it: without a version
// the platform is dropped too, and without a name the result is empty, for which SendFeatureQuery
// sends its default text.
String TIdFTPClientIdentifier::ClntOutput() const {
  if (FClientName.empty()) return String();
  String r = FClientName;
  if (!FClientVersion.empty()) {
    r += u" " + FClientVersion;
    if (!FPlatformDescription.empty()) r += u" " + FPlatformDescription;
  }
  return r;
}

void TIdFTPClientIdentifier::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TIdFTPClientIdentifier*>(Source)) {
    FClientName = s->FClientName;
    FClientVersion = s->FClientVersion;
    FPlatformDescription = s->FPlatformDescription;
    return;
  }
  TPersistent::Assign(Source);
}

void TIdFTPTZInfo::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TIdFTPTZInfo*>(Source)) {
    FGMTOffset = s->FGMTOffset;
    FGMTOffsetAvailable = s->FGMTOffsetAvailable;
    return;
  }
  TPersistent::Assign(Source);
}

void TIdFTPKeepAlive::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TIdFTPKeepAlive*>(Source)) {
    FUseKeepAlive = s->FUseKeepAlive;
    FIdleTimeMS = s->FIdleTimeMS;
    FIntervalMS = s->FIntervalMS;
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------
// Construction

TIdFTP::TIdFTP(TComponent* AOwner) : TIdExplicitTLSClient(AOwner) {}

TIdFTP::~TIdFTP() {
  // A transfer cut short by an exception in a destructor path must not leave
  // its socket behind.
  FDataIOHandler.reset();
  FDataChannel.reset();
  // The compressor is not owned here and may live longer; without this it would later notify an
  // object that is gone.
  if (FCompressor != nullptr) FCompressor->RemoveFreeNotification(this);
  FClientInfo.reset();
  FListResult.reset();
  FLoginMsg.reset();
  FLangsSupported.reset();
  FProxySettings.reset();
  FTZInfo.reset();
  FAbortFlag.reset();
  FNATKeepAlive.reset();
}

void TIdFTP::InitializeComponent() {
  TIdExplicitTLSClient::InitializeComponent();
  FRegularProtPort = 21;
  FImplicitTLSProtPort = 990;
  // Equal to FRegularProtPort, so that SetUseTLS recognises it as a standard port and may move it
  // to 990.
  SetPort(21);
  SetReadTimeout(60000);
  FClientInfo = std::make_unique<TIdFTPClientIdentifier>();
  FProxySettings = std::make_unique<TIdFtpProxySettings>();
  FNATKeepAlive = std::make_unique<TIdFTPKeepAlive>();
  FTZInfo = std::make_unique<TIdFTPTZInfo>();
  FAbortFlag = std::make_unique<TIdThreadSafeBoolean>();
  FLangsSupported = std::make_unique<TStringList>();
  FListResult = std::make_unique<TIdFTPListResult>();
  FLoginMsg = std::make_unique<TIdReplyFTP>();
  FDefStringEncoding = EightBitTextEncoding();
  FTransferType = ftASCII;
  FAutoLogin = true;
  FAutoIssueFEAT = true;
  FUseHOST = true;
  FUseMLIS = true;
  FPassiveUseControlHost = true;
  FListenTimeout = 10000;
  FTransferTimeout = 0;
  FZLibCompressionLevel = 7;
  FZLibWindowBits = 15;
  FZLibMemLevel = 8;
  FZLibStratagy = 0;
}

const TIdReplyClass& TIdFTP::DefaultReplyClass() const { return TIdReplyFTP::ClassType(); }

// ---------------------------------------------------------------------------
// Replies

void TIdFTP::GetInternalResponse(const IIdTextEncodingPtr& AEncoding) {
  RequireIOHandler();
  TIdIOHandler* io = IOHandler();
  IIdTextEncodingPtr enc = AEncoding ? AEncoding : io->DefStringEncoding();
  TStringList lines;
  TReplyReading reading = BeginReply();
  String line = ReadReplyLine(enc, reading);
  AddReplyLine(lines, reading, line);
  // A hyphen after the code opens a multi-line reply: "220-Welcome" is followed by further lines
  // until IsEndReply accepts one for code 220, such as "220 Ready". The length test keeps the
  // index valid for short or empty lines.
  if (line.size() >= 4 && line[3] == u'-') {
    String code = line.substr(0, 3);
    do {
      line = ReadReplyLine(enc, reading);
      AddReplyLine(lines, reading, line);
    } while (!TIdReplyFTP::IsEndReply(code, line));
  }
  LastCmdResult()->SetFormattedReply(lines);
}

int16_t TIdFTP::CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses) {
  // 421 announces that the server is closing the connection. Unless the caller listed it as
  // expected, the connection is closed without QUIT and leftover input is dropped, so that old
  // bytes are not taken for a reply on the next connection.
  if (AResponse == 421 && !ListHas(AAllowedResponses, 421)) {
    Disconnect(false);
    if (IOHandler() != nullptr) IOHandler()->InputBuffer()->Clear();
    RaiseExceptionForLastCmdResult();
  }
  return TIdExplicitTLSClient::CheckResponse(AResponse, AAllowedResponses);
}

// ---------------------------------------------------------------------------
// Session

void TIdFTP::ResetNegotiatedState(bool ANewConnection) {
  // Copied before the reset below, because the REIN case takes two fields back from it.
  const TNegotiatedState previous = FNegotiated;
  FNegotiated = TNegotiatedState{};
  // Starts from the user's wish; SendFeatureQuery may later turn it off, but never on.
  FNegotiated.UsingExtDataPort = FUseExtensionDataPort;
  Capabilities().Clear();
  FLoginMsg->Clear();
  FLangsSupported->Clear();
  FTZInfo->SetGMTOffsetAvailable(false);
  FTZInfo->SetGMTOffset(0);
  if (ANewConnection) {
    if (Greeting() != nullptr) Greeting()->Clear();
    return;
  }
  // After REIN the connection is still the same one: its greeting, and its
  // TLS when that is implicit (explicit TLS ends with the user's session).
  FNegotiated.ServerDesc = previous.ServerDesc;
  FNegotiated.UsingSFTP = previous.UsingSFTP && FUseTLS == utUseImplicitTLS;
}

void TIdFTP::Connect() {
  ResetNegotiatedState(true);
  FGreetingAccepted = false;
  try {
    ConnectSession();
  } catch (...) {
    // Close (saying QUIT only to a server whose greeting we accepted) and
    // let the original failure through.
    try {
      Disconnect(FGreetingAccepted);
    } catch (const std::exception&) {
    }
    // The inner handler has ended by now, so this rethrows the failure of ConnectSession and not
    // one raised by Disconnect.
    throw;
  }
}

void TIdFTP::ConnectSession() {
  bool sendHost = FUseHOST;
  // Runs at most twice: SendHostCommand returns false only after closing the connection, and the
  // second pass, with sendHost false, leaves the loop right after the greeting.
  for (;;) {
    OpenControlConnection();
    ReadGreeting();
    if (!sendHost || SendHostCommand()) break;
    // A server that drops the connection on an unknown HOST gets one more
    // try without it.
    sendHost = false;
  }
  if (FOnBannerBeforeLogin) FOnBannerBeforeLogin(this, Greeting()->FormattedReply().Text());
  if (FAutoLogin) {
    LoginAndPrepareSession();
  } else {
    SendSystemQuery();
    if (FAutoIssueFEAT) SendFeatureQuery();
  }
}

void TIdFTP::OpenControlConnection() {
  FGreetingAccepted = false;
  // Through an FTP proxy the connection goes to the proxy; Host stays the
  // server the login names.
  const String host = Host();
  const uint16_t port = Port();
  if (UsesFtpProxyHost()) {
    SetHost(FProxySettings->Host());
    SetPort(FProxySettings->Port());
  }
  // Restores host and port on every way out, also when Connect raises, so that SendHostCommand and
  // the login see the real server and the user's settings are unchanged.
  const auto restore = ScopeExit([&] {
    SetHost(host);
    SetPort(port);
  });
  if (FUseTLS == utUseImplicitTLS) FNegotiated.UsingSFTP = true;
  TIdExplicitTLSClient::Connect();
}

void TIdFTP::ReadGreeting() {
  IOHandler()->SetDefStringEncoding(FDefStringEncoding);
  GetInternalResponse(nullptr);
  // A 1xx greeting such as 120 says the service will be ready later (120 / 100 is 1). Its text
  // goes to the warning event, and the real greeting, which must be 220, is then awaited as a
  // second reply.
  if (LastCmdResult()->NumericCode() / 100 == 1) {
    if (FOnBannerWarning) FOnBannerWarning(this, LastCmdResult()->FormattedReply().Text());
    GetResponse(220);
  } else {
    CheckResponse(static_cast<int16_t>(LastCmdResult()->NumericCode()), TIdReplyCodes{220});
  }
  FGreetingAccepted = true;
  SetGreeting(*LastCmdResult());
  // Later code recognises some servers by how this line begins, for example "Serv-U " in
  // ModTimeForm.
  FNegotiated.ServerDesc = FirstLineOf(Greeting()->Text());
}

bool TIdFTP::SendHostCommand() {
  String name = FServerHOST.empty() ? Host() : FServerHOST;
  if (Socket() != nullptr && Socket()->Binding() != nullptr && name == Socket()->Binding()->PeerIP()) {
    name = u"[" + name + u"]";
  }
  if (SendCmd(u"HOST " + name) == 220) {
    SetGreeting(*LastCmdResult());
    return true;
  }
  // Give a close that races the refusal a moment to show.
  IOHandler()->CheckForDataOnSource(25);
  try {
    IOHandler()->CheckForDisconnect(true, true);
  } catch (const EIdConnClosedGracefully&) {
    Disconnect(false);
    // Bytes left from the closed connection would otherwise be read as the greeting of the next
    // one.
    if (IOHandler() != nullptr) IOHandler()->InputBuffer()->Clear();
    return false;
  }
  // True means that the session can go on, not that HOST was accepted: a refusal on a connection
  // that stays open ends here too.
  return true;
}

void TIdFTP::LoginAndPrepareSession() {
  Login();
  if (FOnAfterClientLogin) FOnAfterClientLogin(this);
  if (FTryNATFastTrack) NegotiateNATFastTrack();
  if (FUseTLS == utUseImplicitTLS) FNegotiated.UsingSFTP = true;
  SendSystemQuery();
  if (ServerOffersTimeZoneQuery()) SendTimeZoneQuery();
  // Sent even if the type is unchanged since the last session. SetTransferType sends nothing for
  // an equal value, so this is what brings the server in line with FTransferType.
  SendTypeCommand(FTransferType);
  ReportStatus(ftpReady, {String(RSFTPStatusReady)});
}

bool TIdFTP::ServerOffersTimeZoneQuery() {
  // These servers are known by their greeting; others must list ZONE among the facts of their SITE
  // feature line.
  if (IsServerMDTZAndListTForm()) return true;
  TStringList facts;
  ExtractFeatFacts(u"SITE", facts);
  for (int32_t i = 0; i < facts.Count(); ++i) {
    if (TextEqualsIgnoreCase(facts.Strings(i), u"ZONE")) return true;
  }
  return false;
}

void TIdFTP::SendSystemQuery() {
  if (SendCmd(u"SYST") == 500) {
    FNegotiated.SystemDesc = RSFTPUnknownHost;
  } else {
    FNegotiated.SystemDesc = FirstLineOf(LastCmdResult()->Text());
  }
}

void TIdFTP::SendTimeZoneQuery() {
  if (SendCmd(u"SITE ZONE") == 210 && LastCmdResult()->Text().Count() > 0) {
    ParseTimeZoneReply(LastCmdResult()->Text().Strings(0));
  }
}

void TIdFTP::ParseTimeZoneReply(const String& AText) {
  if (StartsWithText(AText, u"UTC-")) {
    double off = 0;
    bool ok = ParseUTCMinutesZone(AText, off);
    // A "UTC-" text that cannot be parsed marks the offset as unavailable, so ModTimeForm does not
    // choose mtfServerZone and no time is shifted by a wrong offset.
    FTZInfo->SetGMTOffsetAvailable(ok);
    if (ok) FTZInfo->SetGMTOffset(off);
  } else {
    FTZInfo->SetGMTOffsetAvailable(true);
    FTZInfo->SetGMTOffset(GMTOffsetFromText(AText));
  }
}

void TIdFTP::SendFeatureQuery() {
  int16_t code = SendCmd(u"FEAT");
  TStrings& caps = Capabilities();
  caps.Clear();
  if (code == 211 || code == 221) {
    caps.AddStrings(LastCmdResult()->Text());
    // The first and last lines frame the list: a header, "EPSV" and "End" leave just "EPSV". The
    // count is tested again before the second removal because the first may have emptied the list.
    // With any other reply code the list stays empty.
    if (caps.Count() > 0) caps.Delete(0);
    if (caps.Count() > 0) caps.Delete(caps.Count() - 1);
  }
  // Both commands are needed, since active transfers use EPRT and passive ones EPSV.
  if (FNegotiated.UsingExtDataPort) FNegotiated.UsingExtDataPort = IsExtSupported(u"EPRT") && IsExtSupported(u"EPSV");
  FNegotiated.CanUseMLS = IsExtSupported(u"MLSD") || IsExtSupported(u"MLST");
  ExtractFeatFacts(u"LANG", *FLangsSupported);
  FNegotiated.IsCompressionSupported = CapabilitiesOfferDeflate(caps);
  if (IsExtSupported(u"CLNT")) {
    String info = FClientInfo->ClntOutput();
    SendCmd(u"CLNT " + (info.empty() ? String(RSFTPDefaultClientInfo) : info));
  }
  // From here on commands and replies on this connection are UTF-8; ReadGreeting sets the
  // configured encoding again for the next connection.
  if (IsExtSupported(u"UTF8")) IOHandler()->SetDefStringEncoding(UTF8TextEncoding());
}

bool TIdFTP::IsExtSupported(const String& ACmd) { return CapabilitiesHave(Capabilities(), ACmd); }

void TIdFTP::ExtractFeatFacts(const String& ACmd, TStrings& AResults) {
  CapabilityFacts(Capabilities(), ACmd, AResults);
}

bool TIdFTP::IsServerMDTZAndListTForm() {
  return StartsWithText(FNegotiated.ServerDesc, u"Serv-U ") ||
         StartsWithText(FNegotiated.ServerDesc, u"BPFTP Server ") ||
         StartsWithText(FNegotiated.ServerDesc, u"TitanFTP server ") ||
         StartsWithText(FNegotiated.ServerDesc, u"Titan FTP Server ");
}

bool TIdFTP::GetSupportsTLS() { return CapabilitiesOfferTLS(Capabilities()); }

void TIdFTP::Quit() { Disconnect(true); }

void TIdFTP::DisconnectNotifyPeer() {
  TIdIOHandler* io = IOHandler();
  if (io == nullptr || !io->Connected()) return;
  io->WriteLn(u"QUIT");
  // Waits briefly for the answer and reads it only if something arrived, so a silent server does
  // not hold up closing for the whole read time-out.
  io->CheckForDataOnSource(100);
  if (!io->InputBufferIsEmpty()) GetInternalResponse(nullptr);
}

void TIdFTP::ReInitialize(uint32_t ADelay) {
  Sleep(ADelay);
  // 500 means that the server does not know REIN: the session goes on as it was, and nothing below
  // may be reset.
  if (SendCmd(u"REIN", TIdReplyCodes{120, 220, 500}) == 500) return;
  // REIN ends an explicit TLS session: the next user starts in clear text.
  if (FNegotiated.UsingSFTP && FUseTLS != utUseImplicitTLS) {
    if (auto* ssl = SecureIOHandler()) ssl->SetPassThrough(true);
  }
  ResetNegotiatedState(false);
  FListResult->Clear();
  // The parsed entries belong to the listing just cleared.
  FDirectoryListing.reset();
  FDirFormat.clear();
  FUsername.clear();
  FPassword.clear();
  // The server is back in ASCII type; Login sends TransferType again.
  IOHandler()->SetDefStringEncoding(EightBitTextEncoding());
}

void TIdFTP::NegotiateNATFastTrack() {
  if (!IsExtSupported(u"EPSV")) return;
  // EPSV ALL announces that only EPSV will be used to set up data connections. A 229 reply means
  // that the server took it for a plain EPSV and opened a data port, which ABOR gives up.
  if (SendCmd(u"EPSV ALL") == 229) SendCmd(u"ABOR");
  FNegotiated.UsingNATFastTrack = true;
}

// ---------------------------------------------------------------------------
// TLS settings

void TIdFTP::SetUseTLS(TIdUseTLS AValue) {
  TIdExplicitTLSClient::SetUseTLS(AValue);
  // These three settings only make sense with TLS, so they go back to clear data, no CCC and
  // automatic AUTH. While loading they are left as read, since properties may arrive before
  // UseTLS.
  if (!HasState(csLoading) && AValue == utNoTLSSupport) {
    FDataPortProtection = ftpdpsClear;
    FUseCCC = false;
    FAUTHCmd = tAuto;
  }
}

void TIdFTP::SetAUTHCmd(TAuthCmd AValue) {
  if (HasState(csLoading)) {
    FAUTHCmd = AValue;
    return;
  }
  // Comes before the checks, so assigning the present value again never raises, not even without
  // TLS.
  if (AValue == FAUTHCmd) return;
  if (FUseTLS == utNoTLSSupport) throw EIdFTPNoAUTHWOSSL(RSFTPNoAUTHWOSSL);
  // Once the session is protected, the choice of AUTH command can no longer have an effect.
  if (FNegotiated.UsingSFTP) throw EIdFTPCanNotSetAUTHCon(RSFTPNoAUTHCon);
  FAUTHCmd = AValue;
}

void TIdFTP::SetDataPortProtection(TIdFTPDataPortSecurity AValue) {
  if (HasState(csLoading)) {
    FDataPortProtection = AValue;
    return;
  }
  if (AValue == FDataPortProtection) return;
  if (FUseTLS == utNoTLSSupport) throw EIdFTPNoDataPortProtectionWOEncryption(RSFTPNoDataPortProtectionWOEncryption);
  // After CCC the control connection is back in clear text, and a changed protection level could
  // no longer be negotiated under TLS.
  if (FNegotiated.UsingCCC) throw EIdFTPNoDataPortProtectionAfterCCC(RSFTPNoDataPortProtectionAfterCCC);
  FDataPortProtection = AValue;
}

void TIdFTP::SetUseCCC(bool AValue) {
  if (!HasState(csLoading) && FUseTLS == utNoTLSSupport) throw EIdFTPNoCCCWOEncryption(RSFTPNoCCCWOEncryption);
  FUseCCC = AValue;
}

void TIdFTP::NegotiateDataProtection() {
  if (!FNegotiated.UsingSFTP || FNegotiated.DataSettingsSent) return;
  // Set before the commands are sent, so they go out once per session even if one of them raises;
  // ResetNegotiatedState clears it.
  FNegotiated.DataSettingsSent = true;
  // The order is fixed: PBSZ has to precede PROT, with size 0 for TLS, and CCC comes last because
  // it ends the protection under which the other two are sent.
  SendCmd(u"PBSZ 0");
  SendCmd(FDataPortProtection == ftpdpsClear ? u"PROT C" : u"PROT P", 200);
  if (FUseCCC) {
    FNegotiated.UsingCCC = SendCmd(u"CCC") / 100 == 2;
    if (FNegotiated.UsingCCC) {
      // Only now, because the reply to CCC itself still arrives under TLS. A refused CCC leaves
      // the control connection protected.
      if (auto* ssl = SecureIOHandler()) ssl->SetPassThrough(true);
    }
  }
}

// ---------------------------------------------------------------------------
// Other settings

void TIdFTP::SetDefStringEncoding(const IIdTextEncodingPtr& AValue) {
  FDefStringEncoding = AValue;
  // Takes effect at once on an open connection; without a handler the stored value waits for
  // ReadGreeting.
  if (IOHandler() != nullptr) IOHandler()->SetDefStringEncoding(AValue);
}

void TIdFTP::SetScrambledLoginKey(const TIdBytes& AKey) {
  if (!AKey.empty() && AKey.size() != 4) throw EIdFTPException(u"The scrambled login key must be 4 bytes long.");
  FScrambledLoginKey = AKey;
}

void TIdFTP::SetTransferType(TIdFTPTransferType AValue) {
  if (AValue == FTransferType) return;
  // A transfer in progress keeps the type it started with.
  if (FDataChannel != nullptr) return;
  // The command goes first: if it raises, FTransferType still names the type the server is using.
  // When not connected, the value is just stored and LoginAndPrepareSession sends it.
  if (Connected()) SendTypeCommand(AValue);
  FTransferType = AValue;
}

TIdFTP::TTransferTypeScope::TTransferTypeScope(TIdFTP& AFTP, TIdFTPTransferType AType)
    : FRestore([&AFTP, old = AFTP.FTransferType] { AFTP.SetTransferType(old); }) {
  AFTP.SetTransferType(AType);
}

void TIdFTP::SendTypeCommand(TIdFTPTransferType AValue) {
  String letter;
  switch (AValue) {
    case ftASCII:
      letter = u"A";
      break;
    case ftBinary:
      letter = u"I";
      break;
    // Any other type raises before a command is sent, so client and server still agree on the
    // type.
    default:
      throw EIdFTPUnsupportedTransferType(RSFTPUnsupportedTransferType);
  }
  SendCmd(u"TYPE " + letter, 200);
}

void TIdFTP::SetCompressor(TIdZLibCompressorBase* AValue) {
  if (AValue == FCompressor) return;
  // The notification is moved from the old compressor to the new one, so that only the current one
  // can trigger Notification.
  if (FCompressor != nullptr) FCompressor->RemoveFreeNotification(this);
  FCompressor = AValue;
  if (FCompressor != nullptr) {
    FCompressor->FreeNotification(this);
  } else if (Connected()) {
    // Deflate mode cannot go on without a compressor. TransferMode sends nothing if the session is
    // in stream mode already.
    TransferMode(dmStream);
  }
}

void TIdFTP::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent != nullptr && AComponent == FCompressor) {
    // Cleared before the mode change, so nothing that runs from there can reach the object being
    // destroyed; stream mode needs no compressor.
    FCompressor = nullptr;
    // The switch back to stream mode runs inside a destruction: a failure
    // here must not escape it (the next transfer reports the state).
    if (Connected()) {
      try {
        TransferMode(dmStream);
      } catch (const std::exception&) {
      }
    }
  }
  TIdExplicitTLSClient::Notification(AComponent, Operation);
}

void TIdFTP::SetPassive(bool AValue) {
  // NAT fast track rests on EPSV, which is a passive command, so it rules out active mode.
  if (!AValue && FTryNATFastTrack) throw EIdFTPPassiveMustBeTrueWithNATFT(RSFTPPassiveMustBeTrueWithNATFT);
  FPassive = AValue;
}

void TIdFTP::SetUseExtensionDataPort(bool AValue) {
  if (!AValue) {
    // PORT and PASV can carry only IPv4 addresses, so IPv6 needs the extended commands.
    if (IPVersion() == Id_IPv6) throw EIdFTPMustUseExtWithIPv6(RSFTPMustUseExtWithIPv6);
    if (FTryNATFastTrack) throw EIdFTPMustUseExtWithNATFastTrack(RSFTPMustUseExtWithNATFastTrack);
  }
  FUseExtensionDataPort = AValue;
}

void TIdFTP::SetTryNATFastTrack(bool AValue) {
  FTryNATFastTrack = AValue;
  // Writes both fields together, so the combinations refused by SetPassive and
  // SetUseExtensionDataPort do not arise. Turning fast track off leaves them as they are.
  if (AValue) {
    FPassive = true;
    FUseExtensionDataPort = true;
  }
}

void TIdFTP::SetIPVersion(TIdIPVersion AValue) {
  if (AValue == IPVersion()) return;
  TIdExplicitTLSClient::SetIPVersion(AValue);
  if (AValue == Id_IPv6) SetUseExtensionDataPort(true);
}

void TIdFTP::SetIOHandler(TIdIOHandler* AValue) {
  TIdExplicitTLSClient::SetIOHandler(AValue);
  // A handler brings its own IP version without passing through SetIPVersion, so the IPv6 rule is
  // applied here as well.
  if (auto* s = dynamic_cast<TIdIOHandlerSocket*>(AValue)) {
    if (s->IPVersion() == Id_IPv6) SetUseExtensionDataPort(true);
  }
}

// ---------------------------------------------------------------------------
// Simple commands

void TIdFTP::Noop() { SendCmd(u"NOOP", 200); }

void TIdFTP::MakeDir(const String& ADirName) { SendCmd(u"MKD " + ADirName, 257); }

String TIdFTP::RetrieveCurrentDir() {
  SendCmd(u"PWD", 257);
  const TStrings& text = LastCmdResult()->Text();
  // A 257 reply carries the path in quotes, as in "/pub" is the current directory, so the quoted
  // part is taken out of the text.
  return QuotedDirectoryOfReply(FirstLineOf(text));
}

void TIdFTP::RemoveDir(const String& ADirName) { SendCmd(u"RMD " + ADirName, 250); }

void TIdFTP::Delete(const String& AFilename) { SendCmd(u"DELE " + AFilename, TIdReplyCodes{200, 250, 257}); }

void TIdFTP::ChangeDir(const String& ADirName) { SendCmd(u"CWD " + ADirName, TIdReplyCodes{200, 250, 257}); }

void TIdFTP::ChangeDirUp() { SendCmd(u"CDUP", TIdReplyCodes{200, 250}); }

void TIdFTP::Site(const String& ACommand) { SendCmd(u"SITE " + ACommand, 200); }

void TIdFTP::Rename(const String& ASourceFile, const String& ADestFile) {
  // 350 means that the server waits for the second half. RNTO has to follow directly, so no other
  // command may be put between the two.
  SendCmd(u"RNFR " + ASourceFile, 350);
  SendCmd(u"RNTO " + ADestFile, 250);
}

int64_t TIdFTP::Size(const String& AFileName) {
  // Sizes are counted in binary type: an ASCII size depends on line ends.
  const TTransferTypeScope binary(*this, ftBinary);
  if (SendCmd(u"SIZE " + AFileName) != 213) return -1;
  // The size is computed before the scope object is destroyed; its TYPE command would otherwise
  // replace the reply being read.
  return SizeOfReplyText(LastCmdResult()->Text().Text());
}

void TIdFTP::Allocate(int32_t AAllocateBytes) { SendCmd(u"ALLO " + Format(u"%d", {AAllocateBytes}), 200); }

void TIdFTP::Status(TStrings& AStatusList) {
  if (SendCmd(u"STAT", TIdReplyCodes{211, 212, 213, 500}) != 500) AStatusList.Assign(&LastCmdResult()->Text());
}

void TIdFTP::Help(TStrings& AHelpContents, const String& ACommand) {
  // Trim removes the blank that an empty ACommand leaves after HELP. On 500 the caller's list
  // keeps its contents.
  if (SendCmd(Trim(u"HELP " + ACommand), TIdReplyCodes{211, 214, 500}) != 500) {
    AHelpContents.Assign(&LastCmdResult()->Text());
  }
}

void TIdFTP::StructureMount(const String& APath) { SendCmd(u"SMNT " + APath, TIdReplyCodes{202, 250, 500}); }

void TIdFTP::FileStructure(TIdFTPDataStructure AStructure) {
  // Indexed by the enumeration value, so the letters for file, record and page structure must stay
  // in the order of TIdFTPDataStructure.
  static const char16_t* kLetters[] = {u"F", u"R", u"P"};
  SendCmd(String(u"STRU ") + kLetters[AStructure], TIdReplyCodes{200, 500});
}

void TIdFTP::TransferMode(TIdFTPTransferMode ATransferMode) {
  if (ATransferMode == FNegotiated.CurrentTransferMode) return;
  String letter;
  if (ATransferMode == dmStream) {
    letter = u"S";
  } else if (ATransferMode == dmDeflate) {
    if (FCompressor == nullptr) throw EIdFTPMissingCompressor(RSFTPMissingCompressor);
    if (FNegotiated.IsCompressionSupported) letter = u"Z";
  }
  // The letter is still empty for deflate on a server that did not offer it and for modes not
  // handled above; these raise before anything is sent.
  if (letter.empty()) throw EIdFTPUnsupportedTransferMode(RSFTPUnsupportedTransferMode);
  SendCmd(u"MODE " + letter, 200);
  // Recorded only after the server accepted the mode, because the test at the top relies on this
  // being the mode really in force.
  FNegotiated.CurrentTransferMode = ATransferMode;
}

int16_t TIdFTP::Quote(const String& ACommand) { return SendCmd(ACommand); }

void TIdFTP::SetCmdOpt(const String& ACMD, const String& AOptions) { SendCmd(u"OPTS " + ACMD + u" " + AOptions, 200); }

void TIdFTP::SetLang(const String& ALangTag) {
  // Without the LANG feature the request is dropped silently instead of raising.
  if (IsExtSupported(u"LANG")) SendCmd(u"LANG " + ALangTag, 200);
}

TDateTime TIdFTP::FileDate(const String& AFileName, bool AsGMT) {
  // A refusal gives 0, which callers have to tell apart from a real date.
  if (SendCmd(u"MDTM " + AFileName) != 213) return 0;
  const TStrings& text = LastCmdResult()->Text();
  String stamp = Trim(FirstLineOf(text));
  return AsGMT ? MLSTextToGMT(stamp) : MLSTextToLocal(stamp);
}

TIdFTP::TModTimeForm TIdFTP::ModTimeForm() {
  // The order sets the priority: an advertised MFMT wins over anything the greeting suggests, and
  // the time zone learnt from SITE ZONE counts only when no known form matched.
  if (IsExtSupported(u"MFMT")) return mtfMFMT;
  if (CapabilitiesHaveLine(Capabilities(), u"MDTM YYYYMMDDHHMMSS[+-TZ];filename") ||
      StartsWithText(FNegotiated.ServerDesc, u"Microsoft FTP Service")) {
    return mtfMLSTime;
  }
  // Differs from the line tested above only in the blank, instead of a semicolon, before the file
  // name; that selects the form with a zone suffix.
  if (CapabilitiesHaveLine(Capabilities(), u"MDTM YYYYMMDDHHMMSS[+-TZ] filename") ||
      StartsWithText(FNegotiated.ServerDesc, u"Serv-U ") || StartsWithText(FNegotiated.ServerDesc, u"BPFTP Server ")) {
    return mtfZoneSuffix;
  }
  return FTZInfo->GMTOffsetAvailable() ? mtfServerZone : mtfLocal;
}

void TIdFTP::SendModTime(TModTimeForm AForm, const String& AStamp, const String& AFileName) {
  SendCmd((AForm == mtfMFMT ? u"MFMT " : u"MDTM ") + AStamp + u" " + AFileName, TIdReplyCodes{200, 213, 253});
}

void TIdFTP::SetModTime(const String& AFileName, TDateTime ALocalTime) {
  const TModTimeForm form = ModTimeForm();
  String stamp;
  switch (form) {
    case mtfMFMT:
    case mtfMLSTime:
      stamp = LocalToMLSText(ALocalTime, false);
      break;
    case mtfZoneSuffix:
      stamp = LocalToMDTMText(ALocalTime, false, true);
      break;
    case mtfServerZone:
      // Goes from local time to GMT and on to the server's zone. With a local offset of +2 hours
      // and a server offset of -5, 14:00 becomes 12:00 GMT and then 07:00.
      stamp = LocalToMDTMText(ALocalTime - LocalOffsetFromUTC() + FTZInfo->GMTOffset(), false, false);
      break;
    case mtfLocal:
      stamp = LocalToMDTMText(ALocalTime, false, false);
      break;
  }
  SendModTime(form, stamp, AFileName);
}

void TIdFTP::SetModTimeGMT(const String& AFileName, TDateTime AGMTTime) {
  const TModTimeForm form = ModTimeForm();
  String stamp;
  switch (form) {
    case mtfMFMT:
      stamp = GMTToMLSText(AGMTTime, true);
      break;
    case mtfMLSTime:
      stamp = GMTToMLSText(AGMTTime, false);
      break;
    case mtfZoneSuffix:
      // LocalToMDTMText takes local time, so GMT is shifted first: 12:00 becomes 14:00 at an
      // offset of +2 hours.
      stamp = LocalToMDTMText(AGMTTime + LocalOffsetFromUTC(), false, true);
      break;
    case mtfServerZone:
      // The input is GMT already, so only the server's offset is added: 12:00 at -5 hours gives
      // 07:00, the stamp SetModTime builds for the same moment.
      stamp = LocalToMDTMText(AGMTTime + FTZInfo->GMTOffset(), false, false);
      break;
    case mtfLocal:
      stamp = LocalToMDTMText(AGMTTime + LocalOffsetFromUTC(), false, false);
      break;
  }
  SendModTime(form, stamp, AFileName);
}

}  // namespace vlk
