// Directory listings of TIdFTP: LIST/NLST, MLSD, MLST and the parsed
// DirectoryListing.
#include <algorithm>

#include "ftp/IdFTP.h"
#include "platform/rtl/ScopeExit.h"

namespace vlk {

namespace {

// The whole listing, decoded at once so that a multi-byte character split
// between two reads of the data connection decodes as one.
String ListingText(TMemoryStream& AStream, const IIdTextEncodingPtr& AEncoding) {
  AStream.SetPosition(0);
  return StringFromStream(AStream, -1, AEncoding ? AEncoding : DefaultTextEncoding());
}

// Holds a listing as it arrives and refuses it once it passes the bounds, so
// that a server cannot fill memory (a line costs far more once split into
// the list than its bytes on the wire, hence the line bound).
class TBoundedListingStream : public TMemoryStream {
 public:
  TBoundedListingStream(int64_t AMaxBytes, int32_t AMaxLines) : FMaxBytes(AMaxBytes), FMaxLines(AMaxLines) {}

  int64_t Write(const void* Buffer, int64_t Count) override {
    if (FMaxBytes > 0 && Size() + Count > FMaxBytes) {
      throw EIdFTPListingTooLarge(Format(RSFTPListingTooManyBytes, {FMaxBytes}));
    }
    if (FMaxLines > 0) {
      const auto* bytes = static_cast<const uint8_t*>(Buffer);
      FLines += std::count(bytes, bytes + Count, uint8_t{'\n'});
      if (FLines > FMaxLines) throw EIdFTPListingTooLarge(Format(RSFTPListingTooManyLines, {FMaxLines}));
    }
    return TMemoryStream::Write(Buffer, Count);
  }

 private:
  int64_t FMaxBytes;
  int32_t FMaxLines;
  int64_t FLines = 0;
};

void Fire(const TNotifyEvent& AEvent, TObject* ASender) {
  if (AEvent) AEvent(ASender);
}

}  // namespace

void TIdFTP::List() { List(nullptr, String(), true); }

void TIdFTP::List(const String& ASpecifier, bool ADetails) { List(nullptr, ASpecifier, ADetails); }

void TIdFTP::List(TStrings* ADest, const String& ASpecifier, bool ADetails) {
  if (ADetails && FUseMLIS && FNegotiated.CanUseMLS) {
    ExtListDir(ADest, ASpecifier);
    return;
  }
  // Listings are text: ASCII type for the transfer, the old type after it.
  const TTransferTypeScope ascii(*this, ftASCII);
  TBoundedListingStream stream(FListingMaxBytes, FListingMaxLines);
  RunRetrieveTransfer(Trim((ADetails ? String(u"LIST ") : String(u"NLST ")) + ASpecifier), &stream, false);
  FDirectoryListing.reset();
  FDirFormat.clear();
  FListResult->SetText(ListingText(stream, IOHandler() ? IOHandler()->DefStringEncoding() : nullptr));
  FListResult->SetDetails(ADetails);
  FListResult->SetUsedMLS(false);
  if (ADest != nullptr) ADest->Assign(FListResult.get());
  Fire(FOnRetrievedDir, this);
}

void TIdFTP::ExtListDir(TStrings* ADest, const String& ADirectory) {
  TBoundedListingStream stream(FListingMaxBytes, FListingMaxLines);
  RunRetrieveTransfer(Trim(u"MLSD " + ADirectory), &stream, false);
  FDirectoryListing.reset();
  FDirFormat.clear();
  Fire(FOnRetrievedDir, this);
  FListResult->SetText(ListingText(stream, EightBitTextEncoding()));
  FListResult->SetDetails(true);
  FListResult->SetUsedMLS(true);
  FDirFormat = u"MLST";
  if (ADest != nullptr) ADest->Assign(FListResult.get());
}

void TIdFTP::ExtListItem(TStrings* ADest, TIdFTPListItems* AFList, const String& AItem) {
  TStringList scratch;
  TStrings& dest = ADest != nullptr ? *ADest : scratch;
  dest.Clear();
  SendCmd(Trim(u"MLST " + AItem), TIdReplyCodes{250}, EightBitTextEncoding());
  const TStrings& text = LastCmdResult()->Text();
  for (int32_t i = 0; i < text.Count(); ++i) {
    const String line = text.Strings(i);
    if (line.find(u';') != String::npos) dest.Add(line);
  }
  if (AFList != nullptr) ListParserRegistry().ParseListing(dest, *AFList, u"MLST");
}

void TIdFTP::ExtListItem(TStrings* ADest, const String& AItem) { ExtListItem(ADest, nullptr, AItem); }

void TIdFTP::ExtListItem(TIdFTPListItems* AFList, const String& AItem) { ExtListItem(nullptr, AFList, AItem); }

TIdFTPListItems* TIdFTP::DirectoryListing() {
  if (FDirectoryListing) return FDirectoryListing.get();
  Fire(FOnDirParseStart, this);
  ResetDirectoryListing();
  BuildDirectoryListing();
  return FDirectoryListing.get();
}

void TIdFTP::ResetDirectoryListing() {
  if (FDirectoryListing) {
    FDirectoryListing->Clear();
    return;
  }
  if (!HasState(csDesigning) && FOnCreateFTPList) {
    TIdFTPListItems* supplied = nullptr;
    FOnCreateFTPList(this, supplied);
    FDirectoryListing.reset(supplied);
  }
  if (!FDirectoryListing) FDirectoryListing = std::make_unique<TIdFTPListItems>();
}

void TIdFTP::BuildDirectoryListing() {
  Fire(FOnDirParseStart, this);
  const auto parseEnd = ScopeExit([this] { Fire(FOnDirParseEnd, this); });
  if (FListResult->Count() == 0) {
    FDirFormat.clear();
  } else if (FListResult->UsedMLS()) {
    FDirFormat = u"MLST";
    ListParserRegistry().ParseListing(*FListResult, *FDirectoryListing, u"MLST");
  } else {
    ListParserRegistry().CheckListParseCapa(*FListResult, *FDirectoryListing, FDirFormat, FListParserClass,
                                            FNegotiated.SystemDesc, FListResult->Details());
  }
}

}  // namespace vlk
