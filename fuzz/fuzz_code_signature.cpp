// The code-signature check of a downloaded program: the PE headers, the
// certificate table, the PKCS#7 signature with its Authenticode digest, the
// signer's attributes and a time-stamp countersignature. A download is
// outside input until this check has passed.
//
// Input: the whole file. The check answers a status and never raises; an
// exception of any kind is a fault. The throw-away test root in fuzz/data is
// trusted so that well-formed seeds reach the chain and time-stamp steps.
#include <cstdint>

#include "FuzzSupport.h"
#include "platform/os/CodeSignature.h"

using namespace vlk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string path = fuzz::TScratchFolder::Write("program.exe", AData, ASize);
  TCodeSignaturePolicy policy;
  policy.ExpectedPublisher = u"VLK Test Publisher";
  policy.UseSystemStore = false;
  policy.CAFile = Utf8ToString(VLK_FUZZ_DATA_DIR "/test-root.pem");
  const TCodeSignatureResult result = CheckCodeSignature(Utf8ToString(path), policy);
  // A failure always says why; a pass says nothing.
  if (result.Valid() != result.Message.empty()) std::abort();
  return 0;
}
