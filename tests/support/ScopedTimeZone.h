// Puts the process in a POSIX time zone for one test and restores the old one.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vlk::test {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* AZone) {
    if (const char* old = std::getenv("TZ")) FOld = old;
    ::setenv("TZ", AZone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (FOld)
      ::setenv("TZ", FOld->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> FOld;
};

}  // namespace vlk::test
