#include "ftp/IdReplyFTP.h"

#include "global/IdGlobal.h"

namespace vlk {

TIdReplyFTP::TIdReplyFTP(TCollection* ACollection, TIdReplies* AReplyTexts) : TIdReplyRFC(ACollection, AReplyTexts) {}

bool TIdReplyFTP::IsEndMarkerLine(const String& ALine) {
  if (ALine.size() < 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (ALine[i] < u'0' || ALine[i] > u'9') return false;
  }
  return ALine.size() == 3 || ALine[3] == u' ';
}

const TIdReplyClass& TIdReplyFTP::ClassType() {
  static const TIdReplyClass type(u"TIdReplyFTP", &TIdReplyRFC::ClassType(), &MakeReplyOf<TIdReplyFTP>);
  return type;
}

bool TIdReplyFTP::IsEndReply(const String& AReplyCode, const String& ALine) {
  return IsEndMarkerLine(ALine) && TextEqualsIgnoreCase(ALine.substr(0, 3), AReplyCode);
}

bool TIdReplyFTP::IsEndMarker(const String& ALine) const { return IsEndMarkerLine(ALine); }

TStrings& TIdReplyFTP::FormattedReply() {
  TStrings& r = ClearFormattedReply();
  const TStrings& text = Text();
  int32_t code = NumericCode();
  if (code < 1) {
    r.AddStrings(text);
    return r;
  }
  String c = Format(u"%d", {code});
  if (text.Count() == 0) {
    r.Add(c + u" ");
    return r;
  }
  int32_t last = text.Count() - 1;
  for (int32_t i = 0; i < last; ++i) {
    if (i > 0 && FReplyFormat == rfIndentMidLines) {
      r.Add(u" " + text.Strings(i));
    } else {
      r.Add(c + u"-" + text.Strings(i));
    }
  }
  r.Add(c + u" " + text.Strings(last));
  return r;
}

// The code is the first four characters trimmed ("123-" loses its dash);
// the first text line starts after the code and one separator; a further
// line that starts with the code gives its text the same way, and one that
// starts with a blank is an indented middle line (its text is the line
// without the indentation).
void TIdReplyFTP::SetFormattedReply(const TStrings& AValue) {
  Clear();
  if (AValue.Count() == 0) return;
  String first = AValue.Strings(0);
  // The first four characters, trimmed; "123-" loses its dash.
  String code = first.substr(0, 4);
  size_t b = 0, e = code.size();
  while (b < e && code[b] <= u' ') ++b;
  while (e > b && code[e - 1] <= u' ') --e;
  code = code.substr(b, e - b);
  if (code.size() >= 4 && code[3] == u'-') code.resize(3);
  SetCode(code);
  TStrings& text = Text();
  size_t skip = code.size() + 1;
  text.Add(first.size() > skip ? first.substr(skip) : String());
  FReplyFormat = rfNormal;
  for (int32_t i = 1; i < AValue.Count(); ++i) {
    String line = AValue.Strings(i);
    if (!code.empty() && StartsWithText(line, code)) {
      text.Add(line.size() > skip ? line.substr(skip) : String());
    } else if (!line.empty() && line[0] == u' ') {
      FReplyFormat = rfIndentMidLines;
      size_t k = 0;
      while (k < line.size() && line[k] <= u' ') ++k;
      text.Add(line.substr(k));
    } else {
      text.Add(line);
    }
  }
}

void TIdReplyFTP::RaiseReplyError() const {
  if (NumericCode() == 421) {
    throw EIdFTPServiceNotAvailable(NumericCode(), Text().Text());
  }
  TIdReplyRFC::RaiseReplyError();
}

void TIdReplyFTP::AssignTo(TPersistent* Dest) const {
  if (auto* d = dynamic_cast<TIdReplyFTP*>(Dest)) {
    d->SetNumericCode(NumericCode());
    d->FReplyFormat = FReplyFormat;
    d->Text().Assign(&Text());
    return;
  }
  TIdReplyRFC::AssignTo(Dest);
}

}  // namespace vlk
