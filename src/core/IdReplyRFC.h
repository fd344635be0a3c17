// Replies in the numbered multi-line form of the line-oriented Internet
// protocols: "123-first", further lines, "123 last"; a single line is
// "123 text".
#pragma once

#include <cstdint>

#include "core/IdReply.h"

namespace vlk {

// A reply code the caller did not accept, with the server's own words as the
// message.
class EIdReplyRFCError : public EIdReplyError {
 public:
  EIdReplyRFCError(int32_t AErrorCode, String AReplyMessage)
      : EIdReplyError(std::move(AReplyMessage)), FErrorCode(AErrorCode) {}
  static EIdReplyRFCError CreateError(int32_t AErrorCode, const String& AReplyMessage) {
    return EIdReplyRFCError(AErrorCode, AReplyMessage);
  }
  int32_t ErrorCode() const { return FErrorCode; }
  String ClassName() const override { return u"EIdReplyRFCError"; }

 private:
  int32_t FErrorCode;
};

class TIdReplyRFC : public TIdReply {
 public:
  using TIdReply::TIdReply;

  static const TIdReplyClass& ClassType();

  // The text lines with "C-" before every line but the last and "C " before
  // the last (C the numeric code); just "C" without text; the bare lines
  // when there is no code.
  TStrings& FormattedReply() override;
  // The code is the first three characters of the first line, trimmed (an
  // invalid one raises "Reply Code is not valid: %s"); every line from its
  // fifth character on becomes a text line.
  void SetFormattedReply(const TStrings& AValue) override;
  // A code of three decimal digits from 100 to 999, or an empty or blank code.
  bool IsValidCode(const String& ACode) const override;
  // A line shorter than 4 characters or with a blank as its 4th character.
  bool IsEndMarker(const String& ALine) const override;
  // EIdReplyRFCError with NumericCode and the text lines, each followed by CR LF.
  [[noreturn]] void RaiseReplyError() const override;
  bool ReplyExists() const override;

  String ClassName() const override { return u"TIdReplyRFC"; }
};

}  // namespace vlk
