// Owning pointers for the objects of C libraries (OpenSSL, the Windows
// crypto API), each released by its own free function: the object type names
// that function once, and no error path can forget it.
#pragma once

#include <memory>

namespace vlk {

template <auto Free>
struct FreedBy {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <typename T, auto Free>
using OwnedPtr = std::unique_ptr<T, FreedBy<Free>>;

}  // namespace vlk
