// The proxy objects themselves: defaults, copying, chains and their guard
// against loops, the hooks a proxy does not offer, and how a socket handler
// holds its proxy.
#include <gtest/gtest.h>

#include <string>

#include "core/IdIOHandlerStack.h"
#include "platform/rtl/ScopeExit.h"
#include "proxy/IdSocks.h"
#include "stack/IdStack.h"
#include "support/Loopback.h"
#include "support/ScriptedIOHandler.h"

namespace vlk {
namespace {

using test::TScriptedIOHandler;

// The socket stack for every test of this program: the version 4 requests
// resolve host names and the socket handlers need sockets.
class StackEnvironment : public ::testing::Environment {
 public:
  // The stack usage begins here and not at static initialisation: googletest calls SetUp before
  // the first test and TearDown after the last, so the stack is held for the whole run and
  // released before the program's statics go.
  void SetUp() override { FUsage = std::make_unique<TIdStackUsage>(); }
  void TearDown() override { FUsage.reset(); }

 private:
  std::unique_ptr<TIdStackUsage> FUsage;
};
// googletest takes ownership of the environment, so nothing here deletes it. The variable exists
// only to make the registration run during static initialisation, before the tests start.
[[maybe_unused]] ::testing::Environment* const gStack = ::testing::AddGlobalTestEnvironment(new StackEnvironment);

std::string Utf8(const String& s) { return StringToUtf8(s); }

// A proxy that offers nothing but a connect that records its hops.
class TRecordingProxy : public TIdCustomTransparentProxy {
 public:
  using TIdCustomTransparentProxy::TIdCustomTransparentProxy;
  bool Enabled() const override { return FOn; }
  // The new proxy starts with FOn true and FLog null, whatever this one holds; its log has to be
  // set before it can record a hop.
  std::unique_ptr<TIdCustomTransparentProxy> CreateOfSameClass() const override { return Create<TRecordingProxy>(); }
  bool FOn = true;
  // Not owned. OpenThroughProxy writes through it without a check, so a test that connects must
  // set it first.
  std::string* FLog = nullptr;

 protected:
  // Appends one hop as "name->host:port " with a trailing space and leaves the handler alone, so a
  // chain can be followed without a network. A proxy named first that is sent to p2, port 1082,
  // adds "first->p2:1082 ".
  void OpenThroughProxy(TIdIOHandler*, const String& AHost, uint16_t APort, TIdIPVersion) override {
    *FLog += Utf8(Name()) + "->" + Utf8(AHost) + ":" + std::to_string(APort) + " ";
  }
};

TEST(SocksInfo, StartsOffOnPort1080WithoutAuthentication) {
  auto proxy = Create<TIdSocksInfo>();
  EXPECT_EQ(proxy->Version(), svNoSocks);
  EXPECT_EQ(proxy->Port(), 1080);
  EXPECT_EQ(proxy->IPVersion(), Id_IPv4);
  EXPECT_EQ(proxy->Authentication(), saNoAuthentication);
  EXPECT_FALSE(proxy->Enabled());
  // No host is set here, so the version alone decides whether the proxy counts as enabled.
  for (TSocksVersion v : {svSocks4, svSocks4A, svSocks5}) {
    proxy->SetVersion(v);
    EXPECT_TRUE(proxy->Enabled());
  }
}

TEST(SocksInfo, AssignCopiesTheSettingsButNotTheChain) {
  auto next = Create<TIdSocksInfo>();
  auto source = Create<TIdSocksInfo>();
  source->SetHost(u"proxy.example");
  source->SetPort(1081);
  source->SetIPVersion(Id_IPv6);
  source->SetUsername(u"bob");
  source->SetPassword(u"s3cret");
  source->SetVersion(svSocks5);
  source->SetAuthentication(saUsernamePassword);
  // Linked only so that the source has a chain that the copy can be seen not to take over.
  source->SetChainedProxy(next.get());
  auto copy = Create<TIdSocksInfo>();
  copy->Assign(source.get());
  EXPECT_EQ(Utf8(copy->Host()), "proxy.example");
  EXPECT_EQ(copy->Port(), 1081);
  EXPECT_EQ(copy->IPVersion(), Id_IPv6);
  EXPECT_EQ(Utf8(copy->Username()), "bob");
  EXPECT_EQ(Utf8(copy->Password()), "s3cret");
  EXPECT_EQ(copy->Version(), svSocks5);
  EXPECT_EQ(copy->Authentication(), saUsernamePassword);
  EXPECT_EQ(copy->ChainedProxy(), nullptr);

  // From a proxy of another class only the common settings come over.
  auto other = Create<TRecordingProxy>();
  other->SetHost(u"other.example");
  copy->Assign(other.get());
  EXPECT_EQ(Utf8(copy->Host()), "other.example");
  // The version is still the one from the first Assign: a recording proxy has no SOCKS version to
  // give, and the copy must not fall back to its default.
  EXPECT_EQ(copy->Version(), svSocks5);
}

TEST(ProxyChain, EachHopReachesTheNextProxyAndTheLastOneTheHost) {
  std::string log;
  auto first = Create<TRecordingProxy>();
  auto second = Create<TRecordingProxy>();
  auto third = Create<TRecordingProxy>();
  for (auto* p : {first.get(), second.get(), third.get()}) p->FLog = &log;
  first->SetName(u"first");
  second->SetName(u"second");
  third->SetName(u"third");
  second->SetHost(u"p2");
  second->SetPort(1082);
  third->SetHost(u"p3");
  third->SetPort(1083);
  first->SetChainedProxy(second.get());
  second->SetChainedProxy(third.get());
  auto handler = Create<TScriptedIOHandler>();
  // Each proxy is asked to reach the address of the one after it: first gets p2:1082 from second,
  // second gets p3:1083 from third, and third, having no successor, gets the real target. The
  // first proxy's own address never shows up in the log.
  first->Connect(handler.get(), u"files.example", 21);
  EXPECT_EQ(log, "first->p2:1082 second->p3:1083 third->files.example:21 ");

  // A disabled link ends the chain there.
  log.clear();
  // With third off, second becomes the last hop and is given files.example:21 itself; p3:1083 is
  // no longer used although the link was never cleared by the test.
  third->FOn = false;
  first->Connect(handler.get(), u"files.example", 21);
  EXPECT_EQ(log, "first->p2:1082 second->files.example:21 ");
}

TEST(ProxyChain, ALoopIsRefusedAndTheChainStaysAsItWas) {
  auto a = Create<TIdSocksInfo>();
  auto b = Create<TIdSocksInfo>();
  auto c = Create<TIdSocksInfo>();
  a->SetChainedProxy(b.get());
  b->SetChainedProxy(c.get());
  struct Case {
    TIdSocksInfo* From;
    TIdSocksInfo* To;
  };
  // The chain is a to b to c, so these links would close a loop over three proxies, over two, and
  // of a proxy with itself. In the last case a already has a link, to b, which the refusal must
  // keep.
  for (const Case k : {Case{c.get(), a.get()}, Case{c.get(), b.get()}, Case{a.get(), a.get()}}) {
    TIdCustomTransparentProxy* before = k.From->ChainedProxy();
    try {
      k.From->SetChainedProxy(k.To);
      // ADD_FAILURE records the failure and goes on, where FAIL would leave the test and skip the
      // remaining cases.
      ADD_FAILURE() << "loop accepted";
    } catch (const EIdTransparentProxyCircularLink& e) {
      EXPECT_EQ(Utf8(e.Message()), "TIdSocksInfo: Circular links are not allowed");
    }
    EXPECT_EQ(k.From->ChainedProxy(), before);
  }
  EXPECT_EQ(a->ChainedProxy(), b.get());
  EXPECT_EQ(b->ChainedProxy(), c.get());
}

TEST(ProxyChain, ALinkIsForgottenWhenItsProxyIsDestroyedOrReplaced) {
  auto a = Create<TIdSocksInfo>();
  auto b = Create<TIdSocksInfo>();
  auto c = Create<TIdSocksInfo>();
  a->SetChainedProxy(b.get());
  // Replacing the link has to drop the tie to b as well, or the destruction of b below could clear
  // a link that now points to c.
  a->SetChainedProxy(c.get());
  b.reset();  // no longer linked: nothing to tell
  EXPECT_EQ(a->ChainedProxy(), c.get());
  // Chained proxies are not owned by the proxy before them, so the destruction of c must reset the
  // link in a; otherwise a would keep a dangling pointer.
  c.reset();
  EXPECT_EQ(a->ChainedProxy(), nullptr);
}

TEST(TransparentProxy, HooksAProxyDoesNotOfferRaiseTheirErrors) {
  // This class overrides none of the hooks called below, so the calls reach the defaults of the
  // base class.
  auto base = Create<TRecordingProxy>();
  auto v4 = Create<TIdSocksInfo>();
  v4->SetVersion(svSocks4);
  auto handler = Create<TScriptedIOHandler>();
  TIdSocketHandle handle;
  TIdBytes buffer;
  String ip;
  uint16_t port = 0;
  TIdIPVersion version = Id_IPv4;
  const std::string noBind = "Transparent proxy cannot bind.";
  const std::string noUDP = "UDP Not supported by this proxy.";
  // The version 4 text differs from the base text, so a SOCKS 4 call that merely fell through to
  // the base class would fail the comparison.
  const std::string noUDP4 = "UDP is not support in this SOCKS version.";
  struct Case {
    const char* Name;
    std::function<void()> Call;
    std::string Message;
  };
  // The calls capture the locals above by reference and run only in the loop below, so those
  // locals must be declared before the table and outlive it.
  const Case cases[] = {
      {"base Bind", [&] { base->Bind(handler.get(), 0); }, noBind},
      {"base Listen", [&] { base->Listen(handler.get(), 0); }, noBind},
      {"base OpenUDP", [&] { base->OpenUDP(&handle); }, noUDP},
      {"base CloseUDP", [&] { base->CloseUDP(&handle); }, noUDP},
      {"base SendToUDP", [&] { base->SendToUDP(&handle, u"127.0.0.1", 9, Id_IPv4, buffer); }, noUDP},
      {"base RecvFromUDP", [&] { base->RecvFromUDP(&handle, buffer, ip, port, version, 0); }, noUDP},
      {"v4 OpenUDP", [&] { v4->OpenUDP(&handle); }, noUDP4},
      {"v4 SendToUDP", [&] { v4->SendToUDP(&handle, u"127.0.0.1", 9, Id_IPv4, buffer); }, noUDP4},
      {"v4 RecvFromUDP", [&] { v4->RecvFromUDP(&handle, buffer, ip, port, version, 0); }, noUDP4},
      // Binding needs a socket handler to connect to the proxy server.
      {"v4 Bind on a handler without socket", [&] { v4->Bind(handler.get(), 0); }, noBind},
  };
  for (const Case& c : cases) {
    try {
      c.Call();
      ADD_FAILURE() << c.Name << " did not raise";
    } catch (const EIdException& e) {
      EXPECT_EQ(Utf8(e.Message()), c.Message) << c.Name;
    }
  }
}

// ---- The socket handler's proxy

TEST(SocketHandlerProxy, AFreshHandlerHasItsOwnDisabledSocksProxyAndConnectsDirectly) {
  uint16_t port = 0;
  test::UniqueFd listener = test::ListenLoopback(port);
  auto handler = Create<TIdIOHandlerStack>();
  auto* proxy = dynamic_cast<TIdSocksInfo*>(handler->TransparentProxy());
  ASSERT_NE(proxy, nullptr);
  EXPECT_FALSE(proxy->Enabled());
  EXPECT_EQ(proxy->Owner(), nullptr);
  EXPECT_EQ(handler->TransparentProxy(), proxy);
  handler->SetHost(u"127.0.0.1");
  handler->SetPort(port);
  // Open can finish before anyone accepts, because the listening socket queues the connection;
  // that lets one thread play both ends.
  handler->Open();
  // The wait is bounded, so a connection that never arrives fails the test and does not hang it.
  test::UniqueFd peer = test::AcceptWithin(listener.Get(), std::chrono::seconds(5));
  ASSERT_TRUE(peer.Valid());
  ASSERT_TRUE(test::SendAll(peer.Get(), "hello"));
  EXPECT_EQ(Utf8(handler->ReadString(5)), "hello");
}

TEST(SocketHandlerProxy, AnOwnedProxyIsReferencedAnUnownedOneCopied) {
  TComponent owner;
  // Having an owner is what makes the handler keep a reference to this proxy; the loose one below
  // has none and is copied.
  auto* shared = CreateOwned<TIdSocksInfo>(owner);
  shared->SetVersion(svSocks5);
  auto handler = Create<TIdIOHandlerStack>();
  handler->SetTransparentProxy(shared);
  EXPECT_EQ(handler->TransparentProxy(), shared);

  auto loose = Create<TIdSocksInfo>();
  loose->SetVersion(svSocks4A);
  loose->SetHost(u"proxy.example");
  handler->SetTransparentProxy(loose.get());
  TIdCustomTransparentProxy* copy = handler->TransparentProxy();
  // A different object with the same host and version shows a real copy of the same class, not a
  // reference to the loose proxy.
  EXPECT_NE(copy, loose.get());
  EXPECT_EQ(Utf8(copy->Host()), "proxy.example");
  EXPECT_EQ(dynamic_cast<TIdSocksInfo*>(copy)->Version(), svSocks4A);
  // The copy outlives the original.
  loose.reset();
  EXPECT_EQ(Utf8(handler->TransparentProxy()->Host()), "proxy.example");

  // Back to a referenced proxy, which is forgotten when destroyed.
  handler->SetTransparentProxy(shared);
  TComponent::Destroy(shared);
  // The destroyed proxy was set to svSocks5, so svNoSocks here means the handler dropped the
  // reference and made a new implicit proxy when asked.
  auto* fresh = dynamic_cast<TIdSocksInfo*>(handler->TransparentProxy());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Version(), svNoSocks);
}

// The handlers know proxies only through their base: the class of the
// implicit one is whatever the proxy library registered, and without one a
// handler has none and connects directly.
TEST(SocketHandlerProxy, TheImplicitProxyIsOfTheRegisteredClassOrNone) {
  // The call returns the factory that was registered before. The registration is global to the
  // process, so it has to be put back for the other tests.
  const TIdTransparentProxyFactory socks = SetDefaultTransparentProxyClass(
      []() -> std::unique_ptr<TIdCustomTransparentProxy> { return Create<TRecordingProxy>(); });
  // Set up before the first assertion: a failing ASSERT returns from the test at once, and the
  // restore still runs then.
  const auto restore = ScopeExit([socks] { SetDefaultTransparentProxyClass(socks); });
  ASSERT_NE(socks, nullptr) << "the SOCKS client registers itself";
  auto recording = Create<TIdIOHandlerStack>();
  EXPECT_NE(dynamic_cast<TRecordingProxy*>(recording->TransparentProxy()), nullptr);

  SetDefaultTransparentProxyClass(nullptr);
  uint16_t port = 0;
  test::UniqueFd listener = test::ListenLoopback(port);
  auto plain = Create<TIdIOHandlerStack>();
  // The handler is created after the factory was cleared, so there is nothing to build an implicit
  // proxy from.
  EXPECT_EQ(plain->TransparentProxy(), nullptr);
  plain->SetHost(u"127.0.0.1");
  plain->SetPort(port);
  plain->Open();
  test::UniqueFd peer = test::AcceptWithin(listener.Get(), std::chrono::seconds(5));
  EXPECT_TRUE(peer.Valid());
}

}  // namespace
}  // namespace vlk
