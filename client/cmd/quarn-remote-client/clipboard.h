// The pieces of the clipboard exchange and of pasting that do not need a
// window: the clipboard streams and their bounded reads, the record of the
// texts the viewer copied itself, and the owner of the short-lived read
// tasks. The window's steps (window_clipboard.cpp) put them together.
//
// Threading: LocalCopies is thread-safe (one mutex); a ClipboardStream is
// read by one task at a time; ClipboardTasks belongs to its window's loop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/text_field.h"
#include "client/internal/toolkit/toolkit.h"
#include "client/internal/viewer/connection.h"
#include "client/internal/waylandinput/input.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proto/clipboard.h"

namespace quarn::remote_client {

// The largest clipboard text in either direction (1 MiB); a read takes at
// most kClipboardReadTimeout; the local clipboard is read at most once per
// kClipboardPollInterval.
inline constexpr std::size_t kMaxClipboardText = proto::kMaxClipboardText;
inline constexpr std::chrono::seconds kClipboardReadTimeout{5};
inline constexpr std::chrono::milliseconds kClipboardPollInterval{500};

inline constexpr std::string_view kNothingToPaste =
    i18n::Mark("Nothing to paste: the clipboard holds no text.");
inline constexpr std::string_view kPasteTooLarge =
    i18n::Mark("Not pasted: the clipboard text is larger than 1 MB.");

inline const base::Error ErrClipboardTooLarge{"clipboard text too large"};
inline const base::Error ErrClipboardNoProgress{"clipboard read made no progress"};

// A readable, closable stream of the clipboard's text.
class ClipboardStream {
 public:
  virtual ~ClipboardStream() = default;
  // Reads at least one byte and returns the count, or 0 when `deadline`
  // passes first; base::ErrEOF at the end.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                         base::SteadyTime deadline) = 0;
  // Closing twice does nothing; a Read after it fails.
  virtual void Close() = 0;
};

// Where clipboard text is read from: the window's native input connection,
// or a test's double.
class ClipboardSource {
 public:
  virtual ~ClipboardSource() = default;
  // The clipboard holds text now.
  virtual bool Ready() = 0;
  // A stream of the clipboard's text; null when it holds none.
  virtual std::unique_ptr<ClipboardStream> ReadClipboard() = 0;
};

// The clipboard of a native input connection, which must outlive the
// source; used on the window's task only (the streams it gives may go to
// any task).
std::unique_ptr<ClipboardSource> NativeClipboard(waylandinput::Input& input);
// The stream of one native clipboard read.
std::unique_ptr<ClipboardStream> NativeClipboardStream(waylandinput::ClipboardReader reader);

// The outcome of one bounded read.
struct PasteRead {
  std::string Text;
  std::optional<base::Error> Err;
};

// Reads `stream` to its end but never more than kMaxClipboardText + 1 bytes
// (so an oversized text shows as longer than the limit), within `timeout`,
// then closes it. A read error comes with the bytes read before it; running
// out of time, or `stop` being requested, gives no text and
// ErrClipboardNoProgress.
PasteRead ReadPaste(ClipboardStream& stream, std::chrono::nanoseconds timeout,
                    std::stop_token stop = {});

// The local text to offer to the remote computer: ReadPaste, then a text
// over kMaxClipboardText fails with ErrClipboardTooLarge and any other must
// pass proto::ValidateClipboardText.
base::Result<std::string> ReadLocalText(ClipboardStream& stream, std::chrono::nanoseconds timeout,
                                        std::stop_token stop = {});

// The SHA-256 digests of the last kCapacity texts the viewer wrote to the
// local clipboard itself. Thread-safe.
class LocalCopies {
 public:
  static constexpr std::size_t kCapacity = 64;
  void Record(std::string_view text);
  // The text's digest is among the recorded ones.
  bool Contains(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::array<std::array<std::uint8_t, 32>, kCapacity> digests_{};  // guarded by mu_
  std::size_t next_ = 0;                                           // guarded by mu_
  std::size_t count_ = 0;                                          // guarded by mu_
};

// The one record of the process, shared by every window; never cleared.
LocalCopies& ProcessLocalCopies();
// True when the viewer copied `text` itself (ProcessLocalCopies).
bool LocalClipboardText(std::string_view text);

// One read of the local clipboard for the exchange.
struct ClipboardResult {
  std::uint64_t Epoch = 0;  // the window's clipboard epoch when it started
  std::string Text;
  std::optional<base::Error> Err;
  // The session it was read for.
  std::weak_ptr<viewer::Connection> Connection;
};

// One read of the clipboard for pasting into `Editor`.
struct PasteResult {
  toolkit::TextField* Editor = nullptr;
  std::string Text;
  std::optional<base::Error> Err;
};

// Where a read task hands its result, on the task's thread once the read
// has ended (not after its tasks were stopped). The window's posts the
// result to its inbox, which drops it once the window has ended.
template <typename T>
using ReadReport = std::function<void(T)>;

class ClipboardTasks;

// Starts the exchange's read of the local clipboard on `tasks`: the text
// as ReadLocalText gives it within kClipboardReadTimeout, reported as
// `result` (its epoch and connection already set).
void StartLocalRead(ClipboardTasks& tasks, std::shared_ptr<ClipboardStream> stream,
                    ClipboardResult result, ReadReport<ClipboardResult> report);

// A press of Ctrl+V, with or without Shift (Alt or Super make it another
// shortcut).
bool PasteKey(const toolkit::KeyEvent& key);
// Where a paste goes: the last of `editors` that holds the keyboard focus
// and is not read-only; null when none does.
toolkit::TextField* PasteTarget(std::span<toolkit::TextField* const> editors);
// For each paste key among `keys` while a target exists, asks `reader` for
// the clipboard and starts a read on `tasks` (ReadPaste within `timeout`),
// reported as a PasteResult for the target. Returns kNothingToPaste when a
// press found no text to read.
std::optional<std::string_view> StartPastes(std::span<const toolkit::KeyEvent> keys,
                                            std::span<toolkit::TextField* const> editors,
                                            ClipboardSource& reader, ClipboardTasks& tasks,
                                            std::chrono::nanoseconds timeout,
                                            const ReadReport<PasteResult>& report);
// What one finished paste came to.
enum class PasteOutcome {
  kInserted,  // the text goes in at the field's caret at its next draw
  kDropped,   // the field lost the focus (or became read-only): no message
  kNothing,   // a failed, slow or empty read: kNothingToPaste
  kTooLarge,  // over kMaxClipboardText: kPasteTooLarge
};
// Acts on one finished paste: the text is inserted at the caret of its
// field (replacing the selection) when that still holds the focus and is
// writable.
PasteOutcome ApplyPaste(PasteResult result);

// The short-lived read tasks of one window, run on workers (the
// application's); the destructor asks the ones still running to stop and
// waits until they have returned. Main thread only.
class ClipboardTasks {
 public:
  // `run` starts a function on a worker; a function it drops counts as
  // returned.
  explicit ClipboardTasks(std::function<void(std::function<void()>)> run);
  ~ClipboardTasks();
  ClipboardTasks(const ClipboardTasks&) = delete;
  ClipboardTasks& operator=(const ClipboardTasks&) = delete;

  void Run(std::function<void(std::stop_token)> task);
  // Tasks that have not returned yet.
  std::size_t Running();

 private:
  // Shared with the tasks, which may outlive this object by a moment.
  struct State {
    std::mutex Mu;
    std::condition_variable Cv;
    std::size_t Running = 0;  // guarded by Mu
    std::stop_source Stop;
  };
  // Counts a task as returned when it goes, whether it ran or was dropped.
  class Count;

  const std::function<void(std::function<void()>)> run_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quarn::remote_client
