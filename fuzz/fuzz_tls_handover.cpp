// The hand-overs between clear text and TLS on the FTP control connection:
// the AUTH negotiation of the login (every AUTH word, required or optional
// TLS), the data-protection commands with the return to clear text after
// CCC, and REIN, which also returns to clear text. The server says what the
// input says, in clear and "protected" parts that a stand-in engine hands
// over; how the parts are cut into receives decides what is buffered when
// the protection changes.
//
// Input: byte 0 picks the TLS settings, byte 1 the largest receive; the
// rest is the server's side as NUL-separated segments, each starting with
// 'P' (sent protected) or anything else (sent in clear; that byte is
// dropped). One receive never takes more than what is left of one segment,
// as one server write arrives. Expected failures: the EIdException family.
// Fault besides crashes: a change of protection that goes through while
// received bytes wait unread (they would be read as if they came the other
// way).
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "FuzzSupport.h"
#include "ftp/IdFTP.h"
#include "tls/IdSSL.h"

using namespace vlk;

namespace {

[[noreturn]] void Fault(const char* AWhat) {
  std::fprintf(stderr, "fault: %s\n", AWhat);
  std::abort();
}

// A secure handler whose "engine" is two scripts: the clear one read while
// PassThrough holds, the protected one while it does not. It has a real
// (bound, unconnected) socket so that it counts as connected.
class TScriptedSecureHandler : public TIdSSLIOHandlerSocketBase {
 public:
  explicit TScriptedSecureHandler(TComponent* AOwner = nullptr) : TIdSSLIOHandlerSocketBase(AOwner) {}

  std::deque<TIdBytes> Clear;
  std::deque<TIdBytes> Protected;
  int32_t MaxReceive = 1;

  bool Readable(int32_t) override { return true; }

  void SetPassThrough(bool Value) override {
    const bool waiting = !InputBufferIsEmpty() && BindingAllocated();
    const bool change = Value != fPassThrough;
    TIdSSLIOHandlerSocketBase::SetPassThrough(Value);
    if (change && waiting) Fault("the protection changed with received bytes unread");
  }

  std::unique_ptr<TIdSSLIOHandlerSocketBase> Clone() override { return Create<TScriptedSecureHandler>(); }
  void StartSSL() override {}
  String ClassName() const override { return u"TScriptedSecureHandler"; }

 protected:
  void ConnectSocket() override {
    // A socket of our own, bound and never connected: nothing leaves here.
    TIdIOHandlerSocket::ConnectSocket();
  }
  int32_t ReceiveFromSource(TIdBytes& VBuffer) override {
    std::deque<TIdBytes>& source = fPassThrough ? Clear : Protected;
    if (source.empty()) return 0;  // the server closed
    TIdBytes& segment = source.front();
    const size_t n = std::min({segment.size(), VBuffer.size(), static_cast<size_t>(MaxReceive)});
    std::copy(segment.begin(), segment.begin() + static_cast<std::ptrdiff_t>(n), VBuffer.begin());
    segment.erase(segment.begin(), segment.begin() + static_cast<std::ptrdiff_t>(n));
    if (segment.empty()) source.pop_front();
    return static_cast<int32_t>(n);
  }
  int32_t SendToTarget(const TIdBytes&, int32_t, int32_t ALength) override { return ALength; }
};

class TFuzzFTP : public TIdFTP {
 public:
  using TIdFTP::NegotiateDataProtection;
  using TIdFTP::TIdFTP;
};

template <typename TStep>
void Step(TIdFTP& AFtp, TStep AStep) {
  if (!AFtp.Connected()) return;
  try {
    AStep();
  } catch (const EIdException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const uint8_t settings = in.Byte();
  const uint8_t receive = in.Byte();

  auto ftp = Create<TFuzzFTP>();
  auto* handler = CreateOwned<TScriptedSecureHandler>(*ftp);
  handler->MaxReceive = 1 + receive % 64;
  while (!in.Empty()) {
    TIdBytes segment = in.Until(0);
    if (segment.empty()) continue;
    const bool isProtected = segment[0] == 'P';
    segment.erase(segment.begin());
    if (segment.empty()) continue;
    (isProtected ? handler->Protected : handler->Clear).push_back(std::move(segment));
  }
  ftp->SetIOHandler(handler);
  ftp->SetHost(u"127.0.0.1");
  ftp->SetUsername(u"bob");
  ftp->SetPassword(u"secret");
  ftp->SetReadTimeout(1000);
  ftp->SetUseTLS((settings & 1) != 0 ? utUseRequireTLS : utUseExplicitTLS);
  ftp->SetAUTHCmd(static_cast<TAuthCmd>((settings >> 1) % 5));
  ftp->SetUseCCC((settings & 16) != 0);
  if ((settings & 32) != 0) ftp->SetDataPortProtection(ftpdpsPrivate);
  // The event may let the login go on in clear text.
  ftp->SetOnTLSNegCmdFailed([&](TObject*, bool& VContinue) { VContinue = (settings & 64) != 0; });
  ftp->SetOnTLSHandShakeFailed([&](TObject*, bool& VContinue) { VContinue = (settings & 64) != 0; });

  try {
    ftp->Connect();
  } catch (const EIdException&) {
    return 0;
  }
  Step(*ftp, [&] { ftp->NegotiateDataProtection(); });
  Step(*ftp, [&] { ftp->Noop(); });
  if ((settings & 128) != 0) Step(*ftp, [&] { ftp->ReInitialize(0); });
  Step(*ftp, [&] { ftp->Noop(); });
  Step(*ftp, [&] { ftp->Quit(); });
  return 0;
}
