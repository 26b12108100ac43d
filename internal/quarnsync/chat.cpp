/*
 * Turns the log into messages by replaying it through a fold made afresh for each call, then
 * formats those messages as text. Progress events update a message opened earlier, found through
 * an index map: outgoing ones by file and round, incoming ones by computer alone. Failures also
 * end the transfer they name, and a removal may extend the last message. Events must come in log
 * order, since later progress overwrites earlier byte counts and end flags.
 */
#include "internal/quarnsync/chat.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "internal/quarnsync/queue.h"

namespace quarn::quarnsync {

namespace {

constexpr std::string_view kRightArrow = " \u2192 ";
constexpr std::string_view kLeftArrow = " \u2190 ";

// The state of one fold over the log.
class ChatFold {
 public:
  void Add(const Event& e) {
    if (e.Kind == kEventSent) {
      sent(e);
    } else if (e.Kind == kEventReceived) {
      received(e);
    } else if (e.Kind == kEventFailed) {
      failed(e);
    } else if (e.Kind == kEventRemoved) {
      removed(e);
    } else if (e.Kind == kEventDisconnected) {
      // Gets no targets, so removed() never extends it and Moving() is false for it.
      Message m;
      m.Kind = MessageKind::kMessageNotice;
      m.Text = e.Computer + " disconnected, " + e.Reason;
      m.Time = e.Time;
      out_.push_back(std::move(m));
    }
  }

  std::vector<Message> Take() { return std::move(out_); }

 private:
  using OutgoingKey = std::pair<std::string, std::uint64_t>;

  static Target* find(Message& m, const std::string& computer) {
    for (Target& t : m.Targets) {
      if (t.Computer == computer) return &t;
    }
    return nullptr;
  }

  // The reference points into m.Targets, so it holds only until another target is added.
  static Target& take(Message& m, const std::string& computer) {
    if (Target* t = find(m, computer)) return *t;
    m.Targets.push_back(Target{.Computer = computer});
    return m.Targets.back();
  }

  static void update(Target& t, const Event& e) {
    t.Bytes = e.Bytes;
    // The size never shrinks, so an event with a smaller or zero size keeps the one already known.
    t.Size = std::max(t.Size, e.Size);
    t.Done = e.Done;
    t.Verified = e.Verified;
  }

  static void touch(Message& m, const Event& e) {
    m.Time = e.Time;
    // A zero time means no start was logged; it must not win as the earliest.
    if (e.Started != base::WallTime{} && (m.Started == base::WallTime{} || e.Started < m.Started)) {
      m.Started = e.Started;
    }
  }

  // Hands back an index, not a pointer, because out_ may reallocate as later messages are added.
  std::size_t open(MessageKind kind, const std::string& file) {
    Message m;
    m.Kind = kind;
    m.File = file;
    out_.push_back(std::move(m));
    return out_.size() - 1;
  }

  void sent(const Event& e) {
    const OutgoingKey key{NameKey(e.File), e.Distribution};
    auto it = outgoing_.find(key);
    // A cancel only ends a known target: bytes, size and times stay as they were. Without such a
    // target it falls through and is folded like any other event.
    if (e.Cancelled && it != outgoing_.end()) {
      if (Target* t = find(out_[it->second], e.Computer)) {
        t->Done = true;
        t->Verified = false;
        return;
      }
    }
    if (it == outgoing_.end()) {
      it = outgoing_.emplace(key, open(MessageKind::kMessageOutgoing, e.File)).first;
    }
    Target* t = &take(out_[it->second], e.Computer);
    // A file without a round number that went to this computer already
    // goes again: a new message.
    if (e.Distribution == 0 && t->Done && !e.Done) {
      // Later events of this key now go to the new message. The target must be fetched again, as t
      // still belongs to the old one.
      it->second = open(MessageKind::kMessageOutgoing, e.File);
      t = &take(out_[it->second], e.Computer);
    }
    update(*t, e);
    // The last event may report fewer bytes than the size: 1000 of 1500 becomes 1500.
    if (e.Done) t->Bytes = t->Size;
    touch(out_[it->second], e);
  }

  // A computer has one open message at a time, and the file name is not compared. It closes on a
  // done or failed event, so the computer's next file opens another.
  void received(const Event& e) {
    auto it = incoming_.find(e.Computer);
    if (it == incoming_.end()) {
      it = incoming_.emplace(e.Computer, open(MessageKind::kMessageIncoming, e.File)).first;
    }
    Message& m = out_[it->second];
    Target& t = take(m, e.Computer);
    update(t, e);
    touch(m, e);
    if (e.Done) {
      t.Bytes = t.Size;
      // The done event's name replaces the one shown so far, as a file may be stored under another
      // name.
      m.File = e.File;
      incoming_.erase(it);
    }
  }

  // Adds a failure message and ends the matching transfer, if there is one. An event without a
  // computer matches none and names only the file.
  void failed(const Event& e) {
    std::string text = "! " + e.File;
    if (!e.Computer.empty() && e.Outgoing) {
      text += kRightArrow;
      text += e.Computer;
      auto it = outgoing_.find(OutgoingKey{NameKey(e.File), e.Distribution});
      if (it != outgoing_.end()) {
        if (Target* t = find(out_[it->second], e.Computer)) {
          t->Done = true;
          t->Verified = false;
        }
      }
    } else if (!e.Computer.empty()) {
      text += kLeftArrow;
      text += e.Computer;
      auto it = incoming_.find(e.Computer);
      if (it != incoming_.end()) {
        take(out_[it->second], e.Computer).Done = true;
        // Closes the message, so the next file from this computer does not continue the failed
        // one.
        incoming_.erase(it);
      }
    }
    Message m;
    m.Kind = MessageKind::kMessageFailure;
    m.File = e.File;
    m.Text = text + ": " + e.Reason;
    m.Time = e.Time;
    out_.push_back(std::move(m));
  }

  void removed(const Event& e) {
    if (!out_.empty()) {
      Message& last = out_.back();
      // Only the last message is extended, so anything logged in between starts a new notice. The
      // file name must match exactly, case included.
      if (last.Kind == MessageKind::kMessageNotice && last.File == e.File &&
          !last.Targets.empty()) {
        if (find(last, e.Computer) == nullptr) {
          last.Targets.push_back(Target{.Computer = e.Computer, .Done = true});
        }
        std::vector<std::string> names;
        for (const Target& t : last.Targets) names.push_back(t.Computer);
        last.Text = fmt::format("{} removed from {}", e.File, fmt::join(names, ", "));
        last.Time = e.Time;
        return;
      }
    }
    Message m;
    m.Kind = MessageKind::kMessageNotice;
    m.File = e.File;
    m.Time = e.Time;
    m.Targets.push_back(Target{.Computer = e.Computer, .Done = true});
    m.Text = e.File + " removed from " + e.Computer;
    out_.push_back(std::move(m));
  }

  std::vector<Message> out_;
  // Entries stay after a transfer ends, so late events of a round still reach its message.
  std::map<OutgoingKey, std::size_t> outgoing_;
  std::map<std::string, std::size_t> incoming_;  // the open message of each computer
};

}  // namespace

bool Message::Moving() const {
  return std::any_of(Targets.begin(), Targets.end(), [](const Target& t) { return !t.Done; });
}

bool Message::Complete() const {
  // all_of is true for an empty list, hence the separate check for targets.
  return !Targets.empty() && std::all_of(Targets.begin(), Targets.end(),
                                         [](const Target& t) { return t.Done && t.Verified; });
}

std::vector<Message> Chat(const std::vector<Event>& events) {
  ChatFold fold;
  for (const Event& e : events) fold.Add(e);
  return fold.Take();
}

std::string Line(const Message& m) {
  if (m.Kind != MessageKind::kMessageOutgoing && m.Kind != MessageKind::kMessageIncoming) {
    return m.Text;
  }
  std::string out = m.File;
  out += m.Kind == MessageKind::kMessageOutgoing ? kRightArrow : kLeftArrow;
  for (std::size_t i = 0; i < m.Targets.size(); ++i) {
    if (i > 0) out += ", ";
    out += m.Targets[i].Computer;
  }
  return out;
}

std::string Detail(const Message& m) {
  if (m.Kind != MessageKind::kMessageOutgoing && m.Kind != MessageKind::kMessageIncoming) {
    return "";
  }
  std::int64_t largest = 0;
  for (const Target& t : m.Targets) largest = std::max(largest, t.Size);
  const bool complete = m.Complete();
  // Size 0 is shown only for a complete transfer: an empty file that arrived reads "0 B".
  if (largest == 0 && !complete) return "";
  std::string out = Size(static_cast<std::uint64_t>(largest));
  // The duration needs a logged start and a later end, so it is never zero or negative.
  if (complete && m.Started != base::WallTime{} && m.Time > m.Started) {
    out += " \u00b7 ";
    out += Duration(m.Time - m.Started);
  }
  return out;
}

std::string Size(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so 10^15 bytes read "1000 TB".
  while (value >= 1000 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  // Rounding comes after the unit is chosen: 99999 bytes are 99.999 KB, print as "100.0" and lose
  // the ".0"; 999999 bytes read "1000 KB".
  if (unit > 0 && value < 100) {
    std::string number = fmt::format("{:.1f}", value);
    if (number.ends_with(".0")) number.resize(number.size() - 2);
    return fmt::format("{} {}", number, kUnits[unit]);
  }
  return fmt::format("{:.0f} {}", value, kUnits[unit]);
}

std::string Duration(std::chrono::nanoseconds d) {
  using std::chrono::duration;
  // Negative durations end up here too.
  if (d < std::chrono::milliseconds(100)) return "< 0.1 s";
  const double seconds = duration<double>(d).count();
  // The limits apply to the unrounded value, so 9.96 s still prints as "10.0 s".
  if (d < std::chrono::seconds(10)) return fmt::format("{:.1f} s", seconds);
  if (d < std::chrono::seconds(60)) return fmt::format("{:.0f} s", seconds);
  // Whole seconds are cut, not rounded: 125.9 s gives 125, so 2 min 5 s.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("{} min {} s", whole / 60, whole % 60);
}

// Counts messages, not targets: a file still going to two computers adds one. A new failure hides
// the counts.
std::string ButtonLabel(const std::vector<Message>& messages, base::WallTime since) {
  int up = 0;
  int down = 0;
  bool fresh_failure = false;
  for (const Message& m : messages) {
    if (m.Kind == MessageKind::kMessageOutgoing && m.Moving()) ++up;
    if (m.Kind == MessageKind::kMessageIncoming && m.Moving()) ++down;
    if (m.Kind == MessageKind::kMessageFailure && m.Time > since) fresh_failure = true;
  }
  if (fresh_failure) return "Sync !";
  if (up > 0 && down > 0) return fmt::format("Sync \u2191{} \u2193{}", up, down);
  if (up > 0) return fmt::format("Sync \u2191{}", up);
  if (down > 0) return fmt::format("Sync \u2193{}", down);
  if (messages.empty()) return "Sync";
  // Nothing is moving and no failure is new; older failures may still be in the list.
  return "Sync \u2713";
}

}  // namespace quarn::quarnsync
