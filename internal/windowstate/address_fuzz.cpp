// Addresses typed by a user or read back from the recent lists.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/windowstate/address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string once = quarn::windowstate::Address(text);
  (void)quarn::windowstate::SuccessfulAddress({text, once}, once, true);
  return 0;
}
