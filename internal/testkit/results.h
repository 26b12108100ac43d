// Error texts of results, for comparing in tests.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace quarn::testkit {

// The message of a failed result, or "<no error>" when it succeeded.
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? std::string("<no error>") : r.error().Message();
}

// The message of a failed result, or "" when it succeeded.
template <class T>
std::string ErrorOrEmpty(const base::Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

}  // namespace quarn::testkit
