// The agent's assist state as the control reader keeps it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/proto/assist.h"
#include "internal/proto/message.h"

namespace quarn::viewer {

struct Assist {
  static constexpr std::size_t kRecent = 16;

  std::uint64_t States = 0;
  bool Available = false;
  bool Presentation = false;
  bool Excluded = false;
  std::uint8_t Colour = 0;
  std::string Text;
  std::uint64_t Answers = 0;
  std::uint32_t AnswerID = 0;
  proto::BubbleAnswerKind Answer{};

  // Takes an AssistState or BubbleAnswer; false (and nothing changed) for
  // any other message.
  bool Apply(const proto::Message& m);
  // The answers after the first `seen`, oldest first, at most the last 16.
  std::vector<proto::BubbleAnswer> Since(std::uint64_t seen) const;

 private:
  // Answer number n (from 1) sits at n mod 16.
  std::array<proto::BubbleAnswer, kRecent> recent_{};
};

}  // namespace quarn::viewer
