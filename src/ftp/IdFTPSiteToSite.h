// The checks that must pass before two FTP sessions copy a file between
// their servers directly, and their exception family.
#pragma once

#include "ftp/IdFTPCommon.h"
#include "stack/IdStackConsts.h"

namespace vlk {

VLK_DECLARE_EXCEPTION(EIdFTPSiteToSiteTransfer, EIdFTPException);
VLK_DECLARE_EXCEPTION(EIdFTPSToSNATFastTrack, EIdFTPSiteToSiteTransfer);
VLK_DECLARE_EXCEPTION(EIdFTPSToSIPProtoMustBeSame, EIdFTPSiteToSiteTransfer);
VLK_DECLARE_EXCEPTION(EIdFTPSToSTransModesMustBeSame, EIdFTPSiteToSiteTransfer);
VLK_DECLARE_EXCEPTION(EIdFTPSToSNoDataProtection, EIdFTPSiteToSiteTransfer);

inline constexpr char16_t RSFTPNoSToSWithNATFastTrack[] =
    u"No Site to Site transfers are permitted with a FTP NAT fastracked connection.";
inline constexpr char16_t RSFTPSToSSSCNNotEnabled[] = u"SSCN is not supported on both servers.";
inline constexpr char16_t RSFTPSToSProtocolsMustBeSame[] = u"Transport protocols must be the same.";
inline constexpr char16_t RSFTPSToSTransferModesMustBeSame[] = u"Transfer modes must be the same.";
inline constexpr char16_t RSFTPSToSNoDataProtection[] = u"Can't use dataprotection on site to site transfer.";

// What the checks need to know of one session.
struct TIdFTPSiteToSiteSession {
  bool UsingNATFastTrack = false;
  TIdIPVersion IPVersion = Id_IPv4;
  TIdFTPTransferMode TransferMode = dmStream;
  bool UsingSFTP = false;
  const TStrings* Capabilities = nullptr;  // none: no features
};

// The sender (RETR) and the recipient (STOR); ARecipientPassive names the
// recipient as the side that listens. Raises the first failed check before
// anything is sent; answers whether both sessions use TLS.
bool CheckSiteToSiteSessions(const TIdFTPSiteToSiteSession& ASender, const TIdFTPSiteToSiteSession& ARecipient,
                             bool ARecipientPassive);

}  // namespace vlk
