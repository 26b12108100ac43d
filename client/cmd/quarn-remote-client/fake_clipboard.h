// A local clipboard for tests: each read gives the text it holds; without
// one it gives no stream. While held, a read waits until the test lets it
// go; a stalled read never ends, so it runs into its time-out.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "client/cmd/quarn-remote-client/clipboard.h"

namespace quarn::remote_client::testing {

class FakeClipboard final : public ClipboardSource {
 public:
  explicit FakeClipboard(std::optional<std::string> text = std::nullopt) : Text(std::move(text)) {}

  // Main thread, as the window reads its clipboard.
  bool Ready() override { return Text.has_value(); }
  std::unique_ptr<ClipboardStream> ReadClipboard() override {
    ++Reads;
    if (!Text) return nullptr;
    return std::make_unique<Stream>(*Text, Stall, gate_);
  }

  void Hold() {
    std::lock_guard lock(gate_->Mu);
    gate_->Held = true;
  }
  void Release() {
    {
      std::lock_guard lock(gate_->Mu);
      gate_->Held = false;
    }
    gate_->Changed.notify_all();
  }

  std::optional<std::string> Text;
  bool Stall = false;
  int Reads = 0;

 private:
  struct Gate {
    std::mutex Mu;
    std::condition_variable Changed;
    bool Held = false;  // guarded by Mu
  };
  class Stream final : public ClipboardStream {
   public:
    Stream(std::string text, bool stall, std::shared_ptr<Gate> gate)
        : text_(std::move(text)), stall_(stall), gate_(std::move(gate)) {}
    base::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                   base::SteadyTime deadline) override {
      {
        std::unique_lock lock(gate_->Mu);
        const bool go = gate_->Changed.wait_until(
            lock, deadline, [&] { return closed_ || (!gate_->Held && !stall_); });
        if (closed_) return base::Fail(base::ErrClosed);
        if (!go) return std::size_t{0};
      }
      if (at_ == text_.size()) return base::Fail(base::ErrEOF);
      const std::size_t n = std::min(buf.size(), text_.size() - at_);
      std::copy_n(text_.data() + at_, n, buf.data());
      at_ += n;
      return n;
    }
    void Close() override {
      {
        std::lock_guard lock(gate_->Mu);
        closed_ = true;
      }
      gate_->Changed.notify_all();
    }

   private:
    std::string text_;
    const bool stall_;
    std::size_t at_ = 0;
    std::shared_ptr<Gate> gate_;
    bool closed_ = false;  // guarded by gate_->Mu
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace quarn::remote_client::testing
