// A server's reply to a command on a line-oriented control connection: a
// code and text lines. TIdReply is protocol-neutral; the numbered multi-line
// form lives in TIdReplyRFC and the FTP rules in TIdReplyFTP. TIdReplies is a
// collection of replies used as a table of default texts per code.
#pragma once

#include <cstdint>
#include <memory>

#include "global/IdException.h"
#include "platform/rtl/Collections.h"
#include "platform/rtl/StringLists.h"

namespace vlk {

inline constexpr char16_t RSReplyInvalidCode[] = u"Reply Code is not valid: %s";
inline constexpr char16_t RSReplyCodeAlreadyExists[] = u"Reply Code already exists: %s";

// Raised for reply codes a command does not accept.
VLK_DECLARE_EXCEPTION(EIdReplyError, EIdException);

class TIdReply;
class TIdReplies;

// A reply class passed as a value: its name, its base class and how to make
// one. Connections and reply tables create their replies through it.
class TIdReplyClass {
 public:
  using TFactory = std::unique_ptr<TIdReply> (*)(TCollection* ACollection, TIdReplies* AReplyTexts);
  TIdReplyClass(String AName, const TIdReplyClass* AParent, TFactory AFactory)
      : FName(std::move(AName)), FParent(AParent), FFactory(AFactory) {}
  const String& ClassName() const { return FName; }
  const TIdReplyClass* Parent() const { return FParent; }
  // True for this class itself and every class derived from ABase.
  bool InheritsFrom(const TIdReplyClass& ABase) const;
  // A new reply inside ACollection (nullptr: stand-alone) using AReplyTexts
  // (nullptr: none) as its table of default texts.
  std::unique_ptr<TIdReply> CreateWithReplyTexts(TCollection* ACollection, TIdReplies* AReplyTexts) const {
    return FFactory(ACollection, AReplyTexts);
  }

 private:
  String FName;
  const TIdReplyClass* FParent;
  TFactory FFactory;
};

// The factory of a reply class T.
template <typename T>
std::unique_ptr<TIdReply> MakeReplyOf(TCollection* ACollection, TIdReplies* AReplyTexts) {
  return std::make_unique<T>(ACollection, AReplyTexts);
}

class TIdReply : public TCollectionItem {
 public:
  // Create: a reply in ACollection (nullptr: stand-alone) without a table of
  // default texts.
  explicit TIdReply(TCollection* ACollection = nullptr) : TIdReply(ACollection, nullptr) {}
  // CreateWithReplyTexts: AReplyTexts is referenced, not owned.
  TIdReply(TCollection* ACollection, TIdReplies* AReplyTexts);
  ~TIdReply() override;

  static const TIdReplyClass& ClassType();

  // The code as text; empty means no code.
  const String& Code() const { return FCode; }
  // Nothing for the current value. Raises EIdException "Reply Code is not
  // valid: %s" (IsValidCode) or, inside a collection that already holds the
  // code, "Reply Code already exists: %s"; otherwise clears the reply (so the
  // text is emptied) and stores the code.
  void SetCode(const String& AValue);
  // The code as a number, 0 when it is not one.
  int32_t NumericCode() const;
  void SetNumericCode(int32_t AValue);

  // The text lines without code prefixes.
  TStrings& Text() { return *FText; }
  const TStrings& Text() const { return *FText; }
  void SetText(const TStrings& AValue);

  TIdReplies* ReplyTexts() const { return FReplyTexts; }

  // The reply in its wire form, one string per line (a scratch list owned by
  // the reply, refilled by every call).
  virtual TStrings& FormattedReply();
  // Parses the raw lines of one reply; the base class cannot (abstract).
  virtual void SetFormattedReply(const TStrings& AValue);

  // Empties the text and the code (without the code check).
  virtual void Clear();
  virtual bool IsValidCode(const String& ACode) const;
  // Whether ALine ends a reply; the base class never knows.
  virtual bool IsEndMarker(const String& ALine) const;
  // Raises the error that stands for this reply; the base class cannot.
  [[noreturn]] virtual void RaiseReplyError() const;
  // Whether the reply holds anything.
  virtual bool ReplyExists() const;
  // SetReply (decimal text of ACode, AText).
  void SetReply(int32_t ACode, const String& AText);
  // Sets Code (with its checks), then Text from AText split at line breaks.
  virtual void SetReply(const String& ACode, const String& AText);
  // Fills in an empty text from the table of default texts, if one is set.
  void UpdateText();

  // Code, then a blank and the first text line when there is one.
  virtual String DisplayName() const;
  String ClassName() const override { return u"TIdReply"; }

 protected:
  // Empties the scratch list of FormattedReply and returns it.
  virtual TStrings& ClearFormattedReply();
  // A TIdReplyRFC target receives NumericCode and Text, any other reply Code
  // (through its checks) and Text; other targets are refused.
  void AssignTo(TPersistent* Dest) const override;

  String FCode;
  std::unique_ptr<TStringList> FFormattedReply;
  TIdReplies* FReplyTexts;
  std::unique_ptr<TStringList> FText;
};

// A table of replies of one reply class, looked up by code.
class TIdReplies : public TOwnedCollection {
 public:
  TIdReplies(TPersistent* AOwner, const TIdReplyClass& AReplyClass);

  const TIdReplyClass& ReplyClass() const { return FReplyClass; }

  // An empty item.
  TIdReply* Add();
  TIdReply* Add(int32_t ACode, const String& AText);
  // Adds an item and sets its reply; when that raises the item is removed
  // again and the exception propagates.
  TIdReply* Add(const String& ACode, const String& AText);

  // The first item whose code equals ACode exactly, other than AIgnore;
  // nullptr for an empty code or when there is none.
  virtual TIdReply* Find(const String& ACode, const TIdReply* AIgnore = nullptr) const;
  // Gives a reply without text lines the text of another item with its code.
  virtual void UpdateText(TIdReply& AReply) const;

  TIdReply* Items(int32_t Index) const;
  // Copies AValue into the item at Index.
  void SetItems(int32_t Index, const TIdReply& AValue);

  String ClassName() const override { return u"TIdReplies"; }

 private:
  const TIdReplyClass& FReplyClass;
};

}  // namespace vlk
