#pragma once
// Ownership of OpenSSL objects: OpensslPtr<EVP_PKEY, EVP_PKEY_free> frees with the function named.
#include <memory>

namespace ardentis::crypto {

template <auto Free>
struct OpensslFree {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <typename T, auto Free>
using OpensslPtr = std::unique_ptr<T, OpensslFree<Free>>;

}  // namespace ardentis::crypto
