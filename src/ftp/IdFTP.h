// The FTP client component: session (connect, features, system type, time
// zone, QUIT, REIN), login for every FTP proxy type, the simple commands,
// TLS commands, data connections (active and passive) and file transfers.
//
// The implementation is split by topic: IdFTP.cpp (settings, session,
// replies, simple commands), IdFTPLogin.cpp, IdFTPDataChannel.cpp (address
// commands and the data connection object), IdFTPTransfer.cpp (Get, Put,
// abort and the end-of-transfer processing).
//
// What every member that sends a command has in common, so that each one
// below names only its command, the replies it accepts and what else it
// raises:
// - A command text with CR, LF or NUL (a name given by the caller) raises
//   EIdInvalidCommandCharacter before anything is sent; without an I/O
//   handler EIdNotConnected.
// - A reply code outside the accepted ones raises the reply error with the
//   server's text: EIdReplyRFCError, or EIdFTPServiceNotAvailable for 421.
//   A 421 ("closing") closes the connection and raises even where a member
//   accepts every code, unless it names 421.
// - A reply that cannot be read ends as the connection's read does:
//   EIdReadTimeout after ReadTimeout, EIdReplyTimeout after ReplyTimeout,
//   EIdConnClosedGracefully when the server closed, EIdSocketError for a
//   broken connection, EIdReplyError for a reply over its bounds; a reply
//   that cannot be read whole closes the connection.
// - LastCmdResult holds the last reply read.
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

// The AUTH command of an explicit TLS login: "AUTH TLS", "AUTH SSL",
// "AUTH TLS-C" or "AUTH TLS-P", or tAuto: those four in that order until the
// server accepts one.
enum TAuthCmd { tAuto, tAuthTLS, tAuthSSL, tAuthTLSC, tAuthTLSP };

// How the login reaches the server through an FTP proxy or firewall (the
// commands of each are listed at TIdFTP::Login). Every type but fpcmNone and
// fpcmTransparent connects to ProxySettings' Host and Port when that host is
// set; Host and Port stay the server's, named in the login.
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

// AMsg: the whole reply, code and line breaks included.
using TIdFTPBannerEvent = std::function<void(TObject* ASender, const String& AMsg)>;
// Sets VAcct (empty on entry) to the account the server asked for.
using TIdNeedAccountEvent = std::function<void(TObject* ASender, String& VAcct)>;
using TIdOnDataChannelCreate = std::function<void(TObject* ASender, TIdTCPConnection* ADataChannel)>;
using TIdOnDataChannelDestroy = std::function<void(TObject* ASender, TIdTCPConnection* ADataChannel)>;
// AStream: the stream of the transfer (the download's target, or the
// upload's source before it is sent).
using TIdFtpAfterGet = std::function<void(TObject* ASender, TStream* AStream)>;

// ---------------------------------------------------------------------------
// Settings classes owned by the client; assigning copies every field.
// None of them sends anything or raises.

// The FTP proxy of the login: its type, the host and port the control
// connection goes to, and the proxy's own user name and password (each type
// uses them as TIdFTP::Login lists).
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

 private:
  TIdFtpProxyType FProxyType = fpcmNone;
  String FHost;
  String FUserName;
  String FPassword;
  uint16_t FPort = 0;
};

// What the client tells a server that offers CLNT (sent after FEAT).
class TIdFTPClientIdentifier : public TPersistent {
 public:
  // Name and version are stored trimmed.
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

 private:
  String FClientName;
  String FClientVersion;
  String FPlatformDescription;
};

// The server's time zone as its SITE ZONE reply gave it (read at login when
// offered): the offset from UTC in days, and whether one was read.
class TIdFTPTZInfo : public TPersistent {
 public:
  TDateTime GMTOffset() const { return FGMTOffset; }
  void SetGMTOffset(TDateTime A) { FGMTOffset = A; }
  bool GMTOffsetAvailable() const { return FGMTOffsetAvailable; }
  void SetGMTOffsetAvailable(bool A) { FGMTOffsetAvailable = A; }

  void Assign(const TPersistent* Source) override;
  String ClassName() const override { return u"TIdFTPTZInfo"; }

 private:
  TDateTime FGMTOffset = 0;
  bool FGMTOffsetAvailable = false;
};

// TCP keep-alive on the control connection while a data connection is
// open, so that a NAT router does not drop the idle control connection
// during a long transfer (times in ms; off again when the transfer ends).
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

 private:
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
  // Connects (to the FTP proxy when the proxy type logs in through one; TLS
  // from the first byte with utUseImplicitTLS) and reads the greeting: 220,
  // or a preliminary 1xx (OnBannerWarning) and then 220. With UseHOST,
  // HOST with ServerHOST (or Host; a literal address in brackets): a 220
  // answer becomes the greeting, any other code is ignored, and a server
  // that closes the connection over it is connected to again without HOST.
  // OnBannerBeforeLogin fires. With AutoLogin: Login, OnAfterClientLogin,
  // "EPSV ALL" (and ABOR after a 229) with TryNATFastTrack when FEAT offers
  // EPSV, SYST, SITE ZONE when the server offers it, and TYPE. Without:
  // SYST, then FEAT with AutoIssueFEAT. SYST and SITE ZONE accept every
  // code. Raises the socket errors of the connect (EIdConnectTimeout after
  // ConnectTimeout), the reply error of a refused greeting, and whatever
  // Login raises; any failure closes the connection (with QUIT only after
  // an accepted greeting) and is raised again. Everything the previous
  // session negotiated is forgotten first.
  void Connect() override;
  using TIdExplicitTLSClient::Connect;
  // The TLS step, the user sequence and the epilogue.
  // TLS (utUseExplicitTLS, utUseRequireTLS): AUTH with the AUTHCmd word, or
  // with tAuto "AUTH TLS", "SSL", "TLS-C", "TLS-P" in turn while the server
  // answers 5xx. 234 or 334 starts the handshake; a failed handshake closes
  // the connection and raises EIdTLSClientTLSHandShakeFailed with the TLS
  // engine's failure nested (ETlsCertificateError for a refused certificate)
  // unless OnTLSHandShakeFailed lets the login go on in clear text (never
  // with utUseRequireTLS). Any other answer raises
  // EIdTLSClientTLSNotAvailable after QUIT, unless OnTLSNegCmdFailed lets
  // it go on. A session left unprotected then asks OnTLSNotAvailable (go on
  // by default; utUseRequireTLS always raises EIdTLSClientTLSNotAvailable).
  // User sequence, by ProxySettings' type (U user, P password, A Account,
  // h "Host" or "Host:Port" when Port is not 21, pu/pp the proxy's user
  // name and password; steps in brackets only when a proxy user name is
  // set; each PASS only after a 331, each ACCT only when asked for):
  // - fpcmNone: USER U (230 232 331), PASS P (230 332), ACCT A; or, with a
  //   ScrambledLoginKey and a greeting that offers it (not in FIPS mode),
  //   "XAUT 2 <scrambled U:P>" (230 232 331) and ACCT A.
  // - fpcmUserSite: [USER pu (230 331), PASS pp (230), ACCT A], USER U@h
  //   (230 232 331), PASS P (230 331), ACCT A.
  // - fpcmSite: [USER pu, PASS pp (230)], SITE h (every code), then as
  //   fpcmNone without XAUT.
  // - fpcmOpen: [USER pu, PASS P (230 332), ACCT A], OPEN h (every code),
  //   then as fpcmSite.
  // - fpcmUserPass: USER U@pu@h (230 232 331), PASS P or P@pp (230 332),
  //   ACCT A.
  // - fpcmTransparent: [USER pu, PASS pp (230 332)], then as fpcmSite.
  // - fpcmUserHostFireWallID: USER U@h pu (230 331), PASS P (230 232 202
  //   332), after 332 ACCT pp (230 232 332) and ACCT A.
  // - fpcmNovellBorder: USER pu$U$h (230 331), PASS pu$P (230 232 202 332),
  //   ACCT A after 332.
  // - fpcmHttpProxyWithFtp: raises EIdSocksServerCommandError, nothing sent.
  // - fpcmCustomProxy: OnCustomFTPProxy sends what it wants; without it
  //   EIdFTPOnCustomFTPProxyRequired.
  // USER pu always accepts 230 and 331. A PASS prompt with a one-time
  // password challenge (otp-md4, otp-md5, otp-sha1) gets the six-word response computed from Password instead. ACCT A
  // is sent after a 332, or when the reply names ACCOUNT and Account is set; it accepts 202, 230 and 500. OnNeedAccount
  // supplies an empty Account; still empty, the reply that asked for it is raised as the reply error. Epilogue: the
  // last reply becomes LoginMsg (OnBannerAfterLogin), FEAT with AutoIssueFEAT (then CLNT when offered, and UTF-8 on the
  // control connection when UTF8 is offered), and TYPE for TransferType (200).
  void Login();
  // Disconnect with QUIT: writes QUIT, reads an answer that comes within
  // 100 ms, and closes the connection in every case.
  void Quit();
  // Waits ADelay ms, then REIN (120 220 500). 500 (the server does not
  // know REIN) changes nothing. Otherwise logs out, keeping the connection;
  // clears the credentials, the listing and everything the session
  // negotiated (features, TLS unless implicit, CCC, MODE Z, EPSV/EPRT, the
  // resume probe, the time zone), as Connect does. The other settings
  // (Passive, TransferType, UseCCC...) stay; Login sends TYPE again.
  void ReInitialize(uint32_t ADelay = 10);

  // Whether a FEAT line's first word is ACmd (any case). No command.
  bool IsExtSupported(const String& ACmd);
  // The ";"-separated facts of the first FEAT line for ACmd ("LANG
  // EN*;FR" gives "EN*" and "FR"), added to AResults. No command.
  void ExtractFeatFacts(const String& ACmd, TStrings& AResults);
  // Whether the greeting names Serv-U, BPFTP or Titan FTP, servers that
  // answer SITE ZONE without announcing it. No command.
  bool IsServerMDTZAndListTForm();

  // --- simple commands --------------------------------------------------------
  // Each sends the command shown and accepts the codes listed; any other
  // code raises the reply error (see the top of this file).

  // NOOP; 200.
  void Noop();
  // "MKD ADirName"; 257.
  void MakeDir(const String& ADirName);
  // PWD; 257. The path between the reply's first two double quotes (empty
  // when it has none).
  String RetrieveCurrentDir();
  // "RMD ADirName"; 250.
  void RemoveDir(const String& ADirName);
  // "DELE AFilename"; 200, 250 or 257.
  void Delete(const String& AFilename);
  // "CWD ADirName"; 200, 250 or 257.
  void ChangeDir(const String& ADirName);
  // CDUP; 200 or 250.
  void ChangeDirUp();
  // "SITE ACommand"; 200.
  void Site(const String& ACommand);
  // "RNFR ASourceFile" (350), then "RNTO ADestFile" (250); a refused RNFR
  // raises before RNTO is sent.
  void Rename(const String& ASourceFile, const String& ADestFile);
  // "SIZE AFileName" in binary type (TYPE I before and the current type's
  // TYPE after when that is ASCII, both 200); every code. The size of a 213
  // reply, else -1 (refused, or not a number).
  int64_t Size(const String& AFileName);
  // "ALLO AAllocateBytes"; 200.
  void Allocate(int32_t AAllocateBytes);
  // STAT; 211, 212, 213 or 500. The reply's text lines replace
  // AStatusList's, except after 500 (not understood), which leaves it alone.
  void Status(TStrings& AStatusList);
  // "HELP ACommand" (HELP alone when empty); 211, 214 or 500. The text
  // lines replace AHelpContents', except after 500.
  void Help(TStrings& AHelpContents, const String& ACommand = String());
  // "SMNT APath"; 202, 250 or 500.
  void StructureMount(const String& APath);
  // "STRU F", "STRU R" or "STRU P"; 200 or 500.
  void FileStructure(TIdFTPDataStructure AStructure);
  // "MODE S" or "MODE Z"; 200. Nothing is sent for the mode in use. Before
  // sending, deflate without a Compressor raises EIdFTPMissingCompressor;
  // with a server whose FEAT did not list "MODE Z" it raises
  // EIdFTPUnsupportedTransferMode.
  void TransferMode(TIdFTPTransferMode ATransferMode);
  // ACommand as it is; every code, returned (421 still ends the session).
  int16_t Quote(const String& ACommand);
  // "OPTS ACMD AOptions"; 200.
  void SetCmdOpt(const String& ACMD, const String& AOptions);
  // "LANG ALangTag" (200) when FEAT lists LANG; nothing otherwise.
  void SetLang(const String& ALangTag);
  // "MDTM AFileName"; every code. The time of a 213 reply (local time, or
  // UTC with AsGMT), else 0. An impossible date in a 213 reply raises
  // EConvertError.
  TDateTime FileDate(const String& AFileName, bool AsGMT = false);
  // Sets the file's modification time in the form the server takes, from
  // its features and greeting: "MFMT <UTC stamp> AFileName" when FEAT
  // lists MFMT; else MDTM with the stamp before the name ("MDTM stamp
  // AFileName"): a UTC stamp for servers that announce
  // "MDTM YYYYMMDDHHMMSS[+-TZ];filename" or greet as Microsoft FTP
  // Service, a local stamp with its zone for those announcing the form with
  // a blank or greeting as Serv-U or BPFTP, the server's own zone when SITE
  // ZONE gave it, otherwise our local time. 200, 213 or 253.
  void SetModTime(const String& AFileName, TDateTime ALocalTime);
  // As SetModTime, from a UTC time.
  void SetModTimeGMT(const String& AFileName, TDateTime AGMTTime);

  // --- transfers --------------------------------------------------------------
  // Every transfer opens its own data connection: in active mode PORT (EPRT
  // with UseExtensionDataPort) and a listening socket that accepts only the
  // control connection's peer (DataPeerCheck); in passive mode PRET when
  // offered, PASV (or
  // EPSV) and a connection to the control connection's peer (see
  // PassiveUseControlHost). A session that turned SSCN on for a
  // site-to-site copy sends "SSCN OFF" (200) first (Get, Put, StoreUnique).
  // All of them raise EIdInvalidCommandCharacter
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
  // REST 1 and REST 0 (every code), once per session (again after Connect
  // or ReInitialize): whether the server answered 350. The cached answer
  // afterwards.
  bool ResumeSupported();
  // The same as ResumeSupported.
  bool CanResume() { return ResumeSupported(); }
  // Callable from another thread: writes ABOR and cuts the data connection;
  // the transferring thread then reads the replies and returns normally.
  // Without a transfer in progress: ABOR and one reply of any code.
  void Abort();
  // Cuts the data connection, if any, without telling the server.
  virtual void KillDataChannel();

  // --- TLS ----------------------------------------------------------------------
  // The TIdUseTLS rules of the base (EIdTLSClientCanNotSetWhileConnected
  // while connected, EIdTLSClientSSLIOHandlerRequred without a secure I/O
  // handler, port 990 for implicit TLS unless the port was chosen); setting
  // utNoTLSSupport also puts DataPortProtection back to clear, UseCCC off and
  // AUTHCmd to tAuto. No command.
  void SetUseTLS(TIdUseTLS AValue) override;
  // The AUTH command Login sends (tAuto by default). Setting another value
  // raises EIdFTPNoAUTHWOSSL without TLS and EIdFTPCanNotSetAUTHCon while
  // the control connection is protected.
  TAuthCmd AUTHCmd() const { return FAUTHCmd; }
  void SetAUTHCmd(TAuthCmd AValue);
  // Whether the data connections are protected. On a protected control
  // connection, the first address command of the session (PASV, EPSV,
  // CPSV, PORT or EPRT) is preceded by "PBSZ 0" (every code) and "PROT C"
  // or "PROT P" (200); a protected data connection starts its handshake
  // after the preliminary reply to the transfer command. Setting another
  // value raises EIdFTPNoDataPortProtectionWOEncryption without TLS and
  // EIdFTPNoDataPortProtectionAfterCCC once CCC was accepted.
  TIdFTPDataPortSecurity DataPortProtection() const { return FDataPortProtection; }
  void SetDataPortProtection(TIdFTPDataPortSecurity AValue);
  // With UseCCC, CCC (every code) follows PROT: a 2xx answer takes the
  // control connection back to clear text (the data connections keep
  // their protection), any other keeps it protected. Setting it raises
  // EIdFTPNoCCCWOEncryption without TLS.
  bool UseCCC() const { return FUseCCC; }
  void SetUseCCC(bool AValue);

  // --- settings -------------------------------------------------------------
  // None of these sends a command unless it says so; they take effect at
  // the next Connect, Login or transfer.
  // Username and Password come from the TCP client; the password is a
  // secret: never logged, shown by a status event or put in a message.
  // Account: sent with ACCT when the login asks for one (see Login).
  const String& Account() const { return FAccount; }
  void SetAccount(const String& A) { FAccount = A; }
  // Connect logs in and prepares the session (true, the default).
  bool AutoLogin() const { return FAutoLogin; }
  void SetAutoLogin(bool A) { FAutoLogin = A; }
  // Login (or Connect without AutoLogin) sends FEAT (true, the default);
  // without it the session knows no features and uses none of them.
  bool AutoIssueFEAT() const { return FAutoIssueFEAT; }
  void SetAutoIssueFEAT(bool A) { FAutoIssueFEAT = A; }
  // Connect sends HOST after the greeting (true, the default), naming
  // ServerHOST, or Host when that is empty.
  bool UseHOST() const { return FUseHOST; }
  void SetUseHOST(bool A) { FUseHOST = A; }
  const String& ServerHOST() const { return FServerHOST; }
  void SetServerHOST(const String& A) { FServerHOST = A; }
  // What CLNT says (see TIdFTPClientIdentifier); a default text when its
  // name is empty.
  TIdFTPClientIdentifier& ClientInfo() const { return *FClientInfo; }
  void SetClientInfo(const TIdFTPClientIdentifier& A) { FClientInfo->Assign(&A); }
  TIdFtpProxySettings& ProxySettings() const { return *FProxySettings; }
  void SetProxySettings(const TIdFtpProxySettings& A) { FProxySettings->Assign(&A); }
  TIdFTPKeepAlive& NATKeepAlive() const { return *FNATKeepAlive; }
  void SetNATKeepAlive(const TIdFTPKeepAlive& A) { FNATKeepAlive->Assign(&A); }
  // The encoding of the control connection's text (8-bit by default); a
  // server whose FEAT lists UTF8 gets UTF-8 for the session. Setting it
  // applies to the connected handler at once.
  const IIdTextEncodingPtr& DefStringEncoding() const { return FDefStringEncoding; }
  void SetDefStringEncoding(const IIdTextEncodingPtr& AValue);
  // ftASCII (the default) or ftBinary. Setting another type while connected
  // sends "TYPE A" or "TYPE I" (200) first, and the type changes only when
  // the server accepted it; during a transfer the setting is ignored.
  TIdFTPTransferType TransferType() const { return FTransferType; }
  void SetTransferType(TIdFTPTransferType AValue);
  // Passive mode for the data connections (off by default). Turning it off
  // with TryNATFastTrack raises EIdFTPPassiveMustBeTrueWithNATFT.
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
  // Active mode: the local port the data connection listens on (DataPort),
  // or a free one of DataPortMin..DataPortMax; 0 lets the system choose.
  // The listening address is the control connection's own.
  uint16_t DataPort() const { return FDataPort; }
  void SetDataPort(uint16_t A) { FDataPort = A; }
  uint16_t DataPortMin() const { return FDataPortMin; }
  void SetDataPortMin(uint16_t A) { FDataPortMin = A; }
  uint16_t DataPortMax() const { return FDataPortMax; }
  void SetDataPortMax(uint16_t A) { FDataPortMax = A; }
  // Active mode: the address PORT or EPRT announces instead of the
  // listening socket's (for a client behind NAT).
  const String& ExternalIP() const { return FExternalIP; }
  void SetExternalIP(const String& A) { FExternalIP = A; }
  // EPSV and EPRT instead of PASV and PORT (off by default; on by itself for
  // IPv6). A session falls back to PASV or PORT for good when its FEAT
  // does not list both, or when the server refuses EPSV (any code but 229)
  // or EPRT (any code but 200). Turning it off raises
  // EIdFTPMustUseExtWithIPv6 on IPv6 and EIdFTPMustUseExtWithNATFastTrack
  // with TryNATFastTrack.
  bool UseExtensionDataPort() const { return FUseExtensionDataPort; }
  void SetUseExtensionDataPort(bool AValue);
  // After login, "EPSV ALL" when FEAT lists EPSV (ABOR after a 229 answer;
  // both every code), for NAT routers that would otherwise have to watch
  // the control connection. Turning it on also turns on Passive and
  // UseExtensionDataPort.
  bool TryNATFastTrack() const { return FTryNATFastTrack; }
  void SetTryNATFastTrack(bool AValue);
  // A detailed List uses MLSD when FEAT lists MLSD or MLST (true, the
  // default).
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
  // Active mode: how long in ms a transfer waits for the server's data
  // connection (10000 by default) before EIdAcceptTimeout.
  int32_t ListenTimeout() const { return FListenTimeout; }
  void SetListenTimeout(int32_t A) { FListenTimeout = A; }
  // The deflate engine of MODE Z; referenced, not owned (watched by free
  // notification). Clearing it (or its destruction) on a connected session
  // switches back with "MODE S" (200) when deflate is in use; a transfer
  // in deflate mode without it, or with one that is not ready, raises
  // EIdFTPMissingCompressor or EIdFTPCompressorNotReady before any command.
  TIdZLibCompressorBase* Compressor() const { return FCompressor; }
  void SetCompressor(TIdZLibCompressorBase* AValue);
  // IPv6 (by this setting or the I/O handler's) turns on
  // UseExtensionDataPort: PASV and PORT cannot carry IPv6 addresses.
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
  // What this session agreed with its server; all of it is forgotten by
  // Connect and ReInitialize. None of these sends anything.
  // The mode TransferMode last set (dmStream at first).
  TIdFTPTransferMode CurrentTransferMode() const { return FNegotiated.CurrentTransferMode; }
  // The control connection is protected by TLS (implicit, or after AUTH).
  bool UsingSFTP() const { return FNegotiated.UsingSFTP; }
  // FEAT listed MLSD or MLST.
  bool CanUseMLS() const { return FNegotiated.CanUseMLS; }
  // EPSV/EPRT are in use (see UseExtensionDataPort).
  bool UsingExtDataPort() const { return FNegotiated.UsingExtDataPort; }
  // "EPSV ALL" was tried after login (see TryNATFastTrack).
  bool UsingNATFastTrack() const { return FNegotiated.UsingNATFastTrack; }
  // The reply that ended the login.
  TIdReplyFTP& LoginMsg() const { return *FLoginMsg; }
  // The first line of the SYST reply (a fixed "unknown" text after 500).
  const String& SystemDesc() const { return FNegotiated.SystemDesc; }
  // The language tags FEAT's LANG line lists.
  TStrings& LangsSupported() const { return *FLangsSupported; }
  // FEAT listed "MODE Z".
  bool IsCompressionSupported() const { return FNegotiated.IsCompressionSupported; }
  TIdFTPTZInfo& TZInfo() const { return *FTZInfo; }
  // The lines of the last listing (List, ExtListDir) as they arrived.
  TIdFTPListResult& ListResult() const { return *FListResult; }
  // The data connection of the transfer in progress; none between transfers.
  TIdTCPConnection* DataChannel() const { return FDataChannel.get(); }

  // --- events ---------------------------------------------------------------
  // Handlers run on the thread of the call that fires them.
  // The accepted greeting (after HOST), before the login.
  void SetOnBannerBeforeLogin(TIdFTPBannerEvent A) { FOnBannerBeforeLogin = std::move(A); }
  // The reply that ended the login (LoginMsg).
  void SetOnBannerAfterLogin(TIdFTPBannerEvent A) { FOnBannerAfterLogin = std::move(A); }
  // A preliminary 1xx greeting, before the 220 that follows it.
  void SetOnBannerWarning(TIdFTPBannerEvent A) { FOnBannerWarning = std::move(A); }
  // After Connect's login, before the session is prepared.
  void SetOnAfterClientLogin(TNotifyEvent A) { FOnAfterClientLogin = std::move(A); }
  // The server asked for an account and Account is empty (see Login).
  void SetOnNeedAccount(TIdNeedAccountEvent A) { FOnNeedAccount = std::move(A); }
  // The whole user sequence of fpcmCustomProxy.
  void SetOnCustomFTPProxy(TNotifyEvent A) { FOnCustomFTPProxy = std::move(A); }
  // A transfer's data connection was made, before it connects or listens.
  void SetOnDataChannelCreate(TIdOnDataChannelCreate A) { FOnDataChannelCreate = std::move(A); }
  // A transfer's data connection is about to be freed, before the final
  // reply is read.
  void SetOnDataChannelDestroy(TIdOnDataChannelDestroy A) { FOnDataChannelDestroy = std::move(A); }
  // Get: after the resume probe, before the download's own commands.
  void SetOnBeforeGet(TNotifyEvent A) { FOnBeforeGet = std::move(A); }
  // Get: after the final reply, with the target stream.
  void SetOnAfterGet(TIdFtpAfterGet A) { FOnAfterGet = std::move(A); }
  // Put and StoreUnique: before any command, with the source stream.
  void SetOnBeforePut(TIdFtpAfterGet A) { FOnBeforePut = std::move(A); }
  // Put and StoreUnique: after the final reply.
  void SetOnAfterPut(TNotifyEvent A) { FOnAfterPut = std::move(A); }

  // --- listings, verification, site-to-site ----------------------------------
  // (IdFTPListing.cpp, IdFTPVerify.cpp, IdFTPSiteToSite.cpp)
 public:
  // "LIST ASpecifier" (ADetails) or "NLST ASpecifier" in ASCII type (TYPE A
  // before and the previous type's TYPE after when that was binary), or
  // ExtListDir when details are asked, UseMLIS is on and the server offers
  // MLSD. A transfer like Get (its commands, replies and failures), bounded
  // by ListingMaxBytes and ListingMaxLines (EIdFTPListingTooLarge). Fills
  // ListResult and ADest (when given), drops DirectoryListing, then fires
  // OnRetrievedDir; a failed listing leaves ListResult as it was.
  void List();
  void List(const String& ASpecifier, bool ADetails = true);
  void List(TStrings* ADest, const String& ASpecifier = String(), bool ADetails = true);
  // "MLSD ADirectory" as a transfer like List, into ListResult and ADest
  // (when given); OnRetrievedDir fires once the data arrived.
  void ExtListDir(TStrings* ADest = nullptr, const String& ADirectory = String());
  // "MLST AItem" (MLST alone when empty) on the control connection; 250
  // only. The reply lines holding facts (a ";") replace ADest's, parsed
  // into AFList when given.
  void ExtListItem(TStrings* ADest, TIdFTPListItems* AFList, const String& AItem = String());
  void ExtListItem(TStrings* ADest, const String& AItem = String());
  void ExtListItem(TIdFTPListItems* AFList, const String& AItem = String());
  // The entries of ListResult, parsed on first read after each listing
  // (OnDirParseStart and OnDirParseEnd bracket the parse): MLSD lines as
  // MLST facts, other listings by the first registered parser that takes
  // them. No command. A detailed LIST raises EIdFTPListParseError (no
  // parser for its format).
  TIdFTPListItems* DirectoryListing();
  // The name of the format DirectoryListing found ("MLST" for MLSD), and
  // its parser; empty and none before a parse.
  const String& DirFormat() const { return FDirFormat; }
  TIdFTPListParseClass ListParserClass() const { return FListParserClass; }
  void SetOnRetrievedDir(TNotifyEvent A) { FOnRetrievedDir = std::move(A); }
  void SetOnDirParseStart(TNotifyEvent A) { FOnDirParseStart = std::move(A); }
  void SetOnDirParseEnd(TNotifyEvent A) { FOnDirParseEnd = std::move(A); }
  // The handler may supply the collection (created with Create<>() and
  // released); the client then owns it.
  void SetOnCreateFTPList(TIdCreateFTPList A) { FOnCreateFTPList = std::move(A); }

  // Connected, and FEAT lists a digest command this process can compute
  // (XSHA512, XSHA256, XSHA1, XMD5 outside FIPS mode, XCRC). No command.
  bool SupportsVerification();
  // Compares the local file (from AStartPoint, AByteCount bytes or to its
  // end) with the remote one (the local name without its folder when
  // ARemoteFile is empty) by the strongest digest command FEAT lists:
  // XSHA512 or XSHA256 (whole files only; they carry no range), XSHA1,
  // XMD5 (not in FIPS mode), else XCRC, with the range as the server's
  // announcement asks. Every code: true only for a 250 reply whose digest
  // equals ours. The local file is opened for reading while others may only
  // read it (the platform's file errors when it cannot be).
  bool VerifyFile(const String& ALocalFile, const String& ARemoteFile = String(), int64_t AStartPoint = 0,
                  int64_t AByteCount = 0);
  // The same from a stream (from AStartPoint, or its position when that is
  // negative); false for none.
  bool VerifyFile(TStream* ALocalFile, const String& ARemoteFile, int64_t AStartPoint = 0, int64_t AByteCount = 0);
  // XCRC "AFIleName" [AStartPoint [AEndPoint]]; every code. The CRC of a
  // 250 reply; -1 when FEAT does not list XCRC (nothing sent), for any other
  // code or when the reply holds no hexadecimal number.
  int64_t CRC(const String& AFIleName, int64_t AStartPoint = 0, int64_t AEndPoint = 0);
  // COMB "ATargetFile" followed by the parts; 250 only. Nothing is sent
  // when FEAT does not list COMB or AFileParts is missing or empty.
  void CombineFiles(const String& ATargetFile, TStrings* AFileParts);

  // This server sends ASourceFile (RETR), AToSite's server stores it as
  // ADestFile (STOR; the source name when empty), over a data connection
  // between the two servers: PASV or EPSV (see UsingExtDataPort) on the
  // listening side, AToSite, and PORT or EPRT on this one. When both
  // sessions are protected: "SSCN ON" (200) to the sending server when its
  // FEAT lists SSCN and its DataPortProtection is private, else to the
  // storing one on the same terms, and "SSCN OFF" (200) to the other when
  // it had it on; without SSCN on either, CPSV and PORT on IPv4. RETR and
  // STOR accept 110, 125 or 150, their final replies 225, 226 or 250. No
  // resume. Before anything is sent: EIdFTPSiteToSiteTransfer without a
  // second session; EIdFTPSToSNATFastTrack when the storing session uses
  // NAT fast-tracking, or both are protected and neither server lists SSCN
  // while the storing server, on IPv4, does not list CPSV;
  // EIdFTPSToSIPProtoMustBeSame and EIdFTPSToSTransModesMustBeSame when the
  // sessions differ in IP version or transfer mode;
  // EIdFTPSToSNoDataProtection when only one is protected. A refused
  // transfer command raises that server's reply error after the other side
  // was made to give up its part (ABOR, or a new passive address that
  // drops the old one).
  void SiteToSiteUpload(TIdFTP* AToSite, const String& ASourceFile, const String& ADestFile = String());
  // AFromSite's server sends ASourceFile, this server stores it; as above,
  // with AFromSite's server listening.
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

 private:
  // The fields are private: a subclass works through the members above.
  // --- listings ----------------------------------------------------------------
  std::unique_ptr<TIdFTPListItems> FDirectoryListing;
  String FDirFormat;
  TIdFTPListParseClass FListParserClass = nullptr;
  TNotifyEvent FOnRetrievedDir;
  TNotifyEvent FOnDirParseStart;
  TNotifyEvent FOnDirParseEnd;
  TIdCreateFTPList FOnCreateFTPList;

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
