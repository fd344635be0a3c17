// The command/response connection over the scripted in-memory handler:
// reply reading (split at every byte), code checks, the disconnect sequence,
// header writing, and the handler and intercept assignment rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/IdExceptionCore.h"
#include "core/IdIntercept.h"
#include "core/IdReplyRFC.h"
#include "core/IdTCPConnection.h"
#include "platform/rtl/Streams.h"
#include "support/ScriptedIOHandler.h"

using namespace vlk;
using vlk::test::TScriptedIOHandler;

namespace {

using Lines = std::vector<String>;

// Copies the lines into a vector, so that a whole reply can be compared with an expected list in
// one check.
Lines ToLines(const TStrings& s) {
  Lines out;
  for (int32_t i = 0; i < s.Count(); ++i) out.push_back(s.Strings(i));
  return out;
}

// A connection with an opened scripted handler that it owns.
struct Wired {
  std::unique_ptr<TIdTCPConnection> conn = Create<TIdTCPConnection>();
  // Owned by the connection, so this pointer is valid for as long as conn exists.
  TScriptedIOHandler* handler = nullptr;

  explicit Wired(const std::string& incoming = std::string()) {
    handler = CreateOwned<TScriptedIOHandler>(*conn);
    conn->SetIOHandler(handler);
    // Set after the handler is assigned, because assigning a handler can reset this flag, as the
    // AssigningHandlers test shows.
    conn->SetManagedIOHandler(true);
    handler->Open();
    if (!incoming.empty()) handler->QueueData(incoming);
  }
};

// Watches a component and notes when it is destroyed.
class DestroyWatch : public TComponent {
 public:
  // Asks the watched component to announce its destruction, which arrives in Notification below.
  // The watch does not own the component.
  explicit DestroyWatch(TComponent* watched) : FWatched(watched) { watched->FreeNotification(this); }
  // If the watched component is still alive, the request is withdrawn; otherwise that component
  // would later notify a watch that no longer exists.
  ~DestroyWatch() override {
    if (FWatched) FWatched->RemoveFreeNotification(this);
  }
  bool Destroyed() const { return FWatched == nullptr; }

 protected:
  // The pointer is compared because a removal notice can concern another component. Setting
  // FWatched to null records the destruction and also keeps the destructor from touching the dead
  // object.
  void Notification(TComponent* AComponent, TOperation Operation) override {
    if (Operation == opRemove && AComponent == FWatched) FWatched = nullptr;
    TComponent::Notification(AComponent, Operation);
  }

 private:
  TComponent* FWatched;
};

}  // namespace

TEST(TCPConnection, SendCmdChecksTheReplyCode) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<int16_t> allowed;
    // Because 0 marks the error cases, a case cannot use it as an expected reply code.
    int16_t result;  // 0: the reply error is expected
    int32_t errorCode;
    String errorText;
  };
  // An empty list accepts any code, even 500. With a list, one match is enough: 250 passes against
  // {200, 250}, while 550 raises an error with the text of both reply lines.
  const Case cases[] = {
      {"any code with an empty list", "500 Syntax error\r\n", {}, 500, 0, u""},
      {"code in a one-element list", "200 NOOP ok\r\n", {200}, 200, 0, u""},
      {"second code of the list", "250 done\r\n", {200, 250}, 250, 0, u""},
      {"code outside the list", "500 Syntax error\r\n", {200}, 0, 500, u"Syntax error\r\n"},
      {"multi-line error",
       "550-No such file\r\n550 Try again\r\n",
       {200, 250},
       0,
       550,
       u"No such file\r\nTry again\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wired w(c.reply);
    if (c.result != 0) {
      EXPECT_EQ(w.conn->SendCmd(u"NOOP", c.allowed), c.result);
    } else {
      try {
        w.conn->SendCmd(u"NOOP", c.allowed);
        ADD_FAILURE() << "no error";
      } catch (const EIdReplyRFCError& e) {
        EXPECT_EQ(e.ErrorCode(), c.errorCode);
        EXPECT_EQ(e.Message(), c.errorText);
      }
      // The whole reply is there for the caller to inspect.
      EXPECT_EQ(w.conn->LastCmdResult()->NumericCode(), c.errorCode);
    }
    // The command goes out exactly once, whether its reply is accepted or refused.
    EXPECT_EQ(w.handler->SentText(), "NOOP\r\n");
  }
}

TEST(TCPConnection, SingleValueAndTextFormsOfTheCodeCheck) {
  {
    Wired w("500 no\r\n");
    // A value of -1 switches the check off, so 500 is returned like any other code.
    EXPECT_EQ(w.conn->SendCmd(u"NOOP", -1), 500);
  }
  {
    Wired w("500 no\r\n");
    EXPECT_THROW(w.conn->SendCmd(u"NOOP", 200), EIdReplyRFCError);
  }
  {
    Wired w("250 ok\r\n");
    EXPECT_EQ(w.conn->SendCmd(u"CWD x", String(u"250")), u"250");
  }
  {
    Wired w("250 ok\r\n");
    // In the text form, an empty string plays the part that -1 plays in the numeric form. The code
    // that arrived is returned.
    EXPECT_EQ(w.conn->SendCmd(u"CWD x", String()), u"250");
  }
  {
    Wired w("550 no\r\n");
    EXPECT_THROW(w.conn->SendCmd(u"CWD x", String(u"250")), EIdReplyRFCError);
  }
  {
    // Both replies are already waiting, but each GetResponse takes one: the first call must stop
    // after "200 a" and leave "250 b" for the second.
    Wired w("200 a\r\n250 b\r\n");
    EXPECT_EQ(w.conn->GetResponse(std::vector<int16_t>{200, 250}), 200);
    EXPECT_EQ(w.conn->GetResponse(std::vector<int16_t>{200, 250}), 250);
    EXPECT_EQ(w.handler->SentText(), "");
  }
}

// A command is one line: CR, LF or NUL anywhere in it would make the peer
// see a second command, so both send forms refuse it and send nothing.
TEST(TCPConnection, CommandsWithLineBreaksAreNeverSent) {
  // The string with the NUL is given its length, 7: five characters, the NUL and the "b". Without
  // the length it would end at the NUL and become a valid command.
  for (const String& bad : {String(u"CWD a\r\nDELE b"), String(u"CWD a\nb"), String(u"CWD a\rb"),
                            String(u"CWD a\0b", 7), String(u"\r\n")}) {
    SCOPED_TRACE(StringToUtf8(bad));
    // One reply is queued for three calls. The two refused commands must not consume it, or the
    // last SendCmd would find no answer.
    Wired w("250 ok\r\n");
    EXPECT_THROW(w.conn->SendCmd(bad, 250), EIdInvalidCommandCharacter);
    EXPECT_THROW(w.conn->SendCmd(bad, String(u"250")), EIdInvalidCommandCharacter);
    EXPECT_EQ(w.handler->SentText(), "");
    // The connection is untouched: the next command goes out and is answered.
    EXPECT_EQ(w.conn->SendCmd(u"CWD a", 250), 250);
  }
}

TEST(TCPConnection, ReadsWholeRepliesWhateverTheReceiveSizes) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::pair<String, Lines>> replies;
  };
  // Four characters are cut from each line for the code and its separator, so "continued" leaves
  // "inued". A line with a space after the code ends the reply. The two-character line "xy" ends
  // it too and leaves an empty text, after which "211 c" is read as a reply of its own.
  const Case cases[] = {
      {"single line", "220 Ready\r\n", {{u"220", {u"Ready"}}}},
      {"three-line 211 with a continuation line",
       "211-a\r\ncontinued\r\n211 c\r\n",
       {{u"211", {u"a", u"inued", u"c"}}}},
      {"blank lines between reply lines are skipped", "220-a\r\n\r\n\r\n220 b\r\n", {{u"220", {u"a", u"b"}}}},
      {"LF line ends", "230-one\n230 two\n", {{u"230", {u"one", u"two"}}}},
      {"a short middle line ends the reply early",
       "211-a\r\nxy\r\n211 c\r\n",
       {{u"211", {u"a", u""}}, {u"211", {u"c"}}}},
      {"two replies back to back", "150 Opening\r\n226 Done\r\n", {{u"150", {u"Opening"}}, {u"226", {u"Done"}}}},
  };
  for (const Case& c : cases) {
    // Every receive size from one byte to the whole input is tried: "220 Ready\r\n" has 11 bytes
    // and gives 11 runs. Some sizes separate CR from LF or cut through the code, and the result
    // must be the same each time.
    for (int32_t chunk = 1; chunk <= static_cast<int32_t>(c.wire.size()); ++chunk) {
      SCOPED_TRACE(std::string(c.name) + ", receives of " + std::to_string(chunk));
      Wired w(c.wire);
      w.handler->SetMaxReceive(chunk);
      for (const auto& [code, text] : c.replies) {
        w.conn->GetResponse();
        // Checked after each reply, so reading too far into the following one is noticed as well.
        EXPECT_EQ(w.conn->LastCmdResult()->Code(), code);
        EXPECT_EQ(ToLines(w.conn->LastCmdResult()->Text()), text);
      }
    }
  }
}

TEST(TCPConnection, BadRepliesRaiseAndAFailedReadKeepsTheLastReply) {
  struct Case {
    const char* name;
    std::function<void(TScriptedIOHandler&)> script;
    std::function<void(TIdTCPConnection&)> expectFailure;
  };
  const Case cases[] = {
      {"not a reply code", [](TScriptedIOHandler& h) { h.QueueData("abc hello\r\n"); },
       [](TIdTCPConnection& c) {
         try {
           c.GetResponse();
           ADD_FAILURE() << "no error";
         } catch (const EIdException& e) {
           EXPECT_EQ(e.Message(), u"Reply Code is not valid: abc");
         }
       }},
      {"server closes inside a multi-line reply",
       [](TScriptedIOHandler& h) {
         // The hyphen promises another line, so closing the connection here leaves the reply
         // unfinished.
         h.QueueData("220-first line\r\n");
         h.QueueClose();
       },
       [](TIdTCPConnection& c) { EXPECT_THROW(c.GetResponse(), EIdConnClosedGracefully); }},
      {"a line over the handler's limit",
       [](TScriptedIOHandler& h) {
         // The limit is 64 characters. The first line is within it, but the second has 104, so the
         // read fails in the middle of the reply.
         h.SetMaxLineLength(64);
         h.QueueData("220-first line\r\n220-" + std::string(100, 'x') + "\r\n220 end\r\n");
       },
       [](TIdTCPConnection& c) { EXPECT_THROW(c.GetResponse(), EIdReadLnMaxLineLengthExceeded); }},
      {"server never answers",
       [](TScriptedIOHandler& h) {
         h.SetReadTimeout(1000);
         h.QueueTimeout();
       },
       [](TIdTCPConnection& c) {
         try {
           c.GetResponse();
           ADD_FAILURE() << "no error";
         } catch (const EIdReadTimeout& e) {
           EXPECT_EQ(e.Message(), u"Read timed out.");
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A complete reply is read first, so that there is a known last result which the failed read
    // could wrongly overwrite.
    Wired w("200 previous\r\n");
    w.conn->GetResponse();
    c.script(*w.handler);
    c.expectFailure(*w.conn);
    // The invalid code is left out because that line did arrive whole. The checks inside are for
    // reads that could not be completed.
    if (std::string(c.name) != "not a reply code") {
      EXPECT_EQ(w.conn->LastCmdResult()->Code(), u"200");
      EXPECT_EQ(ToLines(w.conn->LastCmdResult()->Text()), Lines{u"previous"});
      // Half a reply (or none) leaves no way to match the next bytes with
      // their command: the connection is closed and its input dropped.
      EXPECT_FALSE(w.conn->Connected());
      EXPECT_TRUE(w.handler->InputBufferIsEmpty());
    }
  }
}

TEST(TCPConnection, WithoutAHandler) {
  auto conn = Create<TIdTCPConnection>();
  EXPECT_FALSE(conn->Connected());
  // Each of these calls needs a handler and must raise the same specific error, not fail on a null
  // pointer.
  for (auto call : std::vector<std::function<void()>>{
           [&] { conn->SendCmd(u"NOOP"); },
           [&] { conn->GetResponse(); },
           [&] {
             TStringList header;
             conn->WriteHeader(header);
           },
       }) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const EIdNotConnected& e) {
      EXPECT_EQ(e.Message(), u"Not Connected");
    }
  }
  try {
    conn->CheckForGracefulDisconnect();
    ADD_FAILURE() << "no error";
  } catch (const EIdException& e) {
    // The handler above would also catch derived types such as EIdNotConnected. The class name
    // shows that the base class itself was raised here, unlike in the calls above.
    EXPECT_EQ(e.ClassName(), u"EIdException");
    EXPECT_EQ(e.Message(), u"Not Connected");
  }
  // With false the missing connection is not raised as an error.
  EXPECT_NO_THROW(conn->CheckForGracefulDisconnect(false));
  // Disconnecting without a handler has nothing to do and must not raise an error.
  EXPECT_NO_THROW(conn->Disconnect());
}

namespace {
// Says goodbye like a protocol would; can be told to fail doing so.
class GoodbyeConnection : public TIdTCPConnection {
 public:
  using TIdTCPConnection::TIdTCPConnection;
  bool FailGoodbye = false;
  int Goodbyes = 0;

 protected:
  // Counts the call and writes QUIT before it may throw, so a failing goodbye has still reached
  // the wire when the error starts.
  void DisconnectNotifyPeer() override {
    ++Goodbyes;
    IOHandler()->WriteLn(u"QUIT");
    if (FailGoodbye) throw EIdException(u"goodbye failed");
  }
};
}  // namespace

TEST(TCPConnection, DisconnectSequence) {
  struct Case {
    const char* name;
    bool open;
    bool notifyPeer;
    bool failGoodbye;
    int goodbyes;
    std::vector<TIdStatus> statuses;
  };
  // The last case asks for the peer to be notified, but the handler was never opened, so there is
  // no goodbye and no status. In the third case the error reaches the caller after both statuses
  // were reported and the handler was closed.
  const Case cases[] = {
      {"open, notifying the peer", true, true, false, 1, {hsDisconnecting, hsDisconnected}},
      {"open, without notifying", true, false, false, 0, {hsDisconnecting, hsDisconnected}},
      {"goodbye fails: closed all the same", true, true, true, 1, {hsDisconnecting, hsDisconnected}},
      {"handler never opened", false, true, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Create<GoodbyeConnection>();
    conn->FailGoodbye = c.failGoodbye;
    auto* h = CreateOwned<TScriptedIOHandler>(*conn);
    conn->SetIOHandler(h);
    if (c.open) {
      h->Open();
      h->SetSilentWhenExhausted(true);
    }
    std::vector<TIdStatus> statuses;
    int disconnected = 0;
    conn->SetOnStatus([&](TObject* sender, TIdStatus s, const String&) {
      // The reports must name the connection as their sender, not the handler underneath it.
      EXPECT_EQ(sender, conn.get());
      statuses.push_back(s);
    });
    conn->SetOnDisconnected([&](TObject*) { ++disconnected; });
    if (c.failGoodbye)
      EXPECT_THROW(conn->Disconnect(c.notifyPeer), EIdException);
    else
      conn->Disconnect(c.notifyPeer);
    EXPECT_EQ(conn->Goodbyes, c.goodbyes);
    EXPECT_EQ(statuses, c.statuses);
    // The event comes once for a connection that was open, and not at all for one that never was.
    EXPECT_EQ(disconnected, c.open ? 1 : 0);
    EXPECT_FALSE(h->Opened());
    // QUIT is expected in the failing case too, because it is written before the error is raised.
    EXPECT_EQ(h->SentText(), c.goodbyes ? "QUIT\r\n" : "");
  }
}

TEST(TCPConnection, WriteHeaderSendsEverythingInOneSend) {
  Wired w;
  TStringList header;
  header.Add(u"Name=Value");
  header.Add(u"A=B=C");
  header.Add(u"NoEquals");
  w.conn->WriteHeader(header);
  // The first equals sign of a line becomes a colon and a space, and later ones stay: "A=B=C"
  // gives "A: B=C". A line without one is sent unchanged. The empty line at the end closes the
  // header.
  EXPECT_EQ(w.handler->SentText(), "Name: Value\r\nA: B=C\r\nNoEquals\r\n\r\n");
  EXPECT_EQ(w.handler->SendBlocks().size(), 1u);
  // The write buffer that WriteHeader opened for itself must be closed again, or later writes
  // would be held back.
  EXPECT_FALSE(w.handler->WriteBufferingActive());

  // Inside the caller's own write buffer nothing is sent until it closes it.
  w.handler->ClearSent();
  // The caller's buffer is already open when WriteHeader runs. WriteHeader must neither flush it
  // nor close it, so the text appears when the caller closes it.
  w.handler->WriteBufferOpen();
  w.conn->WriteHeader(header);
  EXPECT_EQ(w.handler->SentText(), "");
  w.handler->WriteBufferClose();
  EXPECT_EQ(w.handler->SentText(), "Name: Value\r\nA: B=C\r\nNoEquals\r\n\r\n");
}

TEST(TCPConnection, WriteRFCStringsStuffsDotsAndEndsWithADotLine) {
  Wired w;
  TStringList lines;
  lines.Add(u"a");
  // A leading dot is doubled so that the receiver cannot take the line for the end mark. The
  // single dot on a line of its own is added after the last line.
  lines.Add(u".hidden");
  w.conn->WriteRFCStrings(lines);
  EXPECT_EQ(w.handler->SentText(), "a\r\n..hidden\r\n.\r\n");
}

TEST(TCPConnection, HandlerProgressIsReportedByTheConnection) {
  Wired w("0123456789");
  std::vector<std::string> events;
  w.conn->SetOnWorkBegin([&](TObject* s, TWorkMode m, int64_t max) {
    EXPECT_EQ(s, w.conn.get());
    // The mode is written as a number: in the events expected below, 0 stands for reading and 1
    // for writing.
    events.push_back("begin " + std::to_string(m) + " " + std::to_string(max));
  });
  w.conn->SetOnWork([&](TObject* s, TWorkMode m, int64_t n) {
    EXPECT_EQ(s, w.conn.get());
    events.push_back("work " + std::to_string(m) + " " + std::to_string(n));
  });
  w.conn->SetOnWorkEnd([&](TObject*, TWorkMode m) { events.push_back("end " + std::to_string(m)); });
  int handlerEvents = 0;
  // A handler's own event stays silent while the connection is its work target, so each step is
  // reported in one place and not twice.
  w.handler->SetOnWork([&](TObject*, TWorkMode, int64_t) { ++handlerEvents; });
  EXPECT_EQ(w.handler->WorkTarget(), w.conn.get());
  TMemoryStream stream;
  w.handler->ReadStream(stream, 10, false);
  TMemoryStream upload;
  upload.WriteBuffer("abc", 3);
  // WriteBuffer has left the position at the end of the stream, yet all 3 bytes are expected to be
  // sent and reported.
  w.handler->Write(upload);
  EXPECT_EQ(events, (std::vector<std::string>{"begin 0 10", "work 0 10", "end 0", "begin 1 3", "work 1 3", "end 1"}));
  EXPECT_EQ(handlerEvents, 0);
}

TEST(TCPConnection, AssigningHandlers) {
  auto conn = Create<TIdTCPConnection>();
  // A managed handler is freed when another one takes its place.
  auto* managed = CreateOwned<TScriptedIOHandler>(*conn);
  // The managed handler is freed inside SetIOHandler, so its own pointer cannot be used afterwards
  // to find out what happened. The watch can still be asked.
  DestroyWatch watchManaged(managed);
  conn->SetIOHandler(managed);
  conn->SetManagedIOHandler(true);
  auto user = Create<TScriptedIOHandler>();
  conn->SetIOHandler(user.get());
  EXPECT_TRUE(watchManaged.Destroyed());
  // The flag belonged to the handler that was replaced. If it stayed set, the connection would
  // later free a handler that this test owns.
  EXPECT_FALSE(conn->ManagedIOHandler());
  EXPECT_EQ(conn->IOHandler(), user.get());
  // The scripted handler is not a socket handler, so there is no socket to return although a
  // handler is assigned.
  EXPECT_EQ(conn->Socket(), nullptr);

  // A user's handler is only let go of: it survives with its WorkTarget cleared.
  conn->SetIOHandler(nullptr);
  EXPECT_EQ(user->WorkTarget(), nullptr);

  // A handler destroyed behind the connection's back is forgotten.
  conn->SetIOHandler(user.get());
  // The flag is set although this test owns the handler. When the handler is destroyed, both the
  // pointer and the flag have to go, or the connection could try to free it a second time.
  conn->SetManagedIOHandler(true);
  user.reset();
  EXPECT_EQ(conn->IOHandler(), nullptr);
  EXPECT_FALSE(conn->ManagedIOHandler());
  EXPECT_FALSE(conn->Connected());
}

TEST(TCPConnection, InterceptRules) {
  auto conn = Create<TIdTCPConnection>();
  auto mine = Create<TIdConnectionIntercept>();
  auto other = Create<TIdConnectionIntercept>();
  conn->SetIntercept(mine.get());
  EXPECT_EQ(conn->Intercept(), mine.get());

  // The connection's intercept goes to a handler that has none.
  auto plain = Create<TScriptedIOHandler>();
  // The assignment passes the intercept on, although it was given to the connection before this
  // handler was there.
  conn->SetIOHandler(plain.get());
  EXPECT_EQ(plain->Intercept(), mine.get());
  conn->SetIOHandler(nullptr);

  // A handler that already has another intercept is refused; nothing changes.
  auto taken = Create<TScriptedIOHandler>();
  taken->SetIntercept(other.get());
  try {
    conn->SetIOHandler(taken.get());
    ADD_FAILURE() << "accepted";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"The IOHandler already has a different Intercept assigned");
  }
  EXPECT_EQ(conn->IOHandler(), nullptr);

  // With a handler assigned, the connection reports the handler's intercept,
  // and cannot be given a different one.
  conn->SetIntercept(nullptr);
  // The same handler is accepted now, because the connection no longer has an intercept of its own
  // that could conflict.
  conn->SetIOHandler(taken.get());
  EXPECT_EQ(conn->Intercept(), other.get());
  // Raises an error instead of replacing the intercept that came with the handler.
  EXPECT_THROW(conn->SetIntercept(mine.get()), EIdException);
  conn->SetIOHandler(nullptr);

  // A destroyed intercept is forgotten.
  conn->SetIntercept(mine.get());
  // The intercept is destroyed while the connection still refers to it, so the reference has to be
  // cleared or the next call would return a dead object.
  mine.reset();
  EXPECT_EQ(conn->Intercept(), nullptr);
}

TEST(TCPConnection, CreateIOHandlerRefusesWhileConnected) {
  // The handler was opened and has unread input, so the connection counts as connected and its
  // handler must not be exchanged.
  Wired w("pending data keeps it connected");
  EXPECT_TRUE(w.conn->Connected());
  try {
    w.conn->CreateIOHandler(&TScriptedIOHandler::ClassType());
    ADD_FAILURE() << "accepted";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Cannot change a connected IOHandler.");
  }
  // The refusal has to come before the current handler is released, so the same object is still in
  // place.
  EXPECT_EQ(w.conn->IOHandler(), w.handler);
}

TEST(TCPConnection, GreetingIsACopyAndRepliesAreOfTheReplyClass) {
  auto conn = Create<TIdTCPConnection>();
  EXPECT_EQ(conn->Greeting()->ClassName(), u"TIdReplyRFC");
  EXPECT_EQ(conn->LastCmdResult()->ClassName(), u"TIdReplyRFC");
  TIdReplyRFC hello;
  hello.SetReply(220, u"Hello");
  conn->SetGreeting(hello);
  // Changed after the assignment. Had the connection kept a reference to this object, its greeting
  // would now read "221 Bye".
  hello.SetReply(221, u"Bye");
  EXPECT_EQ(conn->Greeting()->DisplayName(), u"220 Hello");
}

TEST(TCPConnection, DestructionFreesAManagedHandlerAndReleasesAUsersHandler) {
  // Declared outside the inner blocks, so it outlives the connection it is assigned to and can be
  // examined afterwards.
  auto user = Create<TScriptedIOHandler>();
  DestroyWatch* watch = nullptr;
  auto watchOwner = std::make_unique<TComponent>();
  {
    auto conn = Create<TIdTCPConnection>();
    auto* managed = CreateOwned<TScriptedIOHandler>(*conn);
    watch = new DestroyWatch(managed);
    // The owner takes over the watch and deletes it at the end of the test. The watch has to
    // outlive the inner block, because it is asked for its result afterwards.
    watchOwner->InsertComponent(watch);
    conn->SetIOHandler(managed);
    conn->SetManagedIOHandler(true);
    // Left open on purpose: the connection's destructor has to deal with a handler that is still
    // in use.
    managed->Open();
  }
  EXPECT_TRUE(watch->Destroyed());
  {
    auto conn = Create<TIdTCPConnection>();
    conn->SetIOHandler(user.get());
    user->Open();
  }
  // The user's handler is closed and detached when the connection is destroyed, but not freed, so
  // these calls still reach a living object.
  EXPECT_FALSE(user->Opened());
  EXPECT_EQ(user->WorkTarget(), nullptr);
}
