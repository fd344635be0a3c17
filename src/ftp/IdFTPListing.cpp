// Directory listings of TIdFTP: LIST/NLST, MLSD, MLST and the parsed
// DirectoryListing.
#include <algorithm>
#include <cstring>
#include <memory>

#include "ftp/IdFTP.h"
#include "ftp/IdFTPListingLines.h"
#include "platform/rtl/ScopeExit.h"

namespace vlk {

namespace {

// Holds a listing as it arrives and refuses it once it passes the bounds, so
// that a server cannot fill memory (a line costs far more once split into
// the list than its bytes on the wire, hence the line bound). The bytes are
// kept in blocks of a fixed size: no regrowing copy while they arrive, no
// room beyond the last block, and each block goes as soon as it is decoded.
class TBoundedListingStream : public TStream {
 public:
  TBoundedListingStream(int64_t AMaxBytes, int32_t AMaxLines) : FMaxBytes(AMaxBytes), FMaxLines(AMaxLines) {}

  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Count <= 0) return 0;
    if (FMaxBytes > 0 && Size() + Count > FMaxBytes) {
      throw EIdFTPListingTooLarge(Format(RSFTPListingTooManyBytes, {FMaxBytes}));
    }
    const auto* bytes = static_cast<const uint8_t*>(Buffer);
    if (FMaxLines > 0) {
      // Counted as the split will count them: a CR alone ends a line too.
      FLines += TIdListingLineReader::CountLines(bytes, static_cast<size_t>(Count), FPendingCR);
      if (FLines > FMaxLines) throw EIdFTPListingTooLarge(Format(RSFTPListingTooManyLines, {FMaxLines}));
    }
    Reach(FPosition + Count);
    for (int64_t done = 0; done < Count;) {
      const int64_t at = FPosition + done;
      const int64_t n = std::min(Count - done, kBlock - at % kBlock);
      std::memcpy(FBlocks[static_cast<size_t>(at / kBlock)].get() + at % kBlock, bytes + done, static_cast<size_t>(n));
      done += n;
    }
    FPosition += Count;
    return Count;
  }

  int64_t Read(void* Buffer, int64_t Count) override {
    auto* out = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count && FPosition < FSize) {
      const int64_t n = std::min({Count - done, FSize - FPosition, kBlock - FPosition % kBlock});
      std::memcpy(out + done, FBlocks[static_cast<size_t>(FPosition / kBlock)].get() + FPosition % kBlock,
                  static_cast<size_t>(n));
      done += n;
      FPosition += n;
    }
    return done;
  }

  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t base = Origin == soBeginning ? 0 : (Origin == soCurrent ? FPosition : FSize);
    FPosition = std::max<int64_t>(base + Offset, 0);
    return FPosition;
  }

  int64_t Size() override { return FSize; }

  void SetSize(int64_t NewSize) override {
    NewSize = std::max<int64_t>(NewSize, 0);
    if (NewSize > FSize) {
      Reach(NewSize);
    } else {
      FSize = NewSize;
      FBlocks.resize(static_cast<size_t>((FSize + kBlock - 1) / kBlock));
    }
  }

  // The lines the bytes hold when CR and LF are their line breaks.
  int64_t LineCount() {
    bool pendingCR = false;
    int64_t lines = 0;
    ForEachBlock([&](const uint8_t* ABytes, size_t ACount) {
      lines += TIdListingLineReader::CountLines(ABytes, ACount, pendingCR);
    });
    if (FSize > 0) {
      const uint8_t last =
          FBlocks[static_cast<size_t>((FSize - 1) / kBlock)][static_cast<size_t>((FSize - 1) % kBlock)];
      if (last != '\r' && last != '\n') ++lines;
    }
    return lines;
  }

  // Hands the bytes over in order and lets go of each block after it.
  template <typename TTake>
  void Drain(TTake ATake) {
    for (size_t i = 0; static_cast<int64_t>(i) * kBlock < FSize; ++i) {
      const int64_t at = static_cast<int64_t>(i) * kBlock;
      ATake(static_cast<const uint8_t*>(FBlocks[i].get()), static_cast<size_t>(std::min(kBlock, FSize - at)));
      FBlocks[i].reset();
    }
    FBlocks.clear();
    FSize = 0;
    FPosition = 0;
  }

 private:
  static constexpr int64_t kBlock = 64 * 1024;

  template <typename TVisit>
  void ForEachBlock(TVisit AVisit) {
    for (int64_t at = 0; at < FSize; at += kBlock) {
      AVisit(FBlocks[static_cast<size_t>(at / kBlock)].get(), static_cast<size_t>(std::min(kBlock, FSize - at)));
    }
  }

  // Grows the stream to ASize bytes; what lies between the old end and the
  // new one reads as zeros.
  void Reach(int64_t ASize) {
    if (ASize <= FSize) return;
    const auto blocks = static_cast<size_t>((ASize + kBlock - 1) / kBlock);
    if (FSize % kBlock != 0) {
      uint8_t* last = FBlocks.back().get();
      std::memset(last + FSize % kBlock, 0, static_cast<size_t>(kBlock - FSize % kBlock));
    }
    while (FBlocks.size() < blocks) FBlocks.push_back(std::make_unique<uint8_t[]>(static_cast<size_t>(kBlock)));
    FSize = ASize;
  }

  int64_t FMaxBytes;
  int32_t FMaxLines;
  int64_t FLines = 0;
  bool FPendingCR = false;
  std::vector<std::unique_ptr<uint8_t[]>> FBlocks;
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

// Decodes and splits the listing a block at a time, into a list made big
// enough once when the line count is known from the bytes.
void ReadListing(TBoundedListingStream& AStream, const IIdTextEncodingPtr& AEncoding, TStringList& ADest) {
  ADest.Clear();
  TIdListingLineReader reader(AEncoding, ADest);
  if (reader.BreaksAreBytes()) {
    ADest.SetCapacity(static_cast<int32_t>(std::min<int64_t>(AStream.LineCount(), INT32_MAX)));
  }
  AStream.Drain([&](const uint8_t* ABytes, size_t ACount) { reader.Feed(ABytes, ACount); });
  reader.Finish();
}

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
  ReadListing(stream, IOHandler() ? IOHandler()->DefStringEncoding() : nullptr, *FListResult);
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
  ReadListing(stream, EightBitTextEncoding(), *FListResult);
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
