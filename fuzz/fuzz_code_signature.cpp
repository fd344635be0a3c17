// The code-signature check of a downloaded program: the PE headers, the
// certificate table, the PKCS#7 signature with its Authenticode digest, the
// signer's attributes and a time-stamp countersignature; and the version
// resource of the same file, which decides whether it may replace the
// installed program. A download is outside input until these have passed.
//
// Input: the whole file. The check answers a status and never raises; an
// exception of any kind is a fault. The throw-away test root in fuzz/data is
// trusted so that well-formed seeds reach the chain and time-stamp steps.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "platform/os/CodeSignature.h"
#include "platform/os/FileVersion.h"

using namespace vlk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string path = fuzz::TScratchFolder::Write("program.exe", AData, ASize);
  TCodeSignaturePolicy policy;
  policy.ExpectedPublisher = u"CN=VLK Test Publisher,O=VLK Test";
  policy.CAFile = Utf8ToString(VLK_FUZZ_DATA_DIR "/test-root.pem");
  const TCodeSignatureResult result = CheckCodeSignature(Utf8ToString(path), policy);
  // A failure always says why; a pass says nothing.
  if (result.Valid() != result.Message.empty()) std::abort();
  // The version reader stays inside the image it is given.
  (void)ParseFileVersion(ASize, [&](uint64_t at, void* out, size_t n) {
    if (at > ASize || n > ASize - at) std::abort();
    std::memcpy(out, AData + at, n);
    return true;
  });
  return 0;
}
