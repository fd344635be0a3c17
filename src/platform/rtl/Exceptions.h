// The platform's exception root and the platform errors the library raises.
#pragma once

#include <exception>
#include <string>

#include "platform/rtl/Strings.h"

namespace vlk {

// Root of every exception the system throws. The message is kept as UTF-16;
// what() gives it in UTF-8.
class Exception : public std::exception {
 public:
  explicit Exception(String message);
  ~Exception() override;
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;

  const String& Message() const { return FMessage; }
  void SetMessage(const String& value);
  const char* what() const noexcept override;
  // Dynamic class name (derived classes override), as shown to users in reports.
  virtual String ClassName() const { return u"Exception"; }

 private:
  String FMessage;
  std::string FUtf8;
};

// Declares a plain subclass with its class name.
// Name and Base are type names, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VLK_DECLARE_EXCEPTION(Name, Base)                          \
  class Name : public Base {                                       \
   public:                                                         \
    using Base::Base;                                              \
    ::vlk::String ClassName() const override { return u## #Name; } \
  }
// NOLINTEND(bugprone-macro-parentheses)

VLK_DECLARE_EXCEPTION(EConvertError, Exception);
VLK_DECLARE_EXCEPTION(EInvalidCast, Exception);
VLK_DECLARE_EXCEPTION(EAbstractError, Exception);
VLK_DECLARE_EXCEPTION(EArgumentException, Exception);
VLK_DECLARE_EXCEPTION(EArgumentOutOfRangeException, EArgumentException);
VLK_DECLARE_EXCEPTION(EListError, Exception);
VLK_DECLARE_EXCEPTION(EStreamError, Exception);
VLK_DECLARE_EXCEPTION(EFileStreamError, EStreamError);
VLK_DECLARE_EXCEPTION(EFCreateError, EFileStreamError);
VLK_DECLARE_EXCEPTION(EFOpenError, EFileStreamError);
VLK_DECLARE_EXCEPTION(EReadError, EStreamError);
VLK_DECLARE_EXCEPTION(EWriteError, EStreamError);
VLK_DECLARE_EXCEPTION(EThread, Exception);

// An operating-system failure with the host's error code.
class EOSError : public Exception {
 public:
  EOSError(String message, int32_t code) : Exception(std::move(message)), FErrorCode(code) {}
  int32_t ErrorCode() const { return FErrorCode; }
  String ClassName() const override { return u"EOSError"; }

 private:
  int32_t FErrorCode;
};

// The host's text for its own error code (an errno value on POSIX, a system
// error code on Windows).
String SysErrorMessage(int code);
// Raises EOSError for the calling thread's last error (errno, or the last
// error on Windows): "System Error.  Code: %d.\r\n%s".
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(int code);

// "Abstract Error": raised by operations a subclass must supply.
[[noreturn]] void AbstractError();

}  // namespace vlk
