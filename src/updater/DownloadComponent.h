// What the update workflow needs of the component that fetches the program:
// a session that connects with the stored settings (TLS required unless the
// configuration says otherwise), fetches one file into a stream the workflow
// created, tells its size, and reports progress while the data arrives. The
// FTP client is adapted to this; tests put a scripted component in its place.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Objects.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Strings.h"

namespace vlk {

// The network part of a run took longer than NetworkTimeout; the message is
// ours and names the server and the time allowed.
VLK_DECLARE_EXCEPTION(EDownloadDeadline, Exception);
// The transfer ended before the whole file was there: its connection was cut
// or reset, stalled, or the server called it failed (426, 451). Worth
// resuming; the message is the cause's.
VLK_DECLARE_EXCEPTION(EDownloadInterrupted, Exception);

class TDownloadComponent : public TComponent {
 public:
  using TComponent::TComponent;

  enum TWorkMode { wmRead, wmWrite };
  using TWorkBeginEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
  using TWorkEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCount)>;

  const String& Host() const { return FHost; }
  void SetHost(const String& value) { FHost = value; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t value) { FPort = value; }
  const String& Username() const { return FUsername; }
  void SetUsername(const String& value) { FUsername = value; }
  const String& Password() const { return FPassword; }
  void SetPassword(const String& value) { FPassword = value; }
  // TLS on the control and data connections, or no login at all; the
  // server's certificate checked against the system's trust store or
  // TLSCAFile, and against TLSPin when given.
  bool UseTLS() const { return FUseTLS; }
  void SetUseTLS(bool value) { FUseTLS = value; }
  const String& TLSCAFile() const { return FTLSCAFile; }
  void SetTLSCAFile(const String& value) { FTLSCAFile = value; }
  const String& TLSPin() const { return FTLSPin; }
  void SetTLSPin(const String& value) { FTLSPin = value; }
  // A transfer during which no data arrives for this long fails (milliseconds).
  int32_t StallTimeout() const { return FStallTimeout; }
  void SetStallTimeout(int32_t value) { FStallTimeout = value; }
  // How long the network part of a run may take in all (milliseconds): from
  // Connect through the login and the other commands until Get's transfer
  // has begun, summed over every server tried and every resumed transfer of
  // the run (BeginRun starts it afresh). Past it the session is cut and the
  // call under way (or the next one) raises EDownloadDeadline; a transfer,
  // once begun, is bounded by StallTimeout only. 0: no such bound.
  int32_t NetworkTimeout() const { return FNetworkTimeout; }
  void SetNetworkTimeout(int32_t value) { FNetworkTimeout = value; }
  // How long one Connect may wait for the server to accept the connection
  // (milliseconds; 0: only the network time-out bounds it). With several
  // servers, one that does not answer at all should not take the time the
  // others need.
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t value) { FConnectTimeout = value; }

  const TWorkBeginEvent& OnWorkBegin() const { return FOnWorkBegin; }
  void SetOnWorkBegin(TWorkBeginEvent handler) { FOnWorkBegin = std::move(handler); }
  const TWorkEvent& OnWork() const { return FOnWork; }
  void SetOnWork(TWorkEvent handler) { FOnWork = std::move(handler); }

  // A new run: the network time-out counts from nothing again.
  virtual void BeginRun() {}
  // Whether the run's network time leaves room to resume a cut transfer (a
  // transfer that ended by stalling spent StallTimeout of it).
  virtual bool TimeLeftToResume() const { return true; }
  // True while the session to the server is open.
  virtual bool Connected() = 0;
  // Opens the session and logs in; raises an exception with a readable
  // message on failure, with the connection closed again.
  virtual void Connect() = 0;
  // Fetches ASourceFile into ADest from its position (the workflow creates
  // the file itself, so that it never lands on something planted there).
  // With AResume, the server is asked for the file from ADest's position on
  // (REST); a server that cannot do that sends it whole, and ADest is
  // emptied first. Fires OnWorkBegin once and OnWork after every chunk
  // written with the bytes of this transfer so far, on the calling thread.
  // An exception from ADest ends the transfer.
  virtual void Get(const String& ASourceFile, TStream* ADest, bool AResume) = 0;
  // The server's size of the file in bytes, or -1 when it does not say.
  virtual int64_t Size(const String& AFileName) = 0;
  // The SHA-256 of the server's file in lower-case hex, by the strongest
  // digest command its features list (HASH with SHA-256, else XSHA256);
  // empty when it lists neither, refuses, or answers with anything but a
  // well-formed SHA-256 of the whole file.
  virtual String RemoteSHA256(const String& AFileName) = 0;
  // The server's modification time of the file as its MDTM reply states it
  // (YYYYMMDDHHMMSS, maybe with a fraction); empty when it does not say.
  virtual String ModificationStamp(const String& AFileName) = 0;
  // Ends the session ("QUIT" when still connected) and closes the connection.
  virtual void Disconnect() = 0;

  String ClassName() const override { return u"TDownloadComponent"; }

 protected:
  void DoWorkBegin(TWorkMode AWorkMode, int64_t AWorkCountMax) {
    if (FOnWorkBegin) FOnWorkBegin(this, AWorkMode, AWorkCountMax);
  }
  void DoWork(TWorkMode AWorkMode, int64_t AWorkCount) {
    if (FOnWork) FOnWork(this, AWorkMode, AWorkCount);
  }

 private:
  String FHost;
  uint16_t FPort = 21;
  String FUsername;
  String FPassword;
  bool FUseTLS = true;
  String FTLSCAFile;
  String FTLSPin;
  int32_t FStallTimeout = 30000;
  int32_t FNetworkTimeout = 60000;
  int32_t FConnectTimeout = 0;
  TWorkBeginEvent FOnWorkBegin;
  TWorkEvent FOnWork;
};

// Makes the download component of a new main window, owned by AOwner. The
// program sets it before it creates the window.
using TDownloadComponentFactory = std::function<TDownloadComponent*(TComponent& AOwner)>;
void SetDownloadComponentFactory(TDownloadComponentFactory Factory);
TDownloadComponentFactory DownloadComponentFactory();

}  // namespace vlk
