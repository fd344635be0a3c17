// Directory listings as the data connection delivers them: MLSD fact lines
// ("type=file;size=10;modify=20240101120000; name", with charset facts that
// re-decode the name), NLST name lists and the detailed LIST forms (Unix
// "ls -l", the Windows DOS style, EPLF), read from the raw bytes the way the
// client reads them (8-bit for MLSD, the connection's encoding otherwise).
//
// Input: byte 0 picks the listing kind and the encoding, the rest is the
// listing. Bit 0: MLSD. Bit 1: UTF-8 (else the default encoding). Otherwise
// bits 3-4 name a LIST parser to use directly (1 Unix, 2 Windows, 3 EPLF) or,
// when 0, detection picks one: bit 2 asks for details, bit 5 makes the SYST
// answer "Windows_NT" instead of "UNIX Type: L8".
//
// Expected failures: EConvertError for an impossible date in a time fact
// (documented) and EIdFTPListParseError for a detailed listing no registered
// parser reads. Everything else is a fault, and so is an entry of a LIST
// parser without a name, with a negative size, or with Data that is not one
// of the listing's lines.
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "ftp/IdFTPListParseBase.h"
#include "ftp/IdFTPListParseEPLF.h"
#include "ftp/IdFTPListParseUnix.h"
#include "ftp/IdFTPListTypes.h"
#include "global/IdGlobal.h"
#include "platform/rtl/Streams.h"

using namespace vlk;

namespace {

bool IsLine(const TStrings& AListing, const String& AData) {
  for (int32_t i = 0; i < AListing.Count(); ++i)
    if (AListing.Strings(i) == AData) return true;
  return false;
}

void Inspect(const TStrings& AListing, const TIdFTPListItems& ADir, bool ADetailedForm) {
  for (int32_t i = 0; i < ADir.Count(); ++i) {
    TIdFTPListItem* item = ADir.Items(i);
    (void)item->FileName();
    (void)item->LocalFileName();
    if (ADetailedForm && (item->FileName().empty() || item->Size() < 0 || !IsLine(AListing, item->Data())))
      std::abort();
    if (auto* m = dynamic_cast<TIdMLSTFTPListItem*>(item)) {
      (void)m->GetFact(u"type");
      (void)m->GetFact(u"perm");
      TIdMLSTFTPListItem copy(nullptr);
      copy.Assign(m);
    }
    if (auto* u = dynamic_cast<TIdUnixFTPListItem*>(item)) {
      TIdUnixFTPListItem copy(nullptr);
      copy.Assign(u);
      if (copy.OwnerName() != u->OwnerName() || copy.LinkedItemName() != u->LinkedItemName()) std::abort();
    }
    if (auto* e = dynamic_cast<TIdEPLFFTPListItem*>(item)) {
      TIdEPLFFTPListItem copy(nullptr);
      copy.Assign(e);
      if (copy.UniqueID() != e->UniqueID()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> raw = in.Rest();

  TMemoryStream stream;
  if (!raw.empty()) stream.WriteBuffer(raw.data(), static_cast<int64_t>(raw.size()));
  stream.SetPosition(0);
  const bool mlsd = (mode & 1) != 0;
  IIdTextEncodingPtr encoding =
      mlsd ? EightBitTextEncoding() : ((mode & 2) ? UTF8TextEncoding() : DefaultTextEncoding());
  TStringList listing;
  listing.SetText(StringFromStream(stream, -1, encoding));

  static const char16_t* const kDirect[] = {nullptr, u"Unix", u"Windows", u"EPLF"};
  const char16_t* direct = kDirect[(mode >> 3) & 3];
  TIdFTPListItems dir;
  bool detailedForm = false;
  try {
    if (mlsd) {
      ListParserRegistry().ParseListing(listing, dir, u"MLST");
    } else if (direct != nullptr) {
      detailedForm = true;
      ListParserRegistry().ParseListing(listing, dir, direct);
    } else {
      String format;
      TIdFTPListParseClass parser = nullptr;
      const bool details = (mode & 4) != 0;
      ListParserRegistry().CheckListParseCapa(listing, dir, format, parser,
                                              (mode & 0x20) ? u"Windows_NT" : u"UNIX Type: L8", details);
      detailedForm = details;
    }
  } catch (const EConvertError&) {
  } catch (const EIdFTPListParseError&) {
  }
  Inspect(listing, dir, detailedForm);
  return 0;
}
