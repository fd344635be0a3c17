// A SOCKS proxy's answers to the client's negotiation: version 4, 4A and 5,
// with and without the user name and password method, for IPv4, IPv6 and
// host-name destinations. The proxy's bytes arrive through a scripted I/O
// handler in pieces of a chosen size; after them the proxy closes.
//
// Input: byte 0 picks version, method, destination and receive size, the
// rest is what the proxy sends. Expected failures: the library's
// EIdException family (the SOCKS errors, the peer closing, a read time-out).
// Nothing else, and never a read past what the proxy sent.
#include <cstdint>

#include "FuzzSupport.h"
#include "proxy/IdSocks.h"
#include "support/ScriptedIOHandler.h"

using namespace vlk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> replies = in.Rest();

  static const TSocksVersion kVersions[] = {svSocks4, svSocks4A, svSocks5, svSocks5};
  const TSocksVersion version = kVersions[mode & 3];
  auto proxy = Create<TIdSocksInfo>();
  proxy->SetVersion(version);
  proxy->SetAuthentication((mode & 4) ? saUsernamePassword : saNoAuthentication);
  proxy->SetUsername(u"bob");
  proxy->SetPassword(u"secret");

  // Version 4 resolves names itself: only address literals go there, so the
  // target never asks a name server.
  String host = u"127.0.0.1";
  if (version != svSocks4) {
    static const char16_t* const kHosts[] = {u"127.0.0.1", u"files.example", u"::1", u"files.example"};
    host = kHosts[(mode >> 3) & 3];
  }

  auto handler = Create<test::TScriptedIOHandler>();
  handler->Open();
  handler->SetMaxReceive((mode >> 5) & 7);
  // A silent proxy would make the client wait for its read time-out.
  handler->SetReadTimeout(1);
  if (!replies.empty()) handler->QueueData(replies);
  handler->QueueClose();
  try {
    proxy->Connect(handler.get(), host, 2121);
  } catch (const EIdException&) {
  }
  return 0;
}
