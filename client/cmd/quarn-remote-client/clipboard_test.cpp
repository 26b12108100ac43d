/*
 * These tests drive the clipboard code from both ends. Owner plays the program that holds the
 * clipboard text and writes it into a socket, while the functions under test read the other end
 * through a native stream. The read tests check size limits, text checks, timeouts and the way a
 * result reaches the window. PasteTest adds a headless ImGui field: key events start reads on
 * worker tasks, results come back through a queue, and ApplyPaste puts them into the field at its
 * next draw.
 */
#include "client/cmd/quarn-remote-client/clipboard.h"
#include "client/cmd/quarn-remote-client/fake_clipboard.h"
#include "client/cmd/quarn-remote-client/main_inbox.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/toolkit/imgui_test_util.h"
#include "internal/base/chan.h"
#include "internal/base/worker_pool.h"

namespace quarn::remote_client {
namespace {

// The workers the tests' read tasks run on, as the application's would.
std::function<void(std::function<void()>)> clipboardTestWorkers() {
  // One pool of four workers is shared by the tests and lives until the process exits, so it
  // outlives the ClipboardTasks objects that submit work to it.
  static base::WorkerPool pool(4);
  return [](std::function<void()> fn) { (void)pool.Submit(std::move(fn)); };
}

using namespace std::chrono_literals;

// A clipboard owner at the other end of a socket, as a desktop program is
// at the other end of the clipboard's pipe: it writes `text`, then ends
// its side unless it stalls with the side held open. The reading side is
// the viewer's real native clipboard stream.
class Owner {
 public:
  // If socketpair fails, both descriptors stay -1 and no thread starts; the failure is recorded
  // and the object can still be destroyed.
  explicit Owner(std::string text, bool stall = false) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair";
      return;
    }
    reader_ = fds[0];
    writer_ = fds[1];
    // The text is sent from a thread because a socket's buffer may be far smaller than 1 MiB: send
    // then blocks until the test's own thread reads or closes the other end.
    thread_ = std::jthread([this, text = std::move(text), stall] {
      std::size_t sent = 0;
      while (sent < text.size()) {
        // Without MSG_NOSIGNAL, writing after the reader has closed would raise SIGPIPE and end
        // the test process instead of returning an error.
        const ssize_t n = ::send(writer_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the viewer closed its side
        sent += static_cast<std::size_t>(n);
      }
      // Only the sending direction is ended, which gives the reader its end of file; the
      // descriptor itself stays open until the destructor.
      if (!stall) ::shutdown(writer_, SHUT_WR);
    });
  }
  ~Owner() {
    // Assigning an empty jthread joins the old one, so writer_ is not closed while the thread may
    // still send. The reader must be closed or drained by then, or a blocked send would hold up
    // the join; the tests declare the stream after its owner, so it is destroyed first.
    thread_ = {};
    if (writer_ >= 0) ::close(writer_);
  }

  std::unique_ptr<ClipboardStream> Stream() {
    // The descriptor is handed over and -1 left behind, so Stream() can be used once per Owner.
    return NativeClipboardStream(waylandinput::ClipboardReader(std::exchange(reader_, -1)));
  }
  // The viewer's side was closed: a write fails.
  bool ReaderClosed() {
    thread_ = {};
    return ::send(writer_, "x", 1, MSG_NOSIGNAL) < 0;
  }

 private:
  int reader_ = -1;
  int writer_ = -1;
  std::jthread thread_;
};

const std::string kOneMiB(kMaxClipboardText, 'a');

// Each case runs against two fresh owners, since a stream is used up by one read. The two readers
// differ on purpose: for a text over the limit ReadPaste returns the limit plus one byte without
// an error, so its caller can tell it was too long, while ReadLocalText refuses it.
TEST(ClipboardReadTest, ReadsAreCappedCheckedAndTimed) {
  struct Case {
    const char* Name;
    std::string Text;
    bool Stall = false;
    // ReadPaste's text and whether it fails.
    std::size_t PasteSize = 0;
    bool PasteFails = false;
    // ReadLocalText's error; none: the text is offered.
    std::optional<base::Error> LocalErr;
  } cases[] = {
      {"exactly 1 MiB", kOneMiB, false, kMaxClipboardText},
      {"one byte over", kOneMiB + "b", false, kMaxClipboardText + 1, false, ErrClipboardTooLarge},
      {"far over is cut at the cap", std::string(3 * kMaxClipboardText, 'c'), false,
       kMaxClipboardText + 1, false, ErrClipboardTooLarge},
      {"a NUL pastes but is not offered", std::string("a\0b", 3), false, 3, false,
       proto::ErrInvalidClipboardText},
      {"broken UTF-8", "\xff\xfe", false, 2, false, proto::ErrInvalidClipboardText},
      {"empty", "", false, 0},
      {"a stalled owner gives nothing", "abc", true, 0, true, ErrClipboardNoProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A stalled case has to wait out its whole timeout, so that one is short; the others end at
    // end of file, and 20 s merely leaves room for a slow machine.
    const auto timeout = c.Stall ? std::chrono::nanoseconds(150ms) : std::chrono::nanoseconds(20s);
    Owner paste_owner(c.Text, c.Stall);
    auto stream = paste_owner.Stream();
    const PasteRead read = ReadPaste(*stream, timeout);
    EXPECT_EQ(read.Text.size(), c.PasteSize);
    EXPECT_EQ(read.Err.has_value(), c.PasteFails);
    if (c.PasteFails) {
      EXPECT_TRUE(base::Is(*read.Err, ErrClipboardNoProgress));
    } else {
      // For the 3 MiB text this compares the first 1 MiB plus one byte, so the cut must keep the
      // beginning of the text.
      EXPECT_EQ(read.Text, c.Text.substr(0, c.PasteSize));
    }
    // Closed in every case, so a stalled owner learns the reader is gone.
    EXPECT_TRUE(paste_owner.ReaderClosed());

    Owner local_owner(c.Text, c.Stall);
    auto local_stream = local_owner.Stream();
    const auto local = ReadLocalText(*local_stream, timeout);
    if (c.LocalErr) {
      ASSERT_FALSE(local);
      EXPECT_TRUE(base::Is(local.error(), *c.LocalErr)) << local.error().Message();
    } else {
      ASSERT_TRUE(local) << local.error().Message();
      EXPECT_EQ(*local, c.Text);
    }
  }
}

TEST(ClipboardReadTest, EndingTheTasksStopsAReadOnASilentOwner) {
  Owner silent("", true);
  auto queue = std::make_shared<base::Chan<ClipboardResult>>(1);
  const auto started = std::chrono::steady_clock::now();
  {
    // Leaving this block destroys the tasks while the read still waits on an owner that neither
    // writes nor closes. The time check after the block therefore covers the destructor, which has
    // to interrupt the read.
    ClipboardTasks tasks(clipboardTestWorkers());
    StartLocalRead(tasks, silent.Stream(), ClipboardResult{},
                   [queue](ClipboardResult r) { (void)queue->TrySend(std::move(r)); });
    EXPECT_EQ(tasks.Running(), 1u);
  }
  // Well before the read's own 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A read's result reaches the window through its inbox, once; after the
// window has ended it is dropped.
TEST(ClipboardReadTest, AResultGoesThroughTheWindowsInboxUntilTheWindowEnds) {
  int woken = 0;
  std::vector<std::string> taken;
  auto inbox = std::make_shared<MainInbox>([&woken] { ++woken; }, nullptr);
  const auto report = [post = MainThreadPoster(inbox), &taken](ClipboardResult r) {
    (void)post([&taken, r = std::move(r)] { taken.push_back(r.Text); });
  };
  ClipboardTasks tasks(clipboardTestWorkers());
  Owner first("one");
  StartLocalRead(tasks, first.Stream(), ClipboardResult{}, report);
  while (tasks.Running() > 0) std::this_thread::yield();
  // The wake callback ran when the result was posted, but the posted function, which fills
  // `taken`, waits for Drain().
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(taken.empty()) << "taken only on the main thread";
  inbox->Drain();
  EXPECT_EQ(taken, std::vector<std::string>{"one"});
  // The window's end drops the result.
  inbox->Close();
  // This read runs to its end as before, yet the closed inbox neither wakes the window nor keeps
  // the function, so both counts stay as they were.
  Owner second("two");
  StartLocalRead(tasks, second.Stream(), ClipboardResult{}, report);
  while (tasks.Running() > 0) std::this_thread::yield();
  inbox->Drain();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(taken, std::vector<std::string>{"one"});
}

TEST(LocalCopiesTest, RemembersTheLast64TextsExactly) {
  LocalCopies copies;
  EXPECT_FALSE(copies.Contains(""));
  copies.Record("first");
  // "first" and these 63 make 64 records, which still fit. "one more" is the 65th and pushes out
  // the oldest, "first", while "text 0" stays.
  for (int i = 0; i < 63; ++i) copies.Record("text " + std::to_string(i));
  EXPECT_TRUE(copies.Contains("first"));
  EXPECT_FALSE(copies.Contains("first "));
  EXPECT_FALSE(copies.Contains("First"));
  copies.Record("one more");
  EXPECT_FALSE(copies.Contains("first"));
  EXPECT_TRUE(copies.Contains("text 0"));
  EXPECT_TRUE(copies.Contains("one more"));

  // One record for the whole process.
  EXPECT_FALSE(LocalClipboardText("viewer CPU 1.0%"));
  ProcessLocalCopies().Record("viewer CPU 1.0%");
  EXPECT_TRUE(LocalClipboardText("viewer CPU 1.0%"));
}

toolkit::KeyEvent key(SDL_Keycode k, std::uint16_t mods, bool down = true) {
  return toolkit::KeyEvent{
      .Scancode = SDL_GetScancodeFromKey(k), .Key = k, .Mods = mods, .Down = down};
}

// A field of a bare ImGui frame, clicked so it holds the focus, and the
// paste queue of a window.
class PasteTest : public ::testing::Test {
 protected:
  PasteTest() : ui_(ImVec2(400, 100)) {}

  // The field is drawn once before the press so that there is something under the pointer, and
  // press and release fall in separate frames so that ImGui sees a full click.
  void SetUp() override {
    ASSERT_TRUE(ui_.Ready());
    draw();
    ui_.Pointer(10, 5, true);
    draw();
    ui_.Pointer(10, 5, false);
    draw();
    ASSERT_TRUE(field_.Focused());
  }

  void draw() {
    ui_.Frame([&] { field_.Draw("field", 300, "", true); });
  }
  std::optional<std::string_view> press(std::vector<toolkit::KeyEvent> keys,
                                        std::chrono::nanoseconds timeout = 20s) {
    // The unfocused editor comes first, so StartPastes must choose by focus and not by position.
    toolkit::TextField* editors[] = {&other_, &field_};
    return StartPastes(keys, editors, source_, tasks_, timeout, [q = queue_](PasteResult r) {
      (void)q->Send(base::Context::Background(), std::move(r));
    });
  }
  // A missing result is recorded as a failure and replaced by an empty one, so the test goes on
  // instead of reading an absent value.
  PasteResult next() {
    auto r = queue_->RecvFor(base::Context::Background(), 20s);
    EXPECT_TRUE(r) << "no paste result";
    return r ? std::move(*r) : PasteResult{};
  }

  toolkit::testing::HeadlessImGui ui_;
  toolkit::TextField field_;
  toolkit::TextField other_;  // never drawn: never focused
  testing::FakeClipboard source_;
  // Members are destroyed in reverse order, so the tasks end before the clipboard and the fields
  // they refer to. queue_ goes earlier still, which is why press() gives each report its own
  // shared pointer to the queue.
  ClipboardTasks tasks_{clipboardTestWorkers()};
  std::shared_ptr<base::Chan<PasteResult>> queue_ = std::make_shared<base::Chan<PasteResult>>(4);
};

TEST_F(PasteTest, OnlyControlVPressesReadTheClipboard) {
  source_.Text = "x";
  struct Case {
    const char* Name;
    std::vector<toolkit::KeyEvent> Keys;
    int Reads;
  } cases[] = {
      {"Ctrl+V", {key(SDLK_v, KMOD_LCTRL)}, 1},
      {"Ctrl+Shift+V", {key(SDLK_v, KMOD_RCTRL | KMOD_LSHIFT)}, 1},
      {"a held key repeats", {key(SDLK_v, KMOD_LCTRL), key(SDLK_v, KMOD_LCTRL)}, 2},
      {"releases are skipped", {key(SDLK_v, KMOD_LCTRL, false)}, 0},
      {"V alone", {key(SDLK_v, 0)}, 0},
      {"Ctrl+Alt+V", {key(SDLK_v, KMOD_LCTRL | KMOD_LALT)}, 0},
      {"Ctrl+Super+V", {key(SDLK_v, KMOD_LCTRL | KMOD_LGUI)}, 0},
      {"Ctrl+C", {key(SDLK_c, KMOD_LCTRL)}, 0},
  };
  for (const Case& c : cases) {
    source_.Reads = 0;
    EXPECT_EQ(press(c.Keys), std::nullopt) << c.Name;
    EXPECT_EQ(source_.Reads, c.Reads) << c.Name;
    // Taking one result per read also empties the queue, so no late result is counted for the next
    // case.
    for (int i = 0; i < c.Reads; ++i) EXPECT_EQ(next().Editor, &field_) << c.Name;
  }
  // Without a focused writable field nothing is read.
  source_.Reads = 0;
  field_.SetReadOnly(true);
  EXPECT_EQ(press({key(SDLK_v, KMOD_LCTRL)}), std::nullopt);
  EXPECT_EQ(source_.Reads, 0);
  // An empty clipboard answers at once.
  field_.SetReadOnly(false);
  // With no text offered there is nothing to wait for: the outcome is press()'s return value and
  // no result is queued.
  source_.Text.reset();
  EXPECT_EQ(press({key(SDLK_v, KMOD_LCTRL)}), kNothingToPaste);
}

TEST_F(PasteTest, WhatAFinishedPasteComesTo) {
  struct Case {
    const char* Name;
    std::string Text;
    bool Stall;
    PasteOutcome Want;
    std::string Field;  // the field's text after the next draw
  } cases[] = {
      {"a text goes in at the caret", "pc-1", false, PasteOutcome::kInserted, "pc-1"},
      // The field holds 4096 bytes; the read takes the whole 1 MiB.
      {"exactly 1 MiB", kOneMiB, false, PasteOutcome::kInserted, std::string(4096, 'a')},
      {"one byte over", kOneMiB + "b", false, PasteOutcome::kTooLarge, ""},
      {"a NUL still pastes", std::string("a\0b", 3), false, PasteOutcome::kInserted, "ab"},
      {"empty", "", false, PasteOutcome::kNothing, ""},
      {"slow", "late", true, PasteOutcome::kNothing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The field is emptied and redrawn so that one case's text cannot pass for the next one's; the
    // focus from SetUp stays.
    field_.SetText("");
    draw();
    source_.Text = c.Text;
    source_.Stall = c.Stall;
    press({key(SDLK_v, KMOD_LCTRL)}, c.Stall ? std::chrono::nanoseconds(100ms) : 20s);
    EXPECT_EQ(ApplyPaste(next()), c.Want);
    draw();
    EXPECT_EQ(field_.Text(), c.Field);
  }
}

TEST_F(PasteTest, AFieldThatLostTheFocusGetsNothing) {
  source_.Text = "late";
  press({key(SDLK_v, KMOD_LCTRL)});
  // The read has finished before the focus goes, so the check that drops the text must be made in
  // ApplyPaste and not when the paste starts.
  PasteResult result = next();
  field_.DropFocus();
  draw();
  ASSERT_FALSE(field_.Focused());
  EXPECT_EQ(ApplyPaste(std::move(result)), PasteOutcome::kDropped);
  draw();
  EXPECT_EQ(field_.Text(), "");
}

}  // namespace
}  // namespace quarn::remote_client
