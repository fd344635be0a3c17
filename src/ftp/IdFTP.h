// The FTP client component: session (connect, features, system type, time
// zone, QUIT, REIN), login for every FTP proxy type, the simple commands,
// TLS commands, data connections (active and passive) and file transfers.
//
// The implementation is split by topic: IdFTP.cpp (settings, session,
// replies, simple commands), IdFTPLogin.cpp, IdFTPDataChannel.cpp (address
// commands and the data connection object), IdFTPTransfer.cpp (Get, Put,
// abort and the end-of-transfer processing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/IdSimpleServer.h"
#include "core/IdTCPClient.h"
#include "core/IdThreadSafe.h"
#include "ftp/IdExplicitTLSClientServerBase.h"
#include "ftp/IdFTPCommon.h"
#include "ftp/IdFTPListParseBase.h"
#include "ftp/IdReplyFTP.h"
#include "global/IdGlobal.h"
#include "platform/rtl/ScopeExit.h"

namespace vlk {

class TIdZLibCompressorBase;

// Reply codes a command accepts; empty accepts every code.
using TIdReplyCodes = std::vector<int16_t>;

enum TAuthCmd { tAuto, tAuthTLS, tAuthSSL, tAuthTLSC, tAuthTLSP };

enum TIdFtpProxyType {
  fpcmNone,
  fpcmUserSite,
  fpcmSite,
  fpcmOpen,
  fpcmUserPass,
  fpcmTransparent,
  fpcmUserHostFireWallID,
  fpcmNovellBorder,
  fpcmHttpProxyWithFtp,
  fpcmCustomProxy
};

using TIdFTPBannerEvent = std::function<void(TObject* ASender, const String& AMsg)>;
using TIdNeedAccountEvent = std::function<void(TObject* ASender, String& VAcct)>;
using TIdOnDataChannelCreate = std::function<void(TObject* ASender, TIdTCPConnection* ADataChannel)>;
using TIdOnDataChannelDestroy = std::function<void(TObject* ASender, TIdTCPConnection* ADataChannel)>;
using TIdFtpAfterGet = std::function<void(TObject* ASender, TStream* AStream)>;

// ---------------------------------------------------------------------------
// Settings classes owned by the client; assigning copies every field.

class TIdFtpProxySettings : public TPersistent {
 public:
  TIdFtpProxyType ProxyType() const { return FProxyType; }
  void SetProxyType(TIdFtpProxyType A) { FProxyType = A; }
  const String& Host() const { return FHost; }
  void SetHost(const String& A) { FHost = A; }
  const String& UserName() const { return FUserName; }
  void SetUserName(const String& A) { FUserName = A; }
  // A secret: never logged or shown.
  const String& Password() const { return FPassword; }
  void SetPassword(const String& A) { FPassword = A; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t A) { FPort = A; }

  void Assign(const TPersistent* Source) override;
  String ClassName() const override { return u"TIdFtpProxySettings"; }

 protected:
  TIdFtpProxyType FProxyType = fpcmNone;
  String FHost;
  String FUserName;
  String FPassword;
  uint16_t FPort = 0;
};

class TIdFTPClientIdentifier : public TPersistent {
 public:
  const String& ClientName() const { return FClientName; }
  void SetClientName(const String& A);
  const String& ClientVersion() const { return FClientVersion; }
  void SetClientVersion(const String& A);
  const String& PlatformDescription() const { return FPlatformDescription; }
  void SetPlatformDescription(const String& A) { FPlatformDescription = A; }
  // The text sent with CLNT: name, then version, then platform (the platform
  // only after a version); empty without a name.
  String ClntOutput() const;

  void Assign(const TPersistent* Source) override;
  String ClassName() const override { return u"TIdFTPClientIdentifier"; }

 protected:
  String FClientName;
  String FClientVersion;
  String FPlatformDescription;
};

class TIdFTPTZInfo : public TPersistent {
 public:
  TDateTime GMTOffset() const { return FGMTOffset; }
  void SetGMTOffset(TDateTime A) { FGMTOffset = A; }
  bool GMTOffsetAvailable() const { return FGMTOffsetAvailable; }
  void SetGMTOffsetAvailable(bool A) { FGMTOffsetAvailable = A; }

  void Assign(const TPersistent* Source) override;
  String ClassName() const override { return u"TIdFTPTZInfo"; }

 protected:
  TDateTime FGMTOffset = 0;
  bool FGMTOffsetAvailable = false;
};

class TIdFTPKeepAlive : public TPersistent {
 public:
  bool UseKeepAlive() const { return FUseKeepAlive; }
  void SetUseKeepAlive(bool A) { FUseKeepAlive = A; }
  uint32_t IdleTimeMS() const { return FIdleTimeMS; }
  void SetIdleTimeMS(uint32_t A) { FIdleTimeMS = A; }
  uint32_t IntervalMS() const { return FIntervalMS; }
  void SetIntervalMS(uint32_t A) { FIntervalMS = A; }

  void Assign(const TPersistent* Source) override;
  String ClassName() const override { return u"TIdFTPKeepAlive"; }

 protected:
  bool FUseKeepAlive = false;
  uint32_t FIdleTimeMS = 0;
  uint32_t FIntervalMS = 0;
};

// ---------------------------------------------------------------------------

class TIdFTP : public TIdExplicitTLSClient {
 public:
  explicit TIdFTP(TComponent* AOwner = nullptr);
  ~TIdFTP() override;
  void InitializeComponent() override;

  // --- session --------------------------------------------------------------
  // Connects, reads the greeting, sends HOST and, with AutoLogin, logs in and
  // prepares the session. Any failure closes the connection (with QUIT only
  // after an accepted greeting) and is raised again.
  void Connect() override;
  using TIdExplicitTLSClient::Connect;
  // AUTH (when asked), USER/PASS/ACCT as the proxy type requires, then FEAT
  // and TYPE. Raises the reply error of a refused step.
  void Login();
  // Disconnect with QUIT.
  void Quit();
  // REIN: logs out, keeping the connection; clears the credentials and
  // everything the session negotiated (features, TLS unless implicit, CCC,
  // MODE Z, EPSV/EPRT, the resume probe, the time zone), as Connect does.
  // The other settings (Passive, TransferType, UseCCC...) stay; Login sends
  // TYPE again.
  void ReInitialize(uint32_t ADelay = 10);

  bool IsExtSupported(const String& ACmd);
  void ExtractFeatFacts(const String& ACmd, TStrings& AResults);
  bool IsServerMDTZAndListTForm();

  // --- simple commands --------------------------------------------------------
  void Noop();                                                      // NOOP, 200
  void MakeDir(const String& ADirName);                             // MKD, 257
  String RetrieveCurrentDir();                                      // PWD, 257
  void RemoveDir(const String& ADirName);                           // RMD, 250
  void Delete(const String& AFilename);                             // DELE, 200 250 257
  void ChangeDir(const String& ADirName);                           // CWD, 200 250 257
  void ChangeDirUp();                                               // CDUP, 200 250
  void Site(const String& ACommand);                                // SITE, 200
  void Rename(const String& ASourceFile, const String& ADestFile);  // RNFR 350, RNTO 250
  // SIZE in binary type; -1 when refused or not a number.
  int64_t Size(const String& AFileName);
  void Allocate(int32_t AAllocateBytes);                                  // ALLO, 200
  void Status(TStrings& AStatusList);                                     // STAT
  void Help(TStrings& AHelpContents, const String& ACommand = String());  // HELP
  void StructureMount(const String& APath);                               // SMNT
  void FileStructure(TIdFTPDataStructure AStructure);                     // STRU
  // MODE S or MODE Z; raises when deflate has no compressor or no server support.
  void TransferMode(TIdFTPTransferMode ATransferMode);
  // Any command; returns the reply code (421 still ends the session).
  int16_t Quote(const String& ACommand);
  void SetCmdOpt(const String& ACMD, const String& AOptions);  // OPTS, 200
  void SetLang(const String& ALangTag);                        // LANG when offered
  // MDTM; 0 when the reply is not 213.
  TDateTime FileDate(const String& AFileName, bool AsGMT = false);
  void SetModTime(const String& AFileName, TDateTime ALocalTime);
  void SetModTimeGMT(const String& AFileName, TDateTime AGMTTime);

  // --- transfers --------------------------------------------------------------
  // Every transfer opens its own data connection: in active mode PORT (EPRT
  // with UseExtensionDataPort) and a listening socket that accepts only the
  // control connection's peer (DataPeerCheck); in passive mode PRET when
  // offered, PASV (or
  // EPSV) and a connection to the control connection's peer (see
  // PassiveUseControlHost). All of them raise EIdInvalidCommandCharacter
  // for a name with CR, LF or NUL before sending anything, the reply error
  // (EIdReplyRFCError, EIdFTPServiceNotAvailable for 421) of a refused
  // command with the server's text, EIdAcceptTimeout when the server does
  // not connect within ListenTimeout, socket errors of a broken data
  // connection and EIdReadTimeout when it stays silent (TransferTimeout, or
  // ReadTimeout when that is 0); after a failure the control connection is
  // either in step or closed. A transfer or listing command accepts only a
  // preliminary 110, 125 or 150 and a final 225, 226 or 250: any other code
  // (a 450 "busy" or a 550 "no such file" too, in both modes) raises
  // EIdReplyRFCError with the server's text, and OnAfterGet/OnAfterPut do
  // not fire.

  // RETR ASourceFile into ADest from ADest's position. With AResume and a
  // server that can resume (ResumeSupported), REST with ADest's position
  // goes first. Fires OnBeforeGet, and OnAfterGet only after the final
  // reply. A whole binary download shorter than the size its 150 reply
  // announced raises EIdFTPIncompleteTransfer.
  void Get(const String& ASourceFile, TStream* ADest, bool AResume = false);
  // RETR ASourceFile into the local file ADestFile. ACanOverwrite without
  // resume: the file is deleted and written anew. Resume without
  // ACanOverwrite: the file is continued at its end (REST with its size).
  // Otherwise an existing file raises EIdFTPFileAlreadyExists before any
  // command. File errors are the platform's stream exceptions; on failure
  // the file keeps what arrived.
  void Get(const String& ASourceFile, const String& ADestFile, bool ACanOverwrite = false, bool AResume = false);
  // STOR ADestFile (APPE with AAppend) from ASource. AStartPos -1 sends the
  // whole stream whatever its position; a start position sends REST with it
  // and the stream from there; APPE sends from the current position and
  // never REST. An empty ADestFile raises EIdFTPUploadFileNameCanNotBeEmpty
  // before any command. Fires OnBeforePut, and OnAfterPut only after the
  // final reply.
  void Put(TStream* ASource, const String& ADestFile, bool AAppend = false, int64_t AStartPos = -1);
  // Put of a local file (shared for reading); an empty ADestFile means the
  // source's file name without its folder.
  void Put(const String& ASourceFile, const String& ADestFile = String(), bool AAppend = false, int64_t AStartPos = -1);
  // STOU: the server names the file. A start position moves the stream but
  // sends no REST.
  void StoreUnique(TStream* ASource, int64_t AStartPos = -1);
  // STOU of a local file (others may not write it meanwhile).
  void StoreUnique(const String& ASourceFile, int64_t AStartPos = -1);
  // REST 1 and REST 0, once per session (again after Connect or
  // ReInitialize): whether the server answered 350. The cached answer
  // afterwards.
  bool ResumeSupported();
  bool CanResume() { return ResumeSupported(); }
  // Callable from another thread: writes ABOR and cuts the data connection;
  // the transferring thread then reads the replies and returns normally.
  // Without a transfer in progress: ABOR and one reply of any code.
  void Abort();
  // Cuts the data connection, if any, without telling the server.
  virtual void KillDataChannel();

  // --- TLS ----------------------------------------------------------------------
  void SetUseTLS(TIdUseTLS AValue) override;
  TAuthCmd AUTHCmd() const { return FAUTHCmd; }
  void SetAUTHCmd(TAuthCmd AValue);
  TIdFTPDataPortSecurity DataPortProtection() const { return FDataPortProtection; }
  void SetDataPortProtection(TIdFTPDataPortSecurity AValue);
  bool UseCCC() const { return FUseCCC; }
  void SetUseCCC(bool AValue);

  // --- settings -------------------------------------------------------------
  // Username and Password come from the TCP client; the password is a
  // secret: never logged, shown by a status event or put in a message.
  const String& Account() const { return FAccount; }
  void SetAccount(const String& A) { FAccount = A; }
  bool AutoLogin() const { return FAutoLogin; }
  void SetAutoLogin(bool A) { FAutoLogin = A; }
  bool AutoIssueFEAT() const { return FAutoIssueFEAT; }
  void SetAutoIssueFEAT(bool A) { FAutoIssueFEAT = A; }
  bool UseHOST() const { return FUseHOST; }
  void SetUseHOST(bool A) { FUseHOST = A; }
  const String& ServerHOST() const { return FServerHOST; }
  void SetServerHOST(const String& A) { FServerHOST = A; }
  TIdFTPClientIdentifier& ClientInfo() const { return *FClientInfo; }
  void SetClientInfo(const TIdFTPClientIdentifier& A) { FClientInfo->Assign(&A); }
  TIdFtpProxySettings& ProxySettings() const { return *FProxySettings; }
  void SetProxySettings(const TIdFtpProxySettings& A) { FProxySettings->Assign(&A); }
  TIdFTPKeepAlive& NATKeepAlive() const { return *FNATKeepAlive; }
  void SetNATKeepAlive(const TIdFTPKeepAlive& A) { FNATKeepAlive->Assign(&A); }
  const IIdTextEncodingPtr& DefStringEncoding() const { return FDefStringEncoding; }
  void SetDefStringEncoding(const IIdTextEncodingPtr& AValue);
  TIdFTPTransferType TransferType() const { return FTransferType; }
  void SetTransferType(TIdFTPTransferType AValue);
  bool Passive() const { return FPassive; }
  void SetPassive(bool AValue);
  // Passive mode: the data connection goes to the control connection's
  // peer (true, the default), or, when set to false, to the address of the
  // server's 227 reply unless that cannot be the server's own from here
  // (unspecified, broadcast, multicast, not an address, another host's
  // loopback, or a private one while the control peer is public). The
  // address field of a 229 reply is never followed.
  bool PassiveUseControlHost() const { return FPassiveUseControlHost; }
  void SetPassiveUseControlHost(bool A) { FPassiveUseControlHost = A; }
  uint16_t DataPort() const { return FDataPort; }
  void SetDataPort(uint16_t A) { FDataPort = A; }
  uint16_t DataPortMin() const { return FDataPortMin; }
  void SetDataPortMin(uint16_t A) { FDataPortMin = A; }
  uint16_t DataPortMax() const { return FDataPortMax; }
  void SetDataPortMax(uint16_t A) { FDataPortMax = A; }
  const String& ExternalIP() const { return FExternalIP; }
  void SetExternalIP(const String& A) { FExternalIP = A; }
  bool UseExtensionDataPort() const { return FUseExtensionDataPort; }
  void SetUseExtensionDataPort(bool AValue);
  bool TryNATFastTrack() const { return FTryNATFastTrack; }
  void SetTryNATFastTrack(bool AValue);
  bool UseMLIS() const { return FUseMLIS; }
  void SetUseMLIS(bool A) { FUseMLIS = A; }
  // Read time-out of the data connections in ms. 0 (the default) means the
  // session's ReadTimeout, so a stalled data connection ends as a stalled
  // reply would; set -2 (TimeoutInfinite) for no limit at all.
  int32_t TransferTimeout() const { return FTransferTimeout; }
  void SetTransferTimeout(int32_t A) { FTransferTimeout = A; }
  // Bounds of one listing (LIST, NLST, MLSD) as it arrives: 256 MiB and
  // 4 M lines by default, far beyond any real folder. Past either, the
  // data connection is cut, the transfer's final reply read (the session
  // stays usable), ListResult is left as it was and EIdFTPListingTooLarge
  // raised. 0 means no bound.
  static constexpr int64_t DefaultListingMaxBytes = int64_t{256} * 1024 * 1024;
  static constexpr int32_t DefaultListingMaxLines = 4 * 1024 * 1024;
  int64_t ListingMaxBytes() const { return FListingMaxBytes; }
  void SetListingMaxBytes(int64_t A) { FListingMaxBytes = A; }
  int32_t ListingMaxLines() const { return FListingMaxLines; }
  void SetListingMaxLines(int32_t A) { FListingMaxLines = A; }
  int32_t ListenTimeout() const { return FListenTimeout; }
  void SetListenTimeout(int32_t A) { FListenTimeout = A; }
  TIdZLibCompressorBase* Compressor() const { return FCompressor; }
  void SetCompressor(TIdZLibCompressorBase* AValue);
  void SetIPVersion(TIdIPVersion AValue) override;
  void SetIOHandler(TIdIOHandler* AValue) override;

  // The four-byte key of the scrambled (XAUT) login of servers that offer
  // it. Empty by default, and then the scrambled login is never used: the
  // standard USER/PASS sequence runs instead. A secret like the password.
  const TIdBytes& ScrambledLoginKey() const { return FScrambledLoginKey; }
  // Raises EIdFTPException unless the key is empty or four bytes long.
  void SetScrambledLoginKey(const TIdBytes& AKey);
  // In active mode, accept the data connection only from the control
  // connection's peer address (when no proxy is in use). On by default;
  // turn off for servers that send data from another address.
  bool DataPeerCheck() const { return FDataPeerCheck; }
  void SetDataPeerCheck(bool A) { FDataPeerCheck = A; }

  // --- session state ------------------------------------------------------------
  TIdFTPTransferMode CurrentTransferMode() const { return FNegotiated.CurrentTransferMode; }
  bool UsingSFTP() const { return FNegotiated.UsingSFTP; }
  bool CanUseMLS() const { return FNegotiated.CanUseMLS; }
  bool UsingExtDataPort() const { return FNegotiated.UsingExtDataPort; }
  bool UsingNATFastTrack() const { return FNegotiated.UsingNATFastTrack; }
  TIdReplyFTP& LoginMsg() const { return *FLoginMsg; }
  const String& SystemDesc() const { return FNegotiated.SystemDesc; }
  TStrings& LangsSupported() const { return *FLangsSupported; }
  bool IsCompressionSupported() const { return FNegotiated.IsCompressionSupported; }
  TIdFTPTZInfo& TZInfo() const { return *FTZInfo; }
  TIdFTPListResult& ListResult() const { return *FListResult; }
  // The data connection of the transfer in progress; none between transfers.
  TIdTCPConnection* DataChannel() const { return FDataChannel.get(); }

  // --- events ---------------------------------------------------------------
  void SetOnBannerBeforeLogin(TIdFTPBannerEvent A) { FOnBannerBeforeLogin = std::move(A); }
  void SetOnBannerAfterLogin(TIdFTPBannerEvent A) { FOnBannerAfterLogin = std::move(A); }
  void SetOnBannerWarning(TIdFTPBannerEvent A) { FOnBannerWarning = std::move(A); }
  void SetOnAfterClientLogin(TNotifyEvent A) { FOnAfterClientLogin = std::move(A); }
  void SetOnNeedAccount(TIdNeedAccountEvent A) { FOnNeedAccount = std::move(A); }
  void SetOnCustomFTPProxy(TNotifyEvent A) { FOnCustomFTPProxy = std::move(A); }
  void SetOnDataChannelCreate(TIdOnDataChannelCreate A) { FOnDataChannelCreate = std::move(A); }
  void SetOnDataChannelDestroy(TIdOnDataChannelDestroy A) { FOnDataChannelDestroy = std::move(A); }
  void SetOnBeforeGet(TNotifyEvent A) { FOnBeforeGet = std::move(A); }
  void SetOnAfterGet(TIdFtpAfterGet A) { FOnAfterGet = std::move(A); }
  void SetOnBeforePut(TIdFtpAfterGet A) { FOnBeforePut = std::move(A); }
  void SetOnAfterPut(TNotifyEvent A) { FOnAfterPut = std::move(A); }

  // --- listings, verification, site-to-site ----------------------------------
  // (IdFTPListing.cpp, IdFTPVerify.cpp, IdFTPSiteToSite.cpp)
 public:
  // LIST (ADetails) or NLST in ASCII type (the type is restored after), or
  // MLSD when details are asked and the server offers it; fills ListResult
  // and ADest (when given) and drops DirectoryListing.
  void List();
  void List(const String& ASpecifier, bool ADetails = true);
  void List(TStrings* ADest, const String& ASpecifier = String(), bool ADetails = true);
  // MLSD of ADirectory into ListResult and ADest (when given).
  void ExtListDir(TStrings* ADest = nullptr, const String& ADirectory = String());
  // MLST of AItem (250 only): its fact lines into ADest, parsed into AFList.
  void ExtListItem(TStrings* ADest, TIdFTPListItems* AFList, const String& AItem = String());
  void ExtListItem(TStrings* ADest, const String& AItem = String());
  void ExtListItem(TIdFTPListItems* AFList, const String& AItem = String());
  // The entries of ListResult, parsed on first read after each listing. A
  // detailed LIST raises EIdFTPListParseError (no parser for its format).
  TIdFTPListItems* DirectoryListing();
  const String& DirFormat() const { return FDirFormat; }
  TIdFTPListParseClass ListParserClass() const { return FListParserClass; }
  void SetOnRetrievedDir(TNotifyEvent A) { FOnRetrievedDir = std::move(A); }
  void SetOnDirParseStart(TNotifyEvent A) { FOnDirParseStart = std::move(A); }
  void SetOnDirParseEnd(TNotifyEvent A) { FOnDirParseEnd = std::move(A); }
  // The handler may supply the collection (created with Create<>() and
  // released); the client then owns it.
  void SetOnCreateFTPList(TIdCreateFTPList A) { FOnCreateFTPList = std::move(A); }

  bool SupportsVerification();
  // XSHA512/XSHA256/XSHA1/XMD5/XCRC of the remote file against the local one.
  bool VerifyFile(const String& ALocalFile, const String& ARemoteFile = String(), int64_t AStartPoint = 0,
                  int64_t AByteCount = 0);
  bool VerifyFile(TStream* ALocalFile, const String& ARemoteFile, int64_t AStartPoint = 0, int64_t AByteCount = 0);
  // XCRC; -1 when not offered, refused or not a number.
  int64_t CRC(const String& AFIleName, int64_t AStartPoint = 0, int64_t AEndPoint = 0);
  // COMB (250 only) when offered and AFileParts is not empty.
  void CombineFiles(const String& ATargetFile, TStrings* AFileParts);

  // This server sends ASourceFile (RETR), AToSite's server stores it as
  // ADestFile (STOR; the source name when empty), over a data connection
  // between the two servers (PASV on one, PORT on the other; SSCN or CPSV
  // when both are protected). No resume. Raises the reply error of either
  // server after making the other give up its side.
  void SiteToSiteUpload(TIdFTP* AToSite, const String& ASourceFile, const String& ADestFile = String());
  // AFromSite's server sends ASourceFile, this server stores it; as above.
  void SiteToSiteDownload(TIdFTP* AFromSite, const String& ASourceFile, const String& ADestFile = String());

 protected:
  void ResetDirectoryListing();
  void BuildDirectoryListing();
  static bool CheckSiteToSitePair(TIdFTP* ASender, TIdFTP* ARecipient, bool ARecipientPassive);
  static void RunPlainSiteToSite(TIdFTP* ASender, TIdFTP* ARecipient, bool ARecipientPassive, const String& ADestFile,
                                 const String& ASourceFile);
  static void RunSecureSiteToSite(TIdFTP* ASender, TIdFTP* ARecipient, bool ARecipientPassive, const String& ADestFile,
                                  const String& ASourceFile);
  static void NegotiateSiteToSiteDataPort(TIdFTP* ASender, TIdFTP* ARecipient, bool ARecipientPassive);
  // ARecipientPassive: the recipient's server listens for the data
  // connection; RETR then goes before STOR (see the source).
  static void ExchangeSiteToSiteCommands(TIdFTP* ASender, TIdFTP* ARecipient, const String& ADestFile,
                                         const String& ASourceFile, bool ARecipientPassive = false);
  bool SwitchSSCNOn();

  std::unique_ptr<TIdFTPListItems> FDirectoryListing;
  String FDirFormat;
  TIdFTPListParseClass FListParserClass = nullptr;
  TNotifyEvent FOnRetrievedDir;
  TNotifyEvent FOnDirParseStart;
  TNotifyEvent FOnDirParseEnd;
  TIdCreateFTPList FOnCreateFTPList;
  // --- end of listings, verification, site-to-site -----------------------------

 public:
  String ClassName() const override { return u"TIdFTP"; }

 protected:
  // --- connection overrides -------------------------------------------------
  const TIdReplyClass& DefaultReplyClass() const override;
  void GetInternalResponse(const IIdTextEncodingPtr& AEncoding = nullptr) override;
  int16_t CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses) override;
  void DisconnectNotifyPeer() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;
  bool GetSupportsTLS() override;

  // --- session and login ----------------------------------------------------
  void SendTypeCommand(TIdFTPTransferType AValue);
  void NegotiateNATFastTrack();
  void NegotiateDataProtection();
  String GetLoginPassword();
  String GetLoginPassword(const String& APrompt);

  // --- data connections -----------------------------------------------------
  void ConfigureDataConnection();
  void NotifyDataConnectionCreated();
  void NotifyDataConnectionClosing();
  void AnnouncePreTransfer(const String& ACommand);
  void RequestPASVAddress(String& VIP, uint16_t& VPort);
  void RequestCPSVAddress(String& VIP, uint16_t& VPort);
  void RequestPassiveAddress(const String& ACommand, String& VIP, uint16_t& VPort);
  void RequestEPSVAddress(String& VIP, uint16_t& VPort);
  void ParseExtendedPassiveReply(const String& AReply, String& VIP, uint16_t& VPort);
  void AnnounceListenAddress(TIdSocketHandle* AHandle);
  void SendPortCommand(const String& AIP, uint16_t APort);
  void AnnounceExtendedListenAddress(TIdSocketHandle* AHandle);
  void SendEprtCommand(const String& AIP, uint16_t APort, TIdIPVersion AIPVersion);

  // --- transfers ------------------------------------------------------------
  void RunRetrieveTransfer(const String& ACommand, TStream* ADest, bool AResume);
  void RunStoreTransfer(const String& ACommand, TStream* ASource, bool AFromBeginning, bool AResume);
  void CompleteDataTransfer();
  void SwitchSSCNOff();
  virtual void FireBeforeGet();
  virtual void FireAfterGet(TStream* AStream);
  virtual void FireBeforePut(TStream* AStream);
  virtual void FireAfterPut();

  // --- settings -------------------------------------------------------------
  String FAccount;
  bool FAutoLogin = true;
  bool FAutoIssueFEAT = true;
  bool FUseHOST = true;
  String FServerHOST;
  std::unique_ptr<TIdFTPClientIdentifier> FClientInfo;
  std::unique_ptr<TIdFtpProxySettings> FProxySettings;
  std::unique_ptr<TIdFTPKeepAlive> FNATKeepAlive;
  IIdTextEncodingPtr FDefStringEncoding;
  TIdFTPTransferType FTransferType = ftASCII;
  bool FPassive = false;
  bool FPassiveUseControlHost = true;
  uint16_t FDataPort = 0;
  uint16_t FDataPortMin = 0;
  uint16_t FDataPortMax = 0;
  String FExternalIP;
  bool FUseExtensionDataPort = false;
  bool FTryNATFastTrack = false;
  bool FUseMLIS = true;
  int32_t FTransferTimeout = 0;
  int32_t FListenTimeout = 10000;
  int64_t FListingMaxBytes = DefaultListingMaxBytes;
  int32_t FListingMaxLines = DefaultListingMaxLines;
  TIdZLibCompressorBase* FCompressor = nullptr;
  TAuthCmd FAUTHCmd = tAuto;
  TIdFTPDataPortSecurity FDataPortProtection = ftpdpsClear;
  bool FUseCCC = false;
  int32_t FZLibCompressionLevel = 7;
  int32_t FZLibWindowBits = 15;
  int32_t FZLibMemLevel = 8;
  int32_t FZLibStratagy = 0;

  // --- session state (see TNegotiatedState for what a session negotiated) ---
  std::unique_ptr<TIdReplyFTP> FLoginMsg;
  std::unique_ptr<TStringList> FLangsSupported;
  std::unique_ptr<TIdFTPTZInfo> FTZInfo;
  std::unique_ptr<TIdThreadSafeBoolean> FAbortFlag;
  std::unique_ptr<TIdFTPListResult> FListResult;

  // The data connection, alive for one transfer.
  std::unique_ptr<TIdTCPConnection> FDataChannel;

  // --- events ---------------------------------------------------------------
  TIdFTPBannerEvent FOnBannerBeforeLogin;
  TIdFTPBannerEvent FOnBannerAfterLogin;
  TIdFTPBannerEvent FOnBannerWarning;
  TNotifyEvent FOnAfterClientLogin;
  TIdNeedAccountEvent FOnNeedAccount;
  TNotifyEvent FOnCustomFTPProxy;
  TIdOnDataChannelCreate FOnDataChannelCreate;
  TIdOnDataChannelDestroy FOnDataChannelDestroy;
  TNotifyEvent FOnBeforeGet;
  TIdFtpAfterGet FOnAfterGet;
  TIdFtpAfterGet FOnBeforePut;
  TNotifyEvent FOnAfterPut;

 private:
  // Switches the transfer type for one scope (no command when it is right
  // already) and back at its end, also when the work in it fails.
  class TTransferTypeScope {
   public:
    TTransferTypeScope(TIdFTP& AFTP, TIdFTPTransferType AType);

   private:
    TScopeExit<std::function<void()>> FRestore;
  };

  // How a server takes a new modification time: the command and the form
  // of the stamp, from its features and its greeting.
  enum TModTimeForm {
    mtfMFMT,        // MFMT with an MLS stamp
    mtfMLSTime,     // MDTM with an MLS stamp before the name
    mtfZoneSuffix,  // MDTM with a local stamp and its zone
    mtfServerZone,  // MDTM in the server's own zone (SITE ZONE told it)
    mtfLocal        // MDTM in our local time
  };

  // --- session steps --------------------------------------------------------
  // Connect without its state resets; the steps below in order.
  void ConnectSession();
  // The TCP connect, to the FTP proxy when the proxy type logs in through
  // one (Host and Port stay the server's).
  void OpenControlConnection();
  // A 220 greeting, after a preliminary one (OnBannerWarning).
  void ReadGreeting();
  // HOST; false when the server closed the connection over it (closed on
  // our side then too, for one more try without HOST).
  bool SendHostCommand();
  // Login, then NAT fast-tracking, SYST, SITE ZONE and TYPE.
  void LoginAndPrepareSession();
  bool ServerOffersTimeZoneQuery();
  void SendFeatureQuery();
  void SendSystemQuery();
  void SendTimeZoneQuery();
  void ParseTimeZoneReply(const String& AText);
  TModTimeForm ModTimeForm();
  void SendModTime(TModTimeForm AForm, const String& AStamp, const String& AFileName);

  // --- login steps ----------------------------------------------------------
  void LoginTLSPrologue();
  // USER/PASS/ACCT in the order the proxy type needs, one step each below.
  void LoginUserSequence();
  void LoginDirect();
  // The proxy's own login when a proxy user name is set: USER, PASS (the
  // user's password when AUserPassword, else the proxy's) when asked for,
  // then ACCT when asked for and AThenAccount.
  void LoginToProxy(bool AUserPassword, const TIdReplyCodes& APasswordReplies, bool AThenAccount);
  void LoginAsUserAtHost();
  void LoginWithProxyInUserName();
  void LoginThroughFirewall();
  void LoginThroughNovellBorder();
  void SendStandardUser();
  void SendAccount();
  bool ScrambledLoginApplies(uint32_t& VServerKey);
  String ScrambledLoginCommand(uint32_t AServerKey);
  void LoginEpilogue();
  String LoginHost() const;

  // --- data connection steps ------------------------------------------------
  // Where the data connection of a passive transfer goes, given the
  // address the server announced.
  String PassiveDataHost(const String& AAnnounced) const;
  // The address of the control connection's far end as the data connection
  // reaches it: the socket's peer, or through a transparent proxy the host
  // the proxy was asked for.
  String ControlPeerHost() const;
  // The host the control connection is made to: the FTP proxy's when the
  // proxy type logs in through one, else Host.
  String ControlConnectHost() const;
  bool UsesFtpProxyHost() const;
  void OpenPassiveDataChannel(const String& AIP, uint16_t APort);
  bool CreateActiveDataChannel();
  void PrepareActiveDataChannel();
  void AcceptActiveDataChannel();
  TIdIOHandler* DataIOHandler() const;
  // TransferTimeout, or the session's ReadTimeout when that is 0.
  int32_t DataReadTimeout() const;
  void StartDataProtection();

  // --- transfer steps -------------------------------------------------------
  // PRET when offered, then EPSV or PASV: the address of the server's side.
  void NegotiatePassiveAddress(const String& ACommand, String& VIP, uint16_t& VPort);
  // The frames around one data exchange. Passive: the data connection is
  // cut after the exchange whether it worked or not. Both: the end of the
  // transfer is processed in every case, a failure keeping its own error.
  void RunPassiveExchange(const std::function<void()>& AExchange);
  void RunActiveExchange(const std::function<void()>& AExchange);
  void FinishFailedTransfer();
  // The replies to ABOR sent during a transfer: the transfer's own end and
  // the answer to ABOR, under the abort reply rules.
  void ReadAbortReplies();
  void DisconnectDataChannel();
  void CheckCompressorReady();
  // Reads the data into ADest (telling a protected data connection the
  // announced size); EIdFTPIncompleteTransfer when fewer bytes came than
  // the server announced.
  void ReceiveData(TStream* ADest, bool AResume);
  void ReadDataToStream(TStream* ADest);
  void WriteStreamToData(TStream* ASource, bool AFromBeginning, bool ASwallowClosedSocket);
  // Sends ABOR to a server that accepted its side of a site-to-site copy and
  // reads its replies; failures are dropped (the caller has the real one).
  void AbortSiteToSiteSide();
  // After this (listening) server refused its side of a site-to-site copy:
  // makes it give up the listening port the other server is connected to.
  void DropSiteToSiteListener();

  // What one session agreed with its server, as opposed to the settings the
  // caller made. A new session starts from nothing of the previous one's:
  // a server's FEAT, TLS, CCC, MODE Z or EPSV must not carry over to the
  // next server (or to the next user after REIN), so every field lives here
  // and ResetNegotiatedState is the one place that clears them. The login
  // message, the languages and the time zone offset, which are objects
  // handed out by reference, are cleared there too.
  struct TNegotiatedState {
    TIdFTPTransferMode CurrentTransferMode = dmStream;
    // PBSZ/PROT (and CCC) were sent.
    bool DataSettingsSent = false;
    bool UsingSFTP = false;
    bool UsingCCC = false;
    bool CanUseMLS = false;
    // EPSV/EPRT: starts as UseExtensionDataPort, narrowed by FEAT and by a
    // server that refuses them.
    bool UsingExtDataPort = false;
    bool UsingNATFastTrack = false;
    bool CanResume = false;
    bool ResumeTested = false;
    bool IsCompressionSupported = false;
    bool SSCNOn = false;
    String ServerDesc;
    String SystemDesc;
  };
  // Back to a session that negotiated nothing yet; also clears the
  // features, the login message, the languages and the time zone offset.
  // Settings stay. ANewConnection (Connect) clears the greeting too; REIN
  // keeps it and an implicit TLS connection's protection.
  void ResetNegotiatedState(bool ANewConnection);

  TNegotiatedState FNegotiated;
  TIdBytes FScrambledLoginKey;
  bool FDataPeerCheck = true;
  bool FGreetingAccepted = false;
  // The data connection's I/O handler, alive for one transfer.
  std::unique_ptr<TIdIOHandler> FDataIOHandler;
  // Guards creating and destroying the data connection against Abort and
  // KillDataChannel from another thread.
  std::mutex FDataChannelLock;
};

}  // namespace vlk
