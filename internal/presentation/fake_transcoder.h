// A scripted sound transcoder for the folder's tests: it records every call
// in order, reports the format it is given, and makes frames by script or,
// by default, one frame of the packet's bytes at the packet's time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/presentation/transcoder.h"

namespace quarn::presentation::testing {

struct TranscoderScript {
  AudioFormat Format{48000, 2};
  // Frames of one packet; the default makes one frame of its bytes.
  std::function<base::Status(std::span<const std::uint8_t>, std::uint64_t,
                             std::vector<TimedFrame>&)>
      Encode;
  std::vector<TimedFrame> FinishFrames;
  std::optional<base::Error> FinishError;
  // Opening fails with this error.
  std::optional<base::Error> OpenError;
  // "open <codec> <config bytes> <rate> <channels>", "encode <bytes> <at>",
  // "finish", "reset", "close".
  std::vector<std::string> Calls;
};

class FakeTranscoder final : public Transcoder {
 public:
  explicit FakeTranscoder(std::shared_ptr<TranscoderScript> script) : script_(std::move(script)) {}
  void Close() override;
  base::Status Encode(std::span<const std::uint8_t> data, std::uint64_t at,
                      std::vector<TimedFrame>& out) override;
  base::Status Finish(std::vector<TimedFrame>& out) override;
  AudioFormat Format() const override { return script_->Format; }
  void Reset() override { script_->Calls.push_back("reset"); }

 private:
  std::shared_ptr<TranscoderScript> script_;
};

// An opener that makes FakeTranscoders of the script.
TranscoderOpener FakeTranscoderOpener(std::shared_ptr<TranscoderScript> script);

}  // namespace quarn::presentation::testing
