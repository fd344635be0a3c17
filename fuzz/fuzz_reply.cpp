// Replies on a control connection as a server sends them: the bytes arrive
// through a scripted I/O handler (in pieces of a chosen size) and are read
// one reply after the other, by the FTP client's multi-line rules or by the
// generic numbered form. The same lines also go straight into the reply
// classes' parsers, in both FTP formats.
//
// Input: byte 0 picks the reader and the receive size, the rest is what the
// server sends. Expected failures: the library's own EIdException family
// (invalid reply codes, a reply code the caller does not accept, an over-long
// line, the peer closing). Anything else escapes and counts as a fault.
#include <cstdint>
#include <memory>

#include "FuzzSupport.h"
#include "core/IdReplyRFC.h"
#include "core/IdTCPConnection.h"
#include "ftp/IdFTP.h"
#include "ftp/IdReplyFTP.h"
#include "support/ScriptedIOHandler.h"

using namespace vlk;

namespace {

// Reads replies until the script runs out (the handler then reports the
// peer closing) or one of them fails.
void ReadReplies(TIdTCPConnection& AConn, test::TScriptedIOHandler& AHandler, bool ACheckCode) {
  for (int i = 0; i < 64; ++i) {
    try {
      if (ACheckCode) {
        AConn.GetResponse(std::vector<int16_t>{200, 226, 250});
      } else {
        AConn.GetResponse(std::vector<int16_t>{});
      }
      TIdReply* r = AConn.LastCmdResult();
      (void)r->NumericCode();
      (void)r->DisplayName();
      (void)r->FormattedReply();
    } catch (const EIdConnClosedGracefully&) {
      return;
    } catch (const EIdException&) {
      // A bad reply ends the session as far as this input goes once the
      // handler has nothing more to read.
      if (AHandler.InputBufferIsEmpty() && !AHandler.Connected()) return;
    }
  }
}

void ParseLines(TIdReply& AReply, const TStrings& ALines) {
  try {
    AReply.SetFormattedReply(ALines);
    (void)AReply.FormattedReply();
    (void)AReply.DisplayName();
    (void)AReply.ReplyExists();
  } catch (const EIdException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> wire = in.Rest();

  std::unique_ptr<TIdTCPConnection> conn;
  if (mode & 1) {
    conn = Create<TIdFTP>();
  } else {
    conn = Create<TIdTCPConnection>();
  }
  auto* handler = CreateOwned<test::TScriptedIOHandler>(*conn);
  conn->SetIOHandler(handler);
  conn->SetManagedIOHandler(true);
  handler->Open();
  handler->SetMaxReceive((mode >> 1) & 7);
  // Lines longer than this raise instead of growing without bound.
  handler->SetMaxLineLength(1024);
  handler->QueueData(wire);
  ReadReplies(*conn, *handler, (mode & 16) != 0);

  TStringList lines;
  fuzz::SplitLines(fuzz::Latin1(wire), lines);
  TIdReplyFTP ftp;
  ftp.SetReplyFormat((mode & 32) ? rfIndentMidLines : rfNormal);
  ParseLines(ftp, lines);
  TIdReplyRFC rfc;
  ParseLines(rfc, lines);
  return 0;
}
