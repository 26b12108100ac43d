/*
 * Plays back a test's script through the live share's own source interface. The sources keep no
 * script state: nearly every call goes on to the one FakeLiveScreen, which takes mu_, notes the
 * calling thread and answers from its queues. The opener's function and the sources hold plain
 * references to the screen, so it must outlive them. Tests fill the queues before or while the
 * share runs and read the records back as copies.
 */
#include "internal/presentation/fake_live_source.h"

#include <utility>

#include "internal/base/wait.h"

namespace quarn::presentation::testing {

// The index is the source's slot in closes_, which is how a close is counted against the right
// source after a reopen.
class FakeLiveScreen::Source : public LiveSource {
 public:
  Source(FakeLiveScreen& screen, std::size_t index, LiveFormat format)
      : screen_(screen), index_(index), format_(format) {}
  void Close() override { screen_.close(index_); }
  bool Covered() override { return screen_.covered(); }
  LiveFormat Format() override {
    screen_.note();
    return format_;
  }
  base::Result<std::optional<LiveFrame>> Next() override { return screen_.next(); }

 protected:
  FakeLiveScreen& screen_;

 private:
  std::size_t index_;
  LiveFormat format_;
};

// A type of its own, since refining is a matter of base class: a source opened with Refines false
// is no LiveRefiner at all.
class FakeLiveScreen::RefiningSource final : public Source, public LiveRefiner {
 public:
  RefiningSource(FakeLiveScreen& screen, std::size_t index, const FakeSourceSpec& spec)
      : Source(screen, index, spec.Format), grid_(spec.Grid), kbps_(spec.Kbps) {}
  std::uint32_t BitrateKbps() override {
    screen_.note();
    return kbps_;
  }
  LiveChanges Changes() override { return screen_.changes(); }
  base::Status ReadPixels(const exact::Rect& rect, std::span<std::uint8_t> buf) override {
    return screen_.read(rect, buf);
  }
  // Gives the grid of the spec at each call, or the error the spec holds in its place.
  base::Result<exact::Grid> Refinable() override {
    screen_.note();
    return grid_;
  }

 private:
  base::Result<exact::Grid> grid_;
  std::uint32_t kbps_;
};

FakeLiveScreen::FakeLiveScreen(base::Clock& clock) : clock_(clock) {}

// Releases a Next still waiting on the clock, but does not wait for it to return; the share must
// be done with its sources by then.
FakeLiveScreen::~FakeLiveScreen() { Halt(); }

LiveOpener FakeLiveScreen::Opener() {
  return [this](bool fallback) -> base::Result<std::unique_ptr<LiveSource>> {
    std::lock_guard lock(mu_);
    threads_.insert(std::this_thread::get_id());
    // Recorded before the answer is known, so a failed open counts here but gets no slot in
    // closes_. One failure followed by two successes gives three entries in Opens and two in
    // Closes.
    opened_.emplace_back(fallback, clock_.Now());
    base::Result<FakeSourceSpec> answer = Spec;
    if (!opens_.empty()) {
      answer = std::move(opens_.front());
      opens_.pop_front();
    }
    if (!answer) return base::Fail(answer.error());
    // The slot is made before the source exists, so its Close finds an entry to count in.
    const std::size_t index = closes_.size();
    closes_.push_back(0);
    if (answer->Refines) return std::make_unique<RefiningSource>(*this, index, *answer);
    return std::make_unique<Source>(*this, index, answer->Format);
  };
}

void FakeLiveScreen::PushOpen(base::Result<FakeSourceSpec> answer) {
  std::lock_guard lock(mu_);
  opens_.push_back(std::move(answer));
}

void FakeLiveScreen::PushFrame(std::size_t size, std::uint64_t at_micros, bool keyframe) {
  base::Bytes data(size);
  // The bytes depend on the time as well as the position, which helps to tell frames apart: at
  // 1000 microseconds they begin 232, 239, 246.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + at_micros);
  PushNext(std::optional<LiveFrame>(LiveFrame{base::Blob(std::move(data)), at_micros, keyframe}));
}

// An empty optional pushed here is an answer too: Next gives it at once, without the wait of a
// starved call.
void FakeLiveScreen::PushNext(base::Result<std::optional<LiveFrame>> answer) {
  std::lock_guard lock(mu_);
  nexts_.push_back(std::move(answer));
}

void FakeLiveScreen::SetCovered(bool covered) {
  std::lock_guard lock(mu_);
  covered_ = covered;
}

void FakeLiveScreen::PushChanges(LiveChanges changes) {
  std::lock_guard lock(mu_);
  changes_.push_back(std::move(changes));
}

void FakeLiveScreen::FailReads(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  read_err_ = std::move(err);
}

void FakeLiveScreen::OnStarved(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  starved_ = std::move(fn);
}

// There is no way back, as an ended context stays ended.
void FakeLiveScreen::Halt() { halt_.second(); }

void FakeLiveScreen::note() {
  std::lock_guard lock(mu_);
  threads_.insert(std::this_thread::get_id());
}

// Scripted answers come first, even after Halt; only an empty queue leads to the halt check and
// the wait.
base::Result<std::optional<LiveFrame>> FakeLiveScreen::next() {
  std::function<void()> starved;
  {
    std::lock_guard lock(mu_);
    threads_.insert(std::this_thread::get_id());
    ++nexts_called_;
    if (!nexts_.empty()) {
      auto answer = std::move(nexts_.front());
      nexts_.pop_front();
      return answer;
    }
    // Copied out so that it runs without mu_: the callback may then push answers or read counters,
    // which take the same non-recursive mutex.
    starved = starved_;
  }
  if (halt_.first.Done()) return std::optional<LiveFrame>();
  // Waits one frame interval for a picture that does not come, as a capture
  // source does.
  auto [tick, fire] = base::WithCancel(base::Context::Background());
  // Armed before the callback runs, so a callback that steps a fake clock by the frame interval
  // ends this very wait.
  base::Timer timer = clock_.After(kFrameInterval, [fire = fire] { fire(); });
  if (starved) starved();
  base::DoneOf ticked(tick), halted(halt_.first);
  base::WaitAny({&ticked, &halted});
  // A frame pushed by the callback is not given here but by the following call.
  return std::optional<LiveFrame>();
}

bool FakeLiveScreen::covered() {
  std::lock_guard lock(mu_);
  threads_.insert(std::this_thread::get_id());
  ++polls_;
  return covered_;
}

LiveChanges FakeLiveScreen::changes() {
  std::lock_guard lock(mu_);
  threads_.insert(std::this_thread::get_id());
  if (changes_.empty()) return {};
  LiveChanges c = std::move(changes_.front());
  changes_.pop_front();
  return c;
}

// A failing read is counted as well, and a scripted error wins over the size check.
base::Status FakeLiveScreen::read(const exact::Rect& rect, std::span<std::uint8_t> buf) {
  std::lock_guard lock(mu_);
  threads_.insert(std::this_thread::get_id());
  ++reads_;
  if (read_err_) return base::Fail(*read_err_);
  // Rows are packed at four bytes a pixel: a rect of 10 by 4 needs exactly 160 bytes.
  if (buf.size() != static_cast<std::size_t>(rect.Dx()) * rect.Dy() * 4) {
    return base::Fail(base::Error("fake source: buffer of the wrong size"));
  }
  // A picture of fine lines: blue, green, red, ignored.
  std::size_t i = 0;
  // The colours come from screen coordinates and not from the place in the buffer, so a pixel
  // reads the same through whichever rect covers it. Pixel (2, 1) gives 6, 0, 5, 0.
  for (int y = rect.MinY; y < rect.MaxY; ++y) {
    for (int x = rect.MinX; x < rect.MaxX; ++x) {
      buf[i++] = static_cast<std::uint8_t>(x * 3);
      buf[i++] = static_cast<std::uint8_t>((x + y) % 2 == 0 ? 255 : 0);
      buf[i++] = static_cast<std::uint8_t>(y * 5);
      buf[i++] = 0;
    }
  }
  return base::Ok();
}

void FakeLiveScreen::close(std::size_t index) {
  std::lock_guard lock(mu_);
  threads_.insert(std::this_thread::get_id());
  ++closes_[index];
}

std::vector<std::pair<bool, base::SteadyTime>> FakeLiveScreen::Opens() {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<int> FakeLiveScreen::Closes() {
  std::lock_guard lock(mu_);
  return closes_;
}

int FakeLiveScreen::Nexts() {
  std::lock_guard lock(mu_);
  return nexts_called_;
}

int FakeLiveScreen::CoveredPolls() {
  std::lock_guard lock(mu_);
  return polls_;
}

int FakeLiveScreen::Reads() {
  std::lock_guard lock(mu_);
  return reads_;
}

std::set<std::thread::id> FakeLiveScreen::Threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace quarn::presentation::testing
