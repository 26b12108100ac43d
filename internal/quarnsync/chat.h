// The sync log as a conversation: one message per file distribution, per
// incoming file, per failure and per removal or disconnection, with the two
// lines of text each bubble shows and the toolbar button's label. Pure
// functions over the log; nothing here keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/quarnsync/event.h"

namespace quarn::quarnsync {

enum class MessageKind : std::uint8_t {
  // One file of the sync folder going out in one distribution round, with a
  // target per computer.
  kMessageOutgoing = 0,
  // One file coming in from one computer.
  kMessageIncoming = 1,
  // One failure, with its text.
  kMessageFailure = 2,
  // A removal from computers, or a computer's disconnection.
  kMessageNotice = 3,
};

// One computer's share of a message.
struct Target {
  std::string Computer;
  std::int64_t Bytes = 0;
  std::int64_t Size = 0;
  bool Done = false;
  bool Verified = false;
};

struct Message {
  MessageKind Kind = MessageKind::kMessageOutgoing;
  std::string File;
  std::vector<Target> Targets;
  std::string Text;
  // Of the latest event folded in.
  base::WallTime Time{};
  // The earliest non-zero start among the events folded in.
  base::WallTime Started{};

  // At least one target has not ended.
  bool Moving() const;
  // It has targets and every one ended stored and checked.
  bool Complete() const;
};

// Folds the events, in log order, into messages in the order they opened.
std::vector<Message> Chat(const std::vector<Event>& events);
// The message's headline.
std::string Line(const Message& m);
// Its second line: the size, and for a complete transfer its duration;
// possibly empty.
std::string Detail(const Message& m);
// A byte count in steps of 1000: "999 B", "1.5 KB", "150 KB".
std::string Size(std::uint64_t bytes);
// "< 0.1 s", "2.3 s", "42 s", "2 min 5 s".
std::string Duration(std::chrono::nanoseconds d);
// The toolbar button's label; failures count as new when they are later
// than `since` (when the panel was last shown).
std::string ButtonLabel(const std::vector<Message>& messages, base::WallTime since);

}  // namespace quarn::quarnsync
