/*
 * Hands out video and sound packets one at a time by send time, taking the earlier of the two
 * front packets. One class fills two queues from a mixed source before it chooses; the other holds
 * at most one packet from each of two sources. Within one kind the order of the source is kept. A
 * seek drops what is held and forgets the end, so reading can start again.
 */
#include "internal/presentation/interleave_internal.h"

#include <algorithm>
#include <utility>

namespace quarn::presentation {

namespace {

// Whether the video packet leaves before the sound packet; sound wins a tie.
// Either may be missing, not both.
bool videoFirst(const mkv::Packet* video, const mkv::Packet* sound) {
  return sound == nullptr || (video != nullptr && video->SendAtMicros < sound->SendAtMicros);
}

}  // namespace

void leadSoundPacket(mkv::Packet& p) {
  // The comparison keeps the unsigned subtraction from wrapping: 300000 gives 0, 1000000 gives
  // 600000.
  p.SendAtMicros = p.AtMicros > kSoundLeadMicros ? p.AtMicros - kSoundLeadMicros : 0;
}

base::Result<std::optional<mkv::Packet>> Interleaved::Next() {
  while (!eof_ && !(video_.size() >= kInterleaveVideoAhead && (!sounds_ || !sound_.empty())) &&
         video_.size() + sound_.size() < kInterleaveMaxQueued) {
    QUARN_ASSIGN_OR_RETURN(std::optional<mkv::Packet> p, src_->Next());
    if (!p) {
      eof_ = true;
    } else if (p->Audio) {
      leadSoundPacket(*p);
      sound_.push_back(std::move(*p));
    } else {
      video_.push_back(std::move(*p));
    }
  }
  // A packet leaves no later than any of the next frames is due.
  if (!video_.empty()) {
    const std::size_t until = std::min(video_.size(), kInterleaveVideoAhead);
    for (std::size_t i = 1; i < until; ++i) {
      // Due times 1000000, 900000, 950000 let the first packet leave at 900000, as frames behind
      // it are due sooner.
      video_.front().SendAtMicros = std::min(video_.front().SendAtMicros, video_[i].AtMicros);
    }
  }
  if (video_.empty() && sound_.empty()) return std::nullopt;
  std::deque<mkv::Packet>& from = videoFirst(video_.empty() ? nullptr : &video_.front(),
                                             sound_.empty() ? nullptr : &sound_.front())
                                      ? video_
                                      : sound_;
  mkv::Packet p = std::move(from.front());
  from.pop_front();
  return p;
}

base::Result<std::uint64_t> Interleaved::Seek(std::uint64_t position) {
  video_.clear();
  sound_.clear();
  eof_ = false;
  return src_->Seek(position);
}

base::Result<std::optional<mkv::Packet>> Paired::Next() {
  if (!v_ && !v_end_) {
    QUARN_ASSIGN_OR_RETURN(v_, video_->Next());
    if (!v_) v_end_ = true;
  }
  if (!s_ && !s_end_) {
    auto p = sound_->Next();
    if (!p || !*p) {
      // Stays set until Seek, so a failed sound reader is not asked again before then.
      s_end_ = true;
    } else {
      s_ = std::move(**p);
      leadSoundPacket(*s_);
    }
  }
  if (!v_ && !s_) return std::nullopt;
  std::optional<mkv::Packet>& from = videoFirst(v_ ? &*v_ : nullptr, s_ ? &*s_ : nullptr) ? v_ : s_;
  std::optional<mkv::Packet> p = std::move(from);
  // A moved-from optional still holds a value; without the reset the next call would not refill
  // this side.
  from.reset();
  return p;
}

base::Result<std::uint64_t> Paired::Seek(std::uint64_t position) {
  v_.reset();
  s_.reset();
  v_end_ = s_end_ = false;
  QUARN_ASSIGN_OR_RETURN(const std::uint64_t reached, video_->Seek(position));
  QUARN_RETURN_IF_ERROR(sound_->Seek(reached));
  return reached;
}

}  // namespace quarn::presentation
