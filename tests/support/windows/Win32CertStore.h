// A certificate put into one of the current user's system certificate stores
// ("ROOT", "CA", "Disallowed") for a test, and taken out again. Windows only;
// its source includes no project header. On a real Windows computer adding
// to ROOT asks the user to confirm in a dialog; Wine asks nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlk::test {

class ScopedUserStoreCertificate {
 public:
  // APurposes (object identifiers, e.g. "1.3.6.1.5.5.7.3.1"), when given,
  // become the certificate's purpose property in the store: the way an
  // administrator or Microsoft's root updates limit what a root is trusted for.
  ScopedUserStoreCertificate(const std::u16string& AStore, const std::vector<uint8_t>& ADer,
                             const std::vector<std::string>& APurposes = {});
  ~ScopedUserStoreCertificate();
  ScopedUserStoreCertificate(const ScopedUserStoreCertificate&) = delete;
  ScopedUserStoreCertificate& operator=(const ScopedUserStoreCertificate&) = delete;

  // The store took it (and did not hold it before: one held already is left
  // as it was, and this object then does nothing).
  bool Added() const { return added_; }
  // Takes it out now; true when it is gone from the store.
  bool Remove();

 private:
  std::u16string store_;
  std::vector<uint8_t> der_;
  bool added_ = false;
};

}  // namespace vlk::test
