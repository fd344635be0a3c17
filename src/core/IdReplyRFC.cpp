/*
 * Converts between a reply and its numbered lines, and decides which codes and which final lines
 * are acceptable. SetFormattedReply takes the code from the first line only, while FormattedReply
 * writes it in front of every text line.
 */
#include "core/IdReplyRFC.h"

#include "global/IdGlobal.h"

namespace vlk {

const TIdReplyClass& TIdReplyRFC::ClassType() {
  static const TIdReplyClass cls(u"TIdReplyRFC", &TIdReply::ClassType(), &MakeReplyOf<TIdReplyRFC>);
  return cls;
}

TStrings& TIdReplyRFC::FormattedReply() {
  TStrings& result = ClearFormattedReply();
  const int32_t code = NumericCode();
  const int32_t count = FText->Count();
  if (code < 1) {
    result.AddStrings(*FText);
    return result;
  }
  const String c = IntToStr(code);
  if (count == 0) {
    result.Add(c);
    return result;
  }
  for (int32_t i = 0; i < count - 1; ++i) result.Add(c + u"-" + FText->Strings(i));
  // Code 220 with lines A and B gives "220-A" and "220 B"; a single line skips the loop and gets
  // the blank form.
  result.Add(c + u" " + FText->Strings(count - 1));
  return result;
}

void TIdReplyRFC::SetFormattedReply(const TStrings& AValue) {
  Clear();
  if (AValue.Count() == 0) return;
  // Must precede the loop, because storing a new code empties the text.
  SetCode(Trim(AValue.Strings(0).substr(0, 3)));
  for (int32_t i = 0; i < AValue.Count(); ++i) {
    const String line = AValue.Strings(i);
    // "220 Ready" gives "Ready"; "220" or "220-" gives an empty line, so the line count is kept.
    FText->Add(line.size() > 4 ? line.substr(4) : String());
  }
}

bool TIdReplyRFC::IsValidCode(const String& ACode) const {
  const String code = Trim(ACode);
  if (code.empty()) return true;
  // Decimal digits only: the number parser would also take a sign or a
  // hexadecimal form ("$FA" is 250), which no server sends as a reply code.
  if (!AllDigits(code)) return false;
  const int32_t value = TrimmedStrToIntDef(code, 0);
  return value >= 100 && value <= 999;
}

// "226 Done" ends a reply, "226-More" does not. The length test also guards the index.
bool TIdReplyRFC::IsEndMarker(const String& ALine) const { return ALine.size() < 4 || ALine[3] == u' '; }

void TIdReplyRFC::RaiseReplyError() const { throw EIdReplyRFCError::CreateError(NumericCode(), FText->Text()); }

bool TIdReplyRFC::ReplyExists() const { return NumericCode() > 0 || FText->Count() > 0; }

}  // namespace vlk
