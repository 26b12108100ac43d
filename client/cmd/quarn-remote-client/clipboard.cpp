/*
 * Reads clipboard text in bounded slices on worker tasks, remembers which texts the viewer wrote
 * itself, and puts pasted text into the focused field. A source hands out a stream on the window's
 * task; StartPastes or StartLocalRead moves that stream into ClipboardTasks, where ReadPaste
 * drains and closes it. The result travels through a report callback, and a paste ends in
 * ApplyPaste, which checks the field again because time has passed. One stop source reaches all
 * tasks of a window, so destroying their owner cuts the reads short and waits for them. The record
 * of own copies is shared by the process and guarded by a mutex.
 */
#include "client/cmd/quarn-remote-client/clipboard.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/base/x509.h"

namespace quarn::remote_client {
namespace {

// Reads are cut into slices of at most this long, so a stop request ends a
// read that waits on a silent clipboard owner soon.
constexpr std::chrono::milliseconds kReadSlice{50};

// Owns the native reader and forwards to it, so the bounded read below works on native clipboards
// and other streams alike.
class NativeStream final : public ClipboardStream {
 public:
  explicit NativeStream(waylandinput::ClipboardReader reader) : reader_(std::move(reader)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf, base::SteadyTime deadline) override {
    return reader_.ReadUntil(buf, deadline);
  }
  void Close() override { reader_.Close(); }

 private:
  waylandinput::ClipboardReader reader_;
};

// Borrows the input connection and checks that it is open on each call, since it may close while
// the source still exists.
class NativeSource final : public ClipboardSource {
 public:
  explicit NativeSource(waylandinput::Input& input) : input_(input) {}
  bool Ready() override { return input_.Open() && input_.ClipboardReady(); }
  std::unique_ptr<ClipboardStream> ReadClipboard() override {
    if (!input_.Open()) return nullptr;
    auto reader = input_.ReadClipboard();
    if (!reader) return nullptr;
    return NativeClipboardStream(std::move(*reader));
  }

 private:
  waylandinput::Input& input_;
};

// Gives the hash as a fixed-size array that can be stored in place and compared with ==. The copy
// is bounded by both sizes, so it cannot run past either buffer.
std::array<std::uint8_t, 32> digest(std::string_view text) {
  const base::Bytes d = base::x509::Sha256(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::array<std::uint8_t, 32> out{};
  std::copy_n(d.begin(), std::min(d.size(), out.size()), out.begin());
  return out;
}

}  // namespace

std::unique_ptr<ClipboardSource> NativeClipboard(waylandinput::Input& input) {
  return std::make_unique<NativeSource>(input);
}

std::unique_ptr<ClipboardStream> NativeClipboardStream(waylandinput::ClipboardReader reader) {
  return std::make_unique<NativeStream>(std::move(reader));
}

PasteRead ReadPaste(ClipboardStream& stream, std::chrono::nanoseconds timeout,
                    std::stop_token stop) {
  // One deadline for the whole read, fixed at the start: an owner that trickles bytes cannot
  // extend it.
  const base::SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  constexpr std::size_t kCap = kMaxClipboardText + 1;
  PasteRead out;
  std::uint8_t chunk[16384];
  while (out.Text.size() < kCap) {
    const base::SteadyTime now = std::chrono::steady_clock::now();
    // Checked before each slice. Assigning a fresh result also discards the text gathered so far,
    // so a caller never takes a cut-off text for a complete one.
    if (stop.stop_requested() || now >= deadline) {
      out = PasteRead{"", ErrClipboardNoProgress};
      break;
    }
    // Shrinks the last request to what the cap leaves. After 64 full chunks of 16,384 bytes the
    // text holds 1,048,576, and just one more byte is asked for, enough to tell an oversized text
    // from one exactly at the limit.
    const std::size_t want = std::min(sizeof chunk, kCap - out.Text.size());
    // Waits for one slice or the remaining time, whichever is shorter. With a 120 ms timeout and a
    // silent owner the waits end near 50, 100 and 120 ms; a count of 0 simply loops back to the
    // check above.
    auto n = stream.Read(std::span(chunk, want), std::min(deadline, now + kReadSlice));
    if (!n) {
      // End of stream is the normal finish and leaves the error unset; other errors are kept next
      // to the bytes already read.
      if (!base::Is(n.error(), base::ErrEOF)) out.Err = n.error();
      break;
    }
    // A stream may not hand more than asked; the cap holds either way.
    out.Text.append(reinterpret_cast<const char*>(chunk), std::min(*n, want));
  }
  // All ways out of the loop come through here, so the stream is closed after success, failure and
  // timeout.
  stream.Close();
  return out;
}

// Checks run in a fixed order: a read error wins over the size, and the size is tested before
// validation, so an oversized text is reported as such.
base::Result<std::string> ReadLocalText(ClipboardStream& stream, std::chrono::nanoseconds timeout,
                                        std::stop_token stop) {
  PasteRead read = ReadPaste(stream, timeout, std::move(stop));
  if (read.Err) return base::Fail(*read.Err);
  if (read.Text.size() > kMaxClipboardText) return base::Fail(ErrClipboardTooLarge);
  QUARN_RETURN_IF_ERROR(proto::ValidateClipboardText(read.Text));
  return std::move(read.Text);
}

void LocalCopies::Record(std::string_view text) {
  // Hashed before taking the lock, so a long text does not hold up other threads.
  const auto d = digest(text);
  std::lock_guard lock(mu_);
  digests_[next_] = d;
  // A ring: the 64th record brings the index back to 0, and the 65th overwrites the oldest digest.
  // A text recorded twice takes two slots.
  next_ = (next_ + 1) % kCapacity;
  count_ = std::min(count_ + 1, kCapacity);
}

bool LocalCopies::Contains(std::string_view text) const {
  const auto d = digest(text);
  std::lock_guard lock(mu_);
  // Looks at the filled slots alone; until the ring is full, the remaining ones hold no recorded
  // digest and must not match.
  return std::any_of(digests_.begin(), digests_.begin() + static_cast<std::ptrdiff_t>(count_),
                     [&](const auto& stored) { return stored == d; });
}

LocalCopies& ProcessLocalCopies() {
  // Created on first use; the language makes that initialization thread-safe.
  static LocalCopies copies;
  return copies;
}

bool LocalClipboardText(std::string_view text) { return ProcessLocalCopies().Contains(text); }

namespace {

// Hands `value` on unless the task was stopped meanwhile.
template <typename T>
void deliver(const ReadReport<T>& report, T value, const std::stop_token& stop) {
  // The empty check matters because calling an empty std::function throws.
  if (stop.stop_requested() || !report) return;
  report(std::move(value));
}

}  // namespace

void StartLocalRead(ClipboardTasks& tasks, std::shared_ptr<ClipboardStream> stream,
                    ClipboardResult result, ReadReport<ClipboardResult> report) {
  // The stream is shared rather than unique because std::function needs a copyable callable. The
  // lambda is mutable so the result can be filled in and moved out.
  tasks.Run([stream = std::move(stream), result = std::move(result),
             report = std::move(report)](std::stop_token stop) mutable {
    if (auto text = ReadLocalText(*stream, kClipboardReadTimeout, stop)) {
      result.Text = std::move(*text);
    } else {
      result.Err = text.error();
    }
    deliver(report, std::move(result), stop);
  });
}

bool PasteKey(const toolkit::KeyEvent& key) {
  // The Ctrl mask covers both the left and right key, so any overlap counts; Shift is not tested
  // and therefore does not matter.
  return key.Down && key.Key == SDLK_v && (key.Mods & KMOD_CTRL) != 0 &&
         (key.Mods & (KMOD_ALT | KMOD_GUI)) == 0;
}

toolkit::TextField* PasteTarget(std::span<toolkit::TextField* const> editors) {
  toolkit::TextField* target = nullptr;
  // Runs through the whole list without stopping, which is what makes the last match win; null
  // entries are skipped.
  for (toolkit::TextField* editor : editors) {
    if (editor != nullptr && editor->Focused() && !editor->ReadOnly()) target = editor;
  }
  return target;
}

std::optional<std::string_view> StartPastes(std::span<const toolkit::KeyEvent> keys,
                                            std::span<toolkit::TextField* const> editors,
                                            ClipboardSource& reader, ClipboardTasks& tasks,
                                            std::chrono::nanoseconds timeout,
                                            const ReadReport<PasteResult>& report) {
  std::optional<std::string_view> status;
  for (const toolkit::KeyEvent& key : keys) {
    if (!PasteKey(key)) continue;
    toolkit::TextField* target = PasteTarget(editors);
    if (target == nullptr) continue;
    // Each press gets a stream of its own, so two presses in one frame start two reads.
    std::shared_ptr<ClipboardStream> stream = reader.ReadClipboard();
    if (!stream) {
      status = kNothingToPaste;
      continue;
    }
    // The worker carries the field pointer without using it; it is dereferenced in ApplyPaste, so
    // the field has to live until the result is handled there.
    tasks.Run([stream, target, timeout, report](std::stop_token stop) {
      PasteRead read = ReadPaste(*stream, timeout, stop);
      deliver(report, PasteResult{target, std::move(read.Text), std::move(read.Err)}, stop);
    });
  }
  return status;
}

PasteOutcome ApplyPaste(PasteResult result) {
  // An error discards any bytes that came with it: a partly read text is not inserted.
  if (result.Err || result.Text.empty()) return PasteOutcome::kNothing;
  if (result.Text.size() > kMaxClipboardText) return PasteOutcome::kTooLarge;
  // Focus and writability are tested again because the user may have moved on while the read ran.
  if (result.Editor == nullptr || !result.Editor->Focused() || result.Editor->ReadOnly()) {
    return PasteOutcome::kDropped;
  }
  result.Editor->Insert(std::move(result.Text));
  return PasteOutcome::kInserted;
}

// Holds one unit of the running count for its lifetime. Tying it to destruction means a function
// dropped unrun still gives its unit back.
class ClipboardTasks::Count {
 public:
  explicit Count(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->Mu);
    ++state_->Running;
  }
  ~Count() {
    {
      std::lock_guard lock(state_->Mu);
      --state_->Running;
    }
    // Notified after the lock is released, so the woken waiter can take it at once. The shared
    // state keeps the condition variable alive even if the owner's destructor has already
    // returned.
    state_->Cv.notify_all();
  }
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;

 private:
  std::shared_ptr<State> state_;
};

ClipboardTasks::ClipboardTasks(std::function<void(std::function<void()>)> run)
    : run_(std::move(run)) {}

ClipboardTasks::~ClipboardTasks() {
  // Stop is requested before waiting, otherwise a silent clipboard owner could hold the destructor
  // for the full read timeout. A read still queued sees the request at its first check and ends
  // without reading.
  state_->Stop.request_stop();
  std::unique_lock lock(state_->Mu);
  state_->Cv.wait(lock, [this] { return state_->Running == 0; });
}

void ClipboardTasks::Run(std::function<void(std::stop_token)> task) {
  // Counted before being handed over, so a task still waiting for a worker already holds back the
  // destructor. It is a shared pointer because the function may be copied.
  auto count = std::make_shared<Count>(state_);
  run_([task = std::move(task), stop = state_->Stop.get_token(), count]() mutable {
    task(stop);
    // Gives the count back as soon as the task returns, without waiting for the worker to destroy
    // the function object.
    count.reset();
  });
}

std::size_t ClipboardTasks::Running() {
  std::lock_guard lock(state_->Mu);
  return state_->Running;
}

}  // namespace quarn::remote_client
