// A secure I/O handler stand-in for tests of the TLS paths before a real
// engine exists: "protected" data is passed in clear, and every PassThrough
// switch and clone is recorded so a test can tell when TLS would start and
// stop. A handshake can be made to fail.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tls/IdSSL.h"

namespace vlk::test {

class RecordingSSLIOHandler : public TIdSSLIOHandlerSocketBase {
 public:
  explicit RecordingSSLIOHandler(TComponent* AOwner = nullptr) : TIdSSLIOHandlerSocketBase(AOwner) {}

  void SetPassThrough(bool Value) override {
    if (!Value && fPassThrough && FailHandshake) throw EIdException(u"handshake refused by the test");
    Switches.push_back(Value);
    TIdSSLIOHandlerSocketBase::SetPassThrough(Value);
  }

  std::unique_ptr<TIdSSLIOHandlerSocketBase> Clone() override {
    ++CloneCount;
    auto c = Create<RecordingSSLIOHandler>();
    c->FailHandshake = FailHandshake;
    c->ExpectedSizes = ExpectedSizes;
    LastClone = c.get();
    return c;
  }

  void StartSSL() override {}
  void SetExpectedSize(int64_t ASize) override { ExpectedSizes->push_back(ASize); }

  std::vector<bool> Switches;  // every PassThrough value written, in order
  int CloneCount = 0;
  RecordingSSLIOHandler* LastClone = nullptr;  // valid while the clone lives
  bool FailHandshake = false;
  // Every size announced to this handler or a clone of it, in order.
  std::shared_ptr<std::vector<int64_t>> ExpectedSizes = std::make_shared<std::vector<int64_t>>();

 protected:
  int32_t ReceiveEncrypted(TIdBytes& VBuffer) override { return TIdIOHandlerStack::ReceiveFromSource(VBuffer); }
  int32_t SendEncrypted(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override {
    return TIdIOHandlerStack::SendToTarget(ABuffer, AOffset, ALength);
  }
};

}  // namespace vlk::test
