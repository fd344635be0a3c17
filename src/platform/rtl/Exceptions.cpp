/*
 * Keeps each message as UTF-16 and as a UTF-8 copy renewed with it, so what() only hands out a
 * stored buffer, and supplies the functions that throw the common errors.
 */
#include "platform/rtl/Exceptions.h"

#include "platform/rtl/Format.h"

namespace vlk {

Exception::Exception(String message) : FMessage(std::move(message)), FUtf8(StringToUtf8(FMessage)) {}

Exception::~Exception() = default;

void Exception::SetMessage(const String& value) {
  FMessage = value;
  FUtf8 = StringToUtf8(FMessage);
}

// The pointer is good only until SetMessage or the end of the object.
const char* Exception::what() const noexcept { return FUtf8.c_str(); }

void RaiseLastOSError(int code) {
  if (code != 0) throw EOSError(Format(u"System Error.  Code: %d.\r\n%s", {code, SysErrorMessage(code)}), code);
  throw EOSError(u"A call to an OS function failed", 0);
}

void AbstractError() { throw EAbstractError(u"Abstract Error"); }

}  // namespace vlk
