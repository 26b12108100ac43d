/*
 * Runs transcoders off one TranscoderScript that the test, the opener and the transcoders share.
 * Calls is therefore one list across reopens, and changes to the script reach transcoders already
 * open. Nothing here locks, so the calls must not overlap between threads.
 */
#include "internal/presentation/fake_transcoder.h"

#include <string>

namespace quarn::presentation::testing {

void FakeTranscoder::Close() { script_->Calls.push_back("close"); }

base::Status FakeTranscoder::Encode(std::span<const std::uint8_t> data, std::uint64_t at,
                                    std::vector<TimedFrame>& out) {
  script_->Calls.push_back("encode " + std::to_string(data.size()) + " " + std::to_string(at));
  // The scripted function replaces the default entirely and may add no frame, several, or fail.
  if (script_->Encode) return script_->Encode(data, at, out);
  out.push_back(TimedFrame{at, base::Bytes(data.begin(), data.end())});
  return base::Ok();
}

base::Status FakeTranscoder::Finish(std::vector<TimedFrame>& out) {
  script_->Calls.push_back("finish");
  // Added ahead of the error check, so a script with both leaves its frames in out even though
  // Finish fails.
  out.insert(out.end(), script_->FinishFrames.begin(), script_->FinishFrames.end());
  if (script_->FinishError) return base::Fail(*script_->FinishError);
  return base::Ok();
}

TranscoderOpener FakeTranscoderOpener(std::shared_ptr<TranscoderScript> script) {
  return
      [script](const std::string& codec, std::span<const std::uint8_t> config, std::uint32_t rate,
               std::uint8_t channels) -> base::Result<std::unique_ptr<Transcoder>> {
        // Noted before OpenError is checked, so refused opens show up too.
        script->Calls.push_back("open " + codec + " " + std::to_string(config.size()) + " " +
                                std::to_string(rate) + " " + std::to_string(channels));
        if (script->OpenError) return base::Fail(*script->OpenError);
        return std::make_unique<FakeTranscoder>(script);
      };
}

}  // namespace quarn::presentation::testing
