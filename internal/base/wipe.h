// Overwriting copies of secrets (private-key text, passwords) before their
// memory goes back to the allocator.
#pragma once

#include <openssl/crypto.h>

#include <string>

namespace quarn::base {

// Overwrites a text and empties it.
inline void Wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Overwrites a text on every way out of a scope; its length is kept.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { OPENSSL_cleanse(text_.data(), text_.size()); }

 private:
  std::string& text_;
};

}  // namespace quarn::base
