// do: a batch of desktop actions read from standard input and sent to the
// agent as one workflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/proto/ai.h"

namespace quarn::remote_client_ai {

// The most standard input a batch may take.
inline constexpr std::size_t kMaxBatchJSON = 524288;

inline const base::Error ErrBatchTooLarge{"batch JSON is too large"};
inline const base::Error ErrOneBatchArray{"use one JSON array of batch actions"};
inline const base::Error ErrOutOfOrderStep{"the agent returned an out-of-order batch result"};
inline constexpr std::string_view kBatchStopped = "The batch stopped.";

// One element of the batch array; keys match without regard to case.
struct BatchAction {
  std::string Action;
  std::uint64_t Frame = 0;
  std::uint16_t X = 0;
  std::uint16_t Y = 0;
  std::string Text;
  std::string Key;
  std::string Button;
  std::string Direction;
  std::uint16_t Steps = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("Action", &BatchAction::Action),
      base::json::Field("Frame", &BatchAction::Frame), base::json::Field("X", &BatchAction::X),
      base::json::Field("Y", &BatchAction::Y), base::json::Field("Text", &BatchAction::Text),
      base::json::Field("Key", &BatchAction::Key),
      base::json::Field("Button", &BatchAction::Button),
      base::json::Field("Direction", &BatchAction::Direction),
      base::json::Field("Steps", &BatchAction::Steps));
};

// Reads one JSON array of batch actions and returns its steps, checked as
// a "do" workflow.
base::Result<std::vector<proto::AIRequest>> ReadBatch(std::istream& in);

}  // namespace quarn::remote_client_ai
