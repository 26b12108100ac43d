// Overwriting copies of secrets (private-key text, passwords) before their
// memory goes back to the allocator.
#pragma once

#include <openssl/crypto.h>

#include <memory>
#include <string>
#include <string_view>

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

// A secret text shared by the tasks that use it, overwritten when the last
// of them lets go, whether or not they ran. Made from a view, so that no
// moved-from short string is left holding its characters; copies share the
// one text.
class SharedSecret {
 public:
  explicit SharedSecret(std::string_view text) : held_(std::make_shared<Held>(text)) {}
  const std::string& Text() const { return held_->Text; }

 private:
  struct Held {
    explicit Held(std::string_view text) : Text(text) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    std::string Text;
    WipeOnExit Wiping{Text};  // ends before the text does
  };
  std::shared_ptr<const Held> held_;
};

}  // namespace quarn::base
