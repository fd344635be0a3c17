// FTP replies: the RFC multi-line form with FTP's refinements (middle lines
// that are merely indented, as in FEAT and HELP answers) and the 421 reply,
// which ends the session and raises its own error.
#pragma once

#include "core/IdReplyRFC.h"

namespace vlk {

// 421: the server closes the control connection.
VLK_DECLARE_EXCEPTION(EIdFTPServiceNotAvailable, EIdReplyRFCError);

enum TIdReplyRFCFormat { rfNormal, rfIndentMidLines };

class TIdReplyFTP : public TIdReplyRFC {
 public:
  explicit TIdReplyFTP(TCollection* ACollection = nullptr, TIdReplies* AReplyTexts = nullptr);

  static const TIdReplyClass& ClassType();

  TIdReplyRFCFormat ReplyFormat() const { return FReplyFormat; }
  void SetReplyFormat(TIdReplyRFCFormat AValue) { FReplyFormat = AValue; }

  // A line of three digits alone, or three digits and a blank.
  static bool IsEndMarkerLine(const String& ALine);
  // IsEndMarkerLine holds and the digits are AReplyCode.
  static bool IsEndReply(const String& AReplyCode, const String& ALine);

  bool IsEndMarker(const String& ALine) const override;
  // The wire lines: "C-" before every line but the last ("C " before it);
  // with rfIndentMidLines the middle lines start with a blank instead.
  TStrings& FormattedReply() override;
  // Parses the wire lines of one reply (see the .cpp for the rules).
  void SetFormattedReply(const TStrings& AValue) override;
  // 421 raises EIdFTPServiceNotAvailable, every other code EIdReplyRFCError.
  [[noreturn]] void RaiseReplyError() const override;

  String ClassName() const override { return u"TIdReplyFTP"; }

 protected:
  // Another TIdReplyFTP receives the code, the format and the text.
  void AssignTo(TPersistent* Dest) const override;

  TIdReplyRFCFormat FReplyFormat = rfNormal;
};

}  // namespace vlk
