// Directory listings as the data connection delivers them: MLSD fact lines
// ("type=file;size=10;modify=20240101120000; name", with charset facts that
// re-decode the name) and NLST name lists, read from the raw bytes the way
// the client reads them (8-bit for MLSD, the connection's encoding for NLST).
//
// Input: byte 0 picks the listing kind and the encoding, the rest is the
// listing. Expected failures: EConvertError for an impossible date in a time
// fact (documented) and EIdFTPListParseError for a detailed listing no
// registered parser reads. Everything else is a fault.
#include <cstdint>

#include "FuzzSupport.h"
#include "ftp/IdFTPListParseBase.h"
#include "ftp/IdFTPListTypes.h"
#include "global/IdGlobal.h"
#include "platform/rtl/Streams.h"

using namespace vlk;

namespace {

void Inspect(const TIdFTPListItems& ADir) {
  for (int32_t i = 0; i < ADir.Count(); ++i) {
    TIdFTPListItem* item = ADir.Items(i);
    (void)item->FileName();
    (void)item->LocalFileName();
    if (auto* m = dynamic_cast<TIdMLSTFTPListItem*>(item)) {
      (void)m->GetFact(u"type");
      (void)m->GetFact(u"perm");
      TIdMLSTFTPListItem copy(nullptr);
      copy.Assign(m);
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

  TIdFTPListItems dir;
  try {
    if (mlsd) {
      ListParserRegistry().ParseListing(listing, dir, u"MLST");
    } else {
      String format;
      TIdFTPListParseClass parser = nullptr;
      ListParserRegistry().CheckListParseCapa(listing, dir, format, parser, u"UNIX Type: L8", (mode & 4) != 0);
    }
  } catch (const EConvertError&) {
  } catch (const EIdFTPListParseError&) {
  }
  Inspect(dir);
  return 0;
}
