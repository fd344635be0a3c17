// The plug-in point for TLS engines: a socket I/O handler that passes bytes
// either in clear (PassThrough) or through the engine, its server-side
// counterpart, and the process-wide registry where engines may list
// themselves. No engine lives here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/IdIOHandlerStack.h"
#include "platform/rtl/Collections.h"

namespace vlk {

// Input that was buffered when the protection of a connection changed.
VLK_DECLARE_EXCEPTION(EIdTLSInputAcrossSwitch, EIdException);
inline constexpr char16_t RSTLSInputAcrossSwitch[] =
    u"The peer sent data ahead of a change between clear text and TLS; the connection was closed.";

class TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
 public:
  explicit TIdSSLIOHandlerSocketBase(TComponent* AOwner = nullptr) : TIdIOHandlerStack(AOwner) {}
  // The class as a value (abstract: it cannot be made by the registry).
  static const TIdIOHandlerClass& ClassType();

  // true: bytes pass in clear; false: through the engine. An engine's writer
  // runs the client handshake when switched from true to false on a
  // connected socket (and raises when it fails). A switch either way on a
  // connected socket while received bytes wait unread is refused (see
  // RefuseInputAcrossSwitch); an engine's writer calls this one first.
  bool PassThrough() const { return fPassThrough; }
  virtual void SetPassThrough(bool Value);
  // Held for the engine; nothing else reads them.
  bool IsPeer() const { return fIsPeer; }
  void SetIsPeer(bool Value) { fIsPeer = Value; }
  const String& URIToCheck() const { return FURIToCheck; }
  virtual void SetURIToCheck(const String& Value) { FURIToCheck = Value; }

  // A new, unconnected handler protecting data the same way (used for
  // protected data connections). The base raises the abstract-call error.
  virtual std::unique_ptr<TIdSSLIOHandlerSocketBase> Clone();
  // Starts TLS on the current connection. Abstract here.
  virtual void StartSSL();
  // The size a download announced (-1: unknown), given before the data is
  // read. A peer that closes without an orderly TLS close may have been cut
  // off; an engine can use the size to tell a complete transfer from a cut
  // one. Ignored here.
  virtual void SetExpectedSize(int64_t ASize) { (void)ASize; }

  String ClassName() const override { return u"TIdSSLIOHandlerSocketBase"; }

 protected:
  // The engine's side of the data path; abstract here, so a handler of this
  // class alone fails on its first protected read or write.
  virtual int32_t ReceiveEncrypted(TIdBytes& VBuffer);
  virtual int32_t SendEncrypted(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength);

  int32_t ReceiveFromSource(TIdBytes& VBuffer) override;
  int32_t ReceiveFromSourceInto(uint8_t* ABuffer, int32_t ALength) override;
  // Plain data is received first and waited for only when none is there;
  // an engine's protected data is waited for first unless the engine says
  // otherwise.
  bool ReceivesWithoutWaiting() override;
  // Plain data only: the engine reads whole records at its own pace, and a
  // mark measured slower there.
  void SetReceiveLowWater(int32_t ABytes) override;
  // Protected data must pass through the engine: no kernel moves then.
  int32_t ReceiveFromSourceToFile(intptr_t AFile, int32_t ALength, int32_t& VFileError) override;
  int32_t SendToTargetFromFile(intptr_t AFile, int32_t ALength, int32_t& VFileError) override;
  int32_t SendToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;

  // Bytes already received when TLS starts or ends came the other way: read
  // afterwards they would pass for protected data (clear-text replies
  // slipped in before the handshake) or for clear text. So unread input at
  // that moment closes the connection and raises EIdTLSInputAcrossSwitch.
  // Engines call it before every handshake, the implicit one included.
  void RefuseInputAcrossSwitch();

  bool fPassThrough = false;
  bool fIsPeer = false;
  String FURIToCheck;
};

// The server-side base: the thread-and-server scaffolding is not part of this
// library, so its client-handler factory is given here as a component with a
// virtual MakeClientIOHandler taking the serving thread.
class TIdServerIOHandlerSSLBase : public TIdComponent {
 public:
  explicit TIdServerIOHandlerSSLBase(TComponent* AOwner = nullptr) : TIdComponent(AOwner) {}

  // Calls the argument-less form and returns its result.
  virtual std::unique_ptr<TIdSSLIOHandlerSocketBase> MakeClientIOHandler(TObject* ATheThread);
  virtual std::unique_ptr<TIdSSLIOHandlerSocketBase> MakeClientIOHandler();
  virtual std::unique_ptr<TIdSSLIOHandlerSocketBase> MakeFTPSvrPort();
  virtual std::unique_ptr<TIdSSLIOHandlerSocketBase> MakeFTPSvrPasv();

  String ClassName() const override { return u"TIdServerIOHandlerSSLBase"; }
};

// Class references of the registry: a factory plus the class's name.
struct TIdClientSSLClass {
  String Name;
  std::function<std::unique_ptr<TIdSSLIOHandlerSocketBase>(TComponent* AOwner)> Create;
  explicit operator bool() const { return static_cast<bool>(Create); }
};
struct TIdServerSSLClass {
  String Name;
  std::function<std::unique_ptr<TIdServerIOHandlerSSLBase>(TComponent* AOwner)> Create;
  explicit operator bool() const { return static_cast<bool>(Create); }
};

class TIdSSLRegEntry : public TCollectionItem {
 public:
  explicit TIdSSLRegEntry(TCollection* ACollection) : TCollectionItem(ACollection) {}

  const String& ProductName() const { return FProductName; }
  void SetProductName(const String& V) { FProductName = V; }
  const String& Vendor() const { return FVendor; }
  void SetVendor(const String& V) { FVendor = V; }
  const String& Copyright() const { return FCopyright; }
  void SetCopyright(const String& V) { FCopyright = V; }
  const String& Description() const { return FDescription; }
  void SetDescription(const String& V) { FDescription = V; }
  const String& URL() const { return FURL; }
  void SetURL(const String& V) { FURL = V; }
  const TIdClientSSLClass& ClientClass() const { return FClientClass; }
  void SetClientClass(const TIdClientSSLClass& V) { FClientClass = V; }
  const TIdServerSSLClass& ServerClass() const { return FServerClass; }
  void SetServerClass(const TIdServerSSLClass& V) { FServerClass = V; }

  void Assign(const TPersistent* Source) override;
  String ClassName() const override { return u"TIdSSLRegEntry"; }

 private:
  String FProductName;
  String FVendor;
  String FCopyright;
  String FDescription;
  String FURL;
  TIdClientSSLClass FClientClass;
  TIdServerSSLClass FServerClass;
};

class TIdSSLRegistry : public TCollection {
 public:
  TIdSSLRegistry() : TCollection(TCollection::ItemClass<TIdSSLRegEntry>()) {}

  TIdSSLRegEntry* Add() { return static_cast<TIdSSLRegEntry*>(TCollection::Add()); }
  TIdSSLRegEntry* Items(int32_t Index) const { return static_cast<TIdSSLRegEntry*>(TCollection::Items(Index)); }
  void SetItems(int32_t Index, const TIdSSLRegEntry* Value) { Items(Index)->Assign(Value); }

  String ClassName() const override { return u"TIdSSLRegistry"; }
};

// The process-wide registry, empty unless an engine registers itself. Lives
// from first use to the end of the process.
TIdSSLRegistry& GSSLRegistry();

}  // namespace vlk
