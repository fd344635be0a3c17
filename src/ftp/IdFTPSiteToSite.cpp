#include "ftp/IdFTPSiteToSite.h"

#include "ftp/IdFTP.h"

namespace vlk {

namespace {

bool Offers(const TIdFTPSiteToSiteSession& ASession, const String& ACmd) {
  return ASession.Capabilities != nullptr && CapabilitiesHave(*ASession.Capabilities, ACmd);
}

}  // namespace

bool CheckSiteToSiteSessions(const TIdFTPSiteToSiteSession& ASender, const TIdFTPSiteToSiteSession& ARecipient,
                             bool ARecipientPassive) {
  const TIdFTPSiteToSiteSession& passive = ARecipientPassive ? ARecipient : ASender;
  if (passive.UsingNATFastTrack) throw EIdFTPSToSNATFastTrack(RSFTPNoSToSWithNATFastTrack);
  if (ASender.IPVersion != ARecipient.IPVersion) throw EIdFTPSToSIPProtoMustBeSame(RSFTPSToSProtocolsMustBeSame);
  if (ASender.TransferMode != ARecipient.TransferMode)
    throw EIdFTPSToSTransModesMustBeSame(RSFTPSToSTransferModesMustBeSame);
  if (ASender.UsingSFTP != ARecipient.UsingSFTP) throw EIdFTPSToSNoDataProtection(RSFTPSToSNoDataProtection);
  const bool secure = ASender.UsingSFTP && ARecipient.UsingSFTP;
  if (secure && !Offers(ASender, u"SSCN") && !Offers(ARecipient, u"SSCN") && ARecipient.IPVersion == Id_IPv4 &&
      !Offers(passive, u"CPSV"))
    throw EIdFTPSToSNATFastTrack(RSFTPSToSSSCNNotEnabled);
  return secure;
}

// ---------------------------------------------------------------------------
// TIdFTP members

namespace {

TIdFTPSiteToSiteSession SessionOf(TIdFTP& AFTP) {
  TIdFTPSiteToSiteSession s;
  s.UsingNATFastTrack = AFTP.UsingNATFastTrack();
  s.IPVersion = AFTP.IPVersion();
  s.TransferMode = AFTP.CurrentTransferMode();
  s.UsingSFTP = AFTP.UsingSFTP();
  s.Capabilities = &AFTP.Capabilities();
  return s;
}

}  // namespace

void TIdFTP::SiteToSiteUpload(TIdFTP* AToSite, const String& ASourceFile, const String& ADestFile) {
  if (CheckSiteToSitePair(this, AToSite, true))
    RunSecureSiteToSite(this, AToSite, true, ADestFile, ASourceFile);
  else
    RunPlainSiteToSite(this, AToSite, true, ADestFile, ASourceFile);
}

void TIdFTP::SiteToSiteDownload(TIdFTP* AFromSite, const String& ASourceFile, const String& ADestFile) {
  if (CheckSiteToSitePair(AFromSite, this, true))
    RunSecureSiteToSite(AFromSite, this, false, ADestFile, ASourceFile);
  else
    RunPlainSiteToSite(AFromSite, this, false, ADestFile, ASourceFile);
}

bool TIdFTP::CheckSiteToSitePair(TIdFTP* ASender, TIdFTP* ARecipient, bool ARecipientPassive) {
  if (ASender == nullptr || ARecipient == nullptr)
    throw EIdFTPSiteToSiteTransfer(u"Site to site transfers need two sessions.");
  return CheckSiteToSiteSessions(SessionOf(*ASender), SessionOf(*ARecipient), ARecipientPassive);
}

void TIdFTP::RunPlainSiteToSite(TIdFTP* ASender, TIdFTP* ARecipient, bool ARecipientPassive, const String& ADestFile,
                                const String& ASourceFile) {
  NegotiateSiteToSiteDataPort(ASender, ARecipient, ARecipientPassive);
  ExchangeSiteToSiteCommands(ASender, ARecipient, ADestFile, ASourceFile, ARecipientPassive);
}

void TIdFTP::RunSecureSiteToSite(TIdFTP* ASender, TIdFTP* ARecipient, bool ARecipientPassive, const String& ADestFile,
                                 const String& ASourceFile) {
  // With SSCN one server runs as the TLS client of the data connection and
  // the other as its server; the data port is still negotiated as usual,
  // since without it there is no data connection at all.
  if (ASender->SwitchSSCNOn()) {
    ARecipient->SwitchSSCNOff();
    NegotiateSiteToSiteDataPort(ASender, ARecipient, ARecipientPassive);
  } else if (ARecipient->SwitchSSCNOn()) {
    ASender->SwitchSSCNOff();
    NegotiateSiteToSiteDataPort(ASender, ARecipient, ARecipientPassive);
  } else if (ARecipient->IPVersion() == Id_IPv4) {
    TIdFTP* passive = ARecipientPassive ? ARecipient : ASender;
    TIdFTP* active = ARecipientPassive ? ASender : ARecipient;
    String ip;
    uint16_t port = 0;
    passive->RequestCPSVAddress(ip, port);
    active->SendPortCommand(ip, port);
  }
  ExchangeSiteToSiteCommands(ASender, ARecipient, ADestFile, ASourceFile, ARecipientPassive);
}

void TIdFTP::NegotiateSiteToSiteDataPort(TIdFTP* ASender, TIdFTP* ARecipient, bool ARecipientPassive) {
  TIdFTP* passive = ARecipientPassive ? ARecipient : ASender;
  TIdFTP* active = ARecipientPassive ? ASender : ARecipient;
  String ip;
  uint16_t port = 0;
  if (passive->UsingExtDataPort())
    passive->RequestEPSVAddress(ip, port);
  else
    passive->RequestPASVAddress(ip, port);
  if (active->UsingExtDataPort())
    active->SendEprtCommand(ip, port, passive->IPVersion());
  else
    active->SendPortCommand(ip, port);
}

void TIdFTP::ExchangeSiteToSiteCommands(TIdFTP* ASender, TIdFTP* ARecipient, const String& ADestFile,
                                        const String& ASourceFile, bool ARecipientPassive) {
  const TIdReplyCodes preliminary{110, 125, 150};
  const String stor = u"STOR " + (ADestFile.empty() ? ASourceFile : ADestFile);
  const String retr = u"RETR " + ASourceFile;
  if (ARecipientPassive) {
    // proftpd, pure-ftpd and vsftpd answer a transfer command in passive
    // mode only once the data connection has arrived, and the sender's
    // server connects only when it gets RETR. Waiting for the answer to STOR
    // first would wait for ever (until the read time-out); RETR goes first,
    // its server connects to the listening port (the connection waits there
    // until the recipient takes it) and answers, then STOR.
    ASender->SendCmd(retr, preliminary);
    try {
      ARecipient->SendCmd(stor, preliminary);
    } catch (...) {
      ARecipient->DropSiteToSiteListener();
      ASender->AbortSiteToSiteSide();
      throw;
    }
  } else {
    // The recipient's server connects to the sender's listening port when it
    // gets STOR and answers before anyone takes the connection.
    ARecipient->SendCmd(stor, preliminary);
    try {
      ASender->SendCmd(retr, preliminary);
    } catch (...) {
      ASender->DropSiteToSiteListener();
      ARecipient->AbortSiteToSiteSide();
      throw;
    }
  }
  ARecipient->GetInternalResponse();
  ASender->GetInternalResponse();
  ARecipient->CheckResponse(static_cast<int16_t>(ARecipient->LastCmdResult()->NumericCode()),
                            TIdReplyCodes{225, 226, 250});
  ASender->CheckResponse(static_cast<int16_t>(ASender->LastCmdResult()->NumericCode()), TIdReplyCodes{225, 226, 250});
}

void TIdFTP::DropSiteToSiteListener() {
  // The other server's data connection is already queued on this server's
  // listening port. pure-ftpd keeps that port open after refusing the
  // transfer, and the other server (proftpd at least) then waits on the
  // connection with ABOR unread. Asking for a new port closes the old one,
  // which resets the queued connection and ends the other transfer.
  try {
    String ip;
    uint16_t port = 0;
    if (UsingExtDataPort())
      RequestEPSVAddress(ip, port);
    else
      RequestPASVAddress(ip, port);
  } catch (const std::exception&) {
  }
}

void TIdFTP::AbortSiteToSiteSide() {
  // Its transfer was accepted and waits for data or a peer that will not
  // come: the server answers ABOR with the end of that transfer and the
  // answer to ABOR itself, both of which must be read for the session to
  // stay in step.
  try {
    if (IOHandler() == nullptr || !IOHandler()->Opened()) return;
    IOHandler()->WriteLn(u"ABOR");
    ReadAbortReplies();
  } catch (const std::exception&) {
  }
}

bool TIdFTP::SwitchSSCNOn() {
  if (!FNegotiated.UsingSFTP || FDataPortProtection != ftpdpsPrivate) return false;
  // Only a server that announces SSCN understands it.
  if (!IsExtSupported(u"SSCN")) return false;
  if (!FNegotiated.SSCNOn) {
    SendCmd(u"SSCN ON", TIdReplyCodes{200});
    FNegotiated.SSCNOn = true;
  }
  return true;
}

}  // namespace vlk
