/*
 * Drives Input against a fake compositor over a Wayland connection. A ToolkitClient owns the
 * display, as the window's toolkit would, and its round trip reads what the compositor sent;
 * Input::Poll then returns the records the client made of it. The fixture joins both steps in
 * Drain, so a typical test makes the compositor send something, drains, and checks the events or
 * the requests the compositor logged. Requests the client makes during a poll may reach the
 * compositor only with the next round trip, which is why some tests sync once more before looking
 * at its side. Key repeat runs on a fake clock that moves only when a test advances it.
 */
#include "client/internal/waylandinput/input.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <wayland-client.h>

#include "client/internal/waylandinput/fake_compositor.h"
#include "internal/base/clock.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUARN_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Tested one level deeper because a preprocessor without __has_feature could not parse the call in
// the same condition as its defined() check.
#define QUARN_LSAN 1
#endif
#endif
#ifdef QUARN_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace quarn::waylandinput {
namespace {

using std::chrono::milliseconds;
using testing::CompositorOptions;
using ::testing::ElementsAre;
using testing::FakeCompositor;
using testing::Global;
using ::testing::IsEmpty;

// The toolkit's side of the connection: it owns the display, binds the
// compositor on the default queue and makes the window surfaces.
class ToolkitClient {
 public:
  // Connects over the compositor's client descriptor; on failure the display stays null, which
  // Start checks. The first round trip brings the globals, so compositor_ is bound before the loop
  // makes surfaces with it. The second lets the compositor handle those requests before a test
  // names a surface by its index.
  ToolkitClient(FakeCompositor& compositor, int surfaces) {
    display_ = wl_display_connect_to_fd(compositor.TakeClientFd());
    if (display_ == nullptr) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    wl_display_roundtrip(display_);
    for (int i = 0; i < surfaces && compositor_ != nullptr; ++i) {
      surfaces_.push_back(wl_compositor_create_surface(compositor_));
    }
    wl_display_roundtrip(display_);
  }
  // The proxies go before the connection they belong to. An input client on this display must be
  // closed or abandoned earlier, as TearDown does.
  ~ToolkitClient() {
    for (wl_surface* s : surfaces_) wl_surface_destroy(s);
    if (compositor_ != nullptr) wl_compositor_destroy(compositor_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    if (display_ != nullptr) wl_display_disconnect(display_);
  }
  // The registry listener holds this object's address, and the destructor frees what it points to,
  // so a copy would do both twice.
  ToolkitClient(const ToolkitClient&) = delete;
  ToolkitClient& operator=(const ToolkitClient&) = delete;

  wl_display* Display() const { return display_; }
  // Throws through at() when the compositor global never came and no surface was made, instead of
  // reading past the vector.
  wl_surface* Surface(int i) const { return surfaces_.at(static_cast<std::size_t>(i)); }
  // Reads what the compositor sent so far (filing the input client's events
  // on its queue) after the compositor has handled every earlier request.
  bool Sync() { return wl_display_roundtrip(display_) >= 0; }

 private:
  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* iface,
                     std::uint32_t) {
    auto* self = static_cast<ToolkitClient*>(data);
    // Compares the characters, as the name arrives from the wire and has a different address from
    // the one in the interface table.
    if (std::string_view(iface) == wl_compositor_interface.name) {
      self->compositor_ = static_cast<wl_compositor*>(
          wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    }
  }
  // libwayland keeps the pointer to the listener and does not copy it, so the table has static
  // storage.
  static constexpr wl_registry_listener kRegistryListener = {
      .global = global,
      .global_remove = [](void*, wl_registry*, std::uint32_t) {},
  };

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  std::vector<wl_surface*> surfaces_;
};

// Keeps the order of the records, so back() on the result is the latest of that kind.
std::vector<Event> ofKind(const std::vector<Event>& events, std::int64_t kind) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.Kind == kind) out.push_back(e);
  }
  return out;
}

class InputTest : public ::testing::Test {
 protected:
  // The order matters: the input client's objects live on the toolkit's display, and the display
  // talks to the compositor. Tests that loop over cases call this themselves at the end of a
  // round; the fixture's own call afterwards finds the handles empty.
  void TearDown() override {
    input_.Close();
    toolkit_.reset();
    compositor_.reset();
  }

  // Starts a compositor and its toolkit client with two surfaces; the input
  // client takes the first.
  void Start(CompositorOptions options = {}) {
    compositor_ = std::make_unique<FakeCompositor>(options);
    toolkit_ = std::make_unique<ToolkitClient>(*compositor_, 2);
    ASSERT_NE(toolkit_->Display(), nullptr);
  }

  // Each successful creation adds one to ready_ through the callback, and the client takes its
  // time from the fake clock.
  base::Result<Input> NewInput() {
    return Input::New(
        toolkit_->Display(), toolkit_->Surface(0), [this] { ++ready_; }, clock_);
  }

  // Start, create the input client and drain its first record.
  void Open(CompositorOptions options = {}) {
    // A failed assertion inside Start or Open leaves only that helper; the test that called it
    // goes on.
    Start(options);
    auto input = NewInput();
    ASSERT_TRUE(input.has_value()) << input.error().Message();
    input_ = std::move(*input);
    Drain();
  }

  // The round trip has to come first: it files the compositor's events on the client's queue, and
  // Poll works only on what is there. A failed poll is recorded as a test failure and gives an
  // empty list.
  std::vector<Event> Drain() {
    EXPECT_TRUE(toolkit_->Sync());
    auto events = input_.Poll();
    EXPECT_TRUE(events.has_value()) << events.error().Message();
    return events ? *events : std::vector<Event>{};
  }

  // Syncs and expects the poll to fail.
  void ExpectFailed() {
    ASSERT_TRUE(toolkit_->Sync());
    // Polled twice without anything new in between, to show that the failure sticks and is not
    // reported just once.
    for (int i = 0; i < 2; ++i) {
      auto events = input_.Poll();
      ASSERT_FALSE(events.has_value());
      EXPECT_EQ(events.error().Message(), "native Wayland input failed");
    }
  }

  // Gives the first surface the keyboard, with `keys` already held down. The records this causes
  // are dropped, so tests that check the focus event call KeyboardEnter themselves.
  void Focus(const std::vector<std::uint32_t>& keys = {}) {
    compositor_->KeyboardEnter(0, keys);
    Drain();
  }

  std::vector<Event> Keys(std::uint32_t code, bool pressed) {
    // The fixed time lets a test tell a key the compositor sent from one the client made, such as
    // a repeat or a replayed modifier.
    compositor_->Key(code, pressed, 1234);
    return ofKind(Drain(), kEventKey);
  }

  // A press and release; the press record.
  Event Tap(std::uint32_t code) {
    auto down = Keys(code, true);
    Keys(code, false);
    // When the press did not give exactly one record, the result is a default Event with Code 0
    // and no text.
    return down.size() == 1 ? down[0] : Event{};
  }

  // Members are destroyed in reverse order, so the input client goes first and the clock it points
  // to goes last, even when TearDown has not emptied them.
  base::FakeClock clock_;
  std::unique_ptr<FakeCompositor> compositor_;
  std::unique_ptr<ToolkitClient> toolkit_;
  Input input_;
  int ready_ = 0;
};

TEST_F(InputTest, FirstPollReportsWhetherShortcutsCanBeInhibited) {
  for (bool inhibit : {true, false}) {
    SCOPED_TRACE(inhibit);
    Start({.InhibitManager = inhibit});
    auto input = NewInput();
    ASSERT_TRUE(input.has_value());
    input_ = std::move(*input);
    EXPECT_EQ(ready_, 1);
    // Set back to zero so that the next round again expects exactly one call.
    ready_ = 0;
    auto events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, kEventInhibitSupport);
    EXPECT_EQ(events[0].Down, inhibit);
    // The support record is sent once per client, not with each poll.
    EXPECT_THAT(Drain(), IsEmpty());
    // Capture works either way; only an offered manager gets an inhibitor.
    Focus();
    input_.Capture(true);
    EXPECT_EQ(ofKind(Drain(), kEventShortcutInhibition).size(), inhibit ? 1u : 0u);
    EXPECT_EQ(compositor_->InhibitorsCreated(), inhibit ? 1 : 0);
    EXPECT_EQ(Tap(30).Text, "a");
    // Ends this round's client and compositor, so the next round starts with its own set of
    // globals.
    TearDown();
  }
}

TEST_F(InputTest, SeatWithoutKeyboardIsUnavailable) {
  // The seat still offers a pointer, which the client binds before it gives up; hence the pointer
  // and seat releases expected below.
  Start({.Keyboard = false});
  auto input = NewInput();
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error().Message(), "native Wayland keyboard unavailable");
  EXPECT_TRUE(base::Is(input.error(), ErrKeyboardUnavailable));
  EXPECT_EQ(ready_, 0);
  // Without a display, creation also fails before the ready callback can run.
  EXPECT_FALSE(Input::New(nullptr, nullptr, [this] { ++ready_; }).has_value());
  EXPECT_EQ(ready_, 0);
  // Everything it bound was released again.
  ASSERT_TRUE(toolkit_->Sync());
  EXPECT_THAT(compositor_->Requests(),
              ::testing::IsSupersetOf({"wl_pointer.release", "wl_seat.release"}));
}

TEST_F(InputTest, BufferHoldsTwoHundredFiftySixRecordsBetweenDrains) {
  Open();
  // Focus drains its own records, so the count below starts from an empty buffer.
  Focus();
  // Each modifier event gives one record even though the state stays all zero, which makes it a
  // handy unit for filling the buffer. 256 fit; the 257th in the second loop has no room and fails
  // the client rather than being dropped.
  for (int i = 0; i < 256; ++i) compositor_->Modifiers(0, 0, 0, 0);
  EXPECT_EQ(Drain().size(), 256u);
  for (int i = 0; i < 257; ++i) compositor_->Modifiers(0, 0, 0, 0);
  ExpectFailed();
}

TEST_F(InputTest, RemovalOfSeatOrInhibitManagerFailsForGood) {
  // Each round opens a fresh client, since the failure from the first removal cannot be undone.
  for (Global global : {Global::kSeat, Global::kInhibitManager}) {
    Open();
    compositor_->RemoveGlobal(global);
    ExpectFailed();
    TearDown();
  }
}

TEST_F(InputTest, RemovalOfPointerWarpOnlyEndsWarping) {
  Open();
  EXPECT_TRUE(input_.WarpSupported());
  compositor_->RemoveGlobal(Global::kPointerWarp);
  EXPECT_THAT(Drain(), IsEmpty());
  EXPECT_FALSE(input_.WarpSupported());
  // The pointer is put on the window so that its position cannot be the reason for the refusal;
  // only the removed global is left.
  compositor_->PointerEnter(0);
  Drain();
  EXPECT_FALSE(input_.Warp(1, 1));
}

TEST_F(InputTest, UnusableKeymapFailsTheClient) {
  // The text has 21 characters; the explicit length of 22 takes in the NUL that ends the literal.
  const std::string text("xkb_keymap { bogus };", 22);  // with its NUL
  const struct {
    const char* Name;
    std::uint32_t Format;
    std::string Contents;
    // The size announced to the client, given apart from the contents so that the two can
    // disagree: one case announces 4096 bytes for a file of 22.
    std::uint32_t Size;
  } cases[] = {
      {"no keymap format", WL_KEYBOARD_KEYMAP_FORMAT_NO_KEYMAP, text, 22},
      {"empty", WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, text, 0},
      {"over 16 MiB", WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, text, (16u << 20) + 1},
      {"size beyond the file", WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, text, 4096},
      {"no NUL", WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, text.substr(0, 21), 21},
      {"does not compile", WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, text, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Open();
    // Open has already drained without an error, so the failure checked next comes from this
    // keymap.
    compositor_->SendKeymap(c.Format, c.Contents, c.Size);
    ExpectFailed();
    TearDown();
  }
}

TEST_F(InputTest, KeysReportFocusModifiersAndTextOnlyWhileCaptured) {
  Open();
  compositor_->KeyboardEnter(0);
  auto focus = ofKind(Drain(), kEventFocus);
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_TRUE(focus[0].Down);

  // Codes are evdev key codes: 30 is A, 46 is C, 42 the left Shift and 29 the left Control.
  Event a = Tap(30);
  EXPECT_EQ(a.Code, 30u);
  EXPECT_TRUE(a.Down);
  EXPECT_EQ(a.Time, 1234u);
  EXPECT_EQ(a.Text, "") << "no text without capture";

  // Capture turns on text. The drain removes the record about shortcut inhibition, so the next
  // check starts clean.
  input_.Capture(true);
  Drain();
  EXPECT_EQ(Tap(30).Text, "a");

  Keys(42, true);
  Event shift_a = Tap(30);
  EXPECT_EQ(shift_a.Text, "A");
  EXPECT_EQ(shift_a.Modifiers, kModShift);
  // Shift alone makes a capital letter, not a shortcut, so the flag stays off and the text is
  // kept.
  EXPECT_FALSE(shift_a.Shortcut);
  Keys(42, false);

  Keys(29, true);
  Event ctrl_c = Tap(46);
  EXPECT_EQ(ctrl_c.Code, 46u);
  // Control marks the key as a shortcut and leaves its text empty; the window acts on the code
  // instead.
  EXPECT_TRUE(ctrl_c.Shortcut);
  EXPECT_EQ(ctrl_c.Modifiers, kModControl);
  EXPECT_EQ(ctrl_c.Text, "");
  auto release = Keys(29, false);
  ASSERT_EQ(release.size(), 1u);
  EXPECT_FALSE(release[0].Down);

  compositor_->KeyboardLeave();
  focus = ofKind(Drain(), kEventFocus);
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_FALSE(focus[0].Down);
  // The compositor still sends the key, but after the leave the client reports nothing for it.
  EXPECT_THAT(Keys(30, true), IsEmpty()) << "no keys without focus";
}

TEST_F(InputTest, KeysForAnotherSurfaceAreNotReported) {
  Open();
  // Surface 1 shares the connection but is not the one the input client was created for, so its
  // focus and keys must not show up as the window's.
  compositor_->KeyboardEnter(1);
  EXPECT_THAT(ofKind(Drain(), kEventFocus), IsEmpty());
  input_.Capture(true);
  EXPECT_THAT(Keys(42, true), IsEmpty());
  EXPECT_THAT(Keys(30, true), IsEmpty());
  // An inhibitor request would have reached the compositor by the end of this round trip, so a
  // count of 0 is conclusive.
  ASSERT_TRUE(toolkit_->Sync());
  EXPECT_EQ(compositor_->InhibitorsCreated(), 0);
}

TEST_F(InputTest, LockKeysAreReportedWithOrWithoutFocus) {
  Open();
  // Pressed before any enter event: lock state is reported even while the window lacks the
  // keyboard.
  compositor_->Key(58, true);
  compositor_->Key(58, false);
  auto locks = ofKind(Drain(), kEventLockKeys);
  ASSERT_FALSE(locks.empty());
  // The press and the release may each give a record, so the latest is taken.
  EXPECT_EQ(locks.back().Code, 1u);
  Focus();
  compositor_->Key(69, true);
  compositor_->Key(69, false);
  locks = ofKind(Drain(), kEventLockKeys);
  ASSERT_FALSE(locks.empty());
  // The locks add up as bits: the first lock left 1, the second adds 2, giving 3.
  EXPECT_EQ(locks.back().Code, 3u);
}

TEST_F(InputTest, DeadKeyComposesWithTheNextLetter) {
  // A compose file of the test's own, so that the result does not depend on the machine's locale.
  // The temporary stream closes at the end of its statement, so the rule is on disk before the
  // client is created.
  auto compose = std::filesystem::path(::testing::TempDir()) / "quarn-waylandinput-compose";
  std::ofstream(compose) << "<dead_acute> <e> : \"\xC3\xA9\" eacute\n";
  ::setenv("XCOMPOSEFILE", compose.c_str(), 1);
  // The variable is set just while the client is created; removing it straight afterwards keeps it
  // from later tests.
  Open({.Variant = "intl"});
  ::unsetenv("XCOMPOSEFILE");
  Focus();
  input_.Capture(true);
  Drain();
  auto dead = Keys(40, true);
  // The dead key is still reported as a press, but without text, as the sequence is not finished.
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].Text, "");
  Keys(40, false);
  // The two bytes are the UTF-8 form of the composed letter. The sequence is then used up, so the
  // same key gives a plain "e" the second time.
  EXPECT_EQ(Tap(18).Text, "\xC3\xA9");
  EXPECT_EQ(Tap(18).Text, "e");

  // Leaving the window forgets an unfinished sequence.
  Tap(40);
  compositor_->KeyboardLeave();
  Focus();
  // The leave has ended capture, so it is asked for again; otherwise the next key would have no
  // text at all.
  input_.Capture(true);
  Drain();
  EXPECT_EQ(Tap(18).Text, "e");
}

// Shift was pressed before the window had the keyboard, so no press event for it ever arrived.
// Capture makes up for that with one synthetic press.
TEST_F(InputTest, CaptureReplaysModifiersHeldBeforeFocusOnceAndInhibitsShortcuts) {
  Open();
  Focus({42, 300});  // codes above 255 are not tracked
  input_.Capture(true);
  auto events = Drain();
  auto keys = ofKind(events, kEventKey);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].Code, 42u);
  EXPECT_TRUE(keys[0].Down);
  // A replayed press has no compositor event behind it, and its time is 0.
  EXPECT_EQ(keys[0].Time, 0u);
  auto inhibited = ofKind(events, kEventShortcutInhibition);
  ASSERT_EQ(inhibited.size(), 1u);
  EXPECT_TRUE(inhibited[0].Down);
  EXPECT_EQ(compositor_->LiveInhibitors(), 1);

  // Asking again while capture is on must neither replay the modifier a second time nor create
  // another inhibitor.
  input_.Capture(true);
  EXPECT_THAT(Drain(), IsEmpty());
  EXPECT_EQ(compositor_->InhibitorsCreated(), 1);

  // The compositor may suspend an inhibitor without destroying it; the window hears of it as a
  // record with Down false.
  compositor_->SetInhibitorActive(false);
  inhibited = ofKind(Drain(), kEventShortcutInhibition);
  ASSERT_EQ(inhibited.size(), 1u);
  EXPECT_FALSE(inhibited[0].Down);

  input_.Capture(false);
  // The round trip in the drain carries the destroy request to the compositor before its count is
  // read.
  Drain();
  EXPECT_EQ(compositor_->LiveInhibitors(), 0);
}

TEST_F(InputTest, LeaveEndsCaptureUntilItIsAskedAgain) {
  Open();
  Focus();
  input_.Capture(true);
  Drain();
  ASSERT_EQ(compositor_->LiveInhibitors(), 1);

  compositor_->KeyboardLeave();
  Drain();
  ASSERT_TRUE(toolkit_->Sync());  // the compositor sees the destroy
  EXPECT_EQ(compositor_->LiveInhibitors(), 0);

  // Shift is held during this enter, yet it is not replayed and no inhibitor is made, because the
  // leave switched capture off.
  compositor_->KeyboardEnter(0, {42});
  auto events = Drain();
  EXPECT_EQ(ofKind(events, kEventFocus).size(), 1u);
  EXPECT_THAT(ofKind(events, kEventKey), IsEmpty());
  EXPECT_EQ(compositor_->LiveInhibitors(), 0);
  EXPECT_EQ(Tap(30).Text, "") << "capture is off";

  // Now the held Shift is replayed and a new inhibitor is created, both left over from the enter
  // above.
  input_.Capture(true);
  EXPECT_EQ(ofKind(Drain(), kEventKey).size(), 1u);
  EXPECT_EQ(compositor_->LiveInhibitors(), 1);
}

TEST_F(InputTest, CaptureAskedWithoutFocusFollowsAtTheNextEnter) {
  Open();
  // A request made without focus is kept for the next enter, unlike a capture that was on before a
  // leave. Until then it produces no record and no inhibitor.
  input_.Capture(true);
  EXPECT_THAT(Drain(), IsEmpty());
  EXPECT_EQ(compositor_->LiveInhibitors(), 0);
  compositor_->KeyboardEnter(0, {29});
  auto events = Drain();
  auto keys = ofKind(events, kEventKey);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].Code, 29u);
  ASSERT_TRUE(toolkit_->Sync());  // the compositor sees the request
  EXPECT_EQ(compositor_->LiveInhibitors(), 1);
}

TEST_F(InputTest, LosingTheKeyboardAndPointerEndsFocusCaptureAndWarping) {
  Open();
  Focus();
  input_.Capture(true);
  compositor_->PointerEnter(0);
  Drain();
  // Starts a repeat, so that losing the keyboard also has something to cancel.
  ASSERT_EQ(Keys(30, true).size(), 1u);
  ASSERT_GT(input_.RepeatAfter(), milliseconds(0));
  // Neither a keyboard leave nor a pointer leave is sent here; the client itself must report the
  // lost focus and forget the pointer.
  compositor_->SetCapabilities(false, false);
  auto focus = ofKind(Drain(), kEventFocus);
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_FALSE(focus[0].Down);
  EXPECT_EQ(input_.RepeatAfter(), milliseconds(0));
  EXPECT_FALSE(input_.Warp(1, 1));
  ASSERT_TRUE(toolkit_->Sync());
  EXPECT_EQ(compositor_->LiveInhibitors(), 0);
  EXPECT_THAT(compositor_->Requests(),
              ::testing::IsSupersetOf({"wl_keyboard.release", "wl_pointer.release"}));

  // A keyboard that comes back brings focus and keys again.
  compositor_->SetCapabilities(true, true);
  Drain();  // asks for the keyboard
  Drain();  // its keymap
  // The new keyboard starts without focus, so the window needs a fresh enter before keys are
  // reported.
  Focus();
  EXPECT_EQ(Tap(30).Code, 30u);
}

TEST_F(InputTest, HeldKeyRepeatsLocallyAfterTheDelayThenAtTheRate) {
  Open();  // rate 25, delay 600
  Focus();
  input_.Capture(true);
  Drain();
  ASSERT_EQ(Keys(30, true).size(), 1u);
  // The delay counts from the press on the fake clock, so the full 600 ms are left.
  EXPECT_EQ(input_.RepeatAfter(), milliseconds(600));

  clock_.Advance(milliseconds(599));
  EXPECT_THAT(ofKind(Drain(), kEventKey), IsEmpty());
  // 599 of the 600 ms have passed and 1 ms is left; one step earlier than due must not give a
  // record.
  EXPECT_EQ(input_.RepeatAfter(), milliseconds(1));

  clock_.Advance(milliseconds(1));
  auto repeat = ofKind(Drain(), kEventKey);
  ASSERT_EQ(repeat.size(), 1u);
  EXPECT_EQ(repeat[0].Code, 30u);
  EXPECT_TRUE(repeat[0].Down);
  EXPECT_EQ(repeat[0].Text, "a");
  // A repeat carries the client's own clock time in milliseconds, cut to 32 bits, and not the 1234
  // of the press.
  auto now_ms = std::chrono::duration_cast<milliseconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_EQ(repeat[0].Time, static_cast<std::uint32_t>(now_ms));
  // 25 repeats a second are 1000 / 25 = 40 ms apart.
  EXPECT_EQ(input_.RepeatAfter(), milliseconds(40));

  clock_.Advance(milliseconds(39));
  EXPECT_THAT(ofKind(Drain(), kEventKey), IsEmpty());
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(ofKind(Drain(), kEventKey).size(), 1u);
  // Late pumps still give one record each.
  clock_.Advance(milliseconds(500));
  // 500 ms cover twelve whole intervals of 40 ms, yet one record comes out. The next is due 40 ms
  // after this pump, so a stalled window is not flooded with old repeats.
  EXPECT_EQ(ofKind(Drain(), kEventKey).size(), 1u);
  EXPECT_EQ(input_.RepeatAfter(), milliseconds(40));

  auto up = Keys(30, false);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_FALSE(up[0].Down);
  // The release cancels the repeat at once; the long wait that follows shows that none is left
  // pending.
  EXPECT_EQ(input_.RepeatAfter(), milliseconds(0));
  clock_.Advance(milliseconds(1000));
  EXPECT_THAT(Drain(), IsEmpty());
}

TEST_F(InputTest, NoRepeatAtRateZeroOrWithoutCapture) {
  Open();
  Focus();
  // Without capture the press itself is still reported; only the local repeat is missing.
  ASSERT_EQ(Keys(30, true).size(), 1u);
  EXPECT_EQ(input_.RepeatAfter(), milliseconds(0));
  clock_.Advance(milliseconds(2000));
  EXPECT_THAT(Drain(), IsEmpty());
  // Released before capture starts, so the press in the second half is a new one.
  Keys(30, false);

  input_.Capture(true);
  // A rate of 0 means that keys do not repeat, whatever the delay says.
  compositor_->RepeatInfo(0, 600);
  Drain();
  ASSERT_EQ(Keys(30, true).size(), 1u);
  EXPECT_EQ(input_.RepeatAfter(), milliseconds(0));
  clock_.Advance(milliseconds(2000));
  EXPECT_THAT(Drain(), IsEmpty());
}

TEST_F(InputTest, RepeatInformationIsBounded) {
  // What the compositor announces and what must come of it. 250 a second would be 4 ms apart and
  // is held to 100 a second, 10 ms; 3 a second gives 1000 / 3, cut to 333 ms; a delay of 0 or -5
  // becomes 1 ms; a negative rate counts as no repeat.
  const struct {
    std::int32_t Rate;
    std::int32_t Delay;
    milliseconds First;  // 0: the key does not repeat
    milliseconds Interval;
  } cases[] = {
      {25, 600, milliseconds(600), milliseconds(40)},
      {250, 0, milliseconds(1), milliseconds(10)},  // at most 100 a second, delay at least 1
      {3, -5, milliseconds(1), milliseconds(333)},
      {-1, 600, milliseconds(0), milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rate);
    Open({.RepeatRate = c.Rate, .RepeatDelay = c.Delay});
    Focus();
    input_.Capture(true);
    Drain();
    ASSERT_EQ(Keys(30, true).size(), 1u);
    EXPECT_EQ(input_.RepeatAfter(), c.First);
    // Moves exactly to the first repeat. For the case that does not repeat this is 0 ms, and no
    // record is expected.
    clock_.Advance(c.First);
    EXPECT_EQ(ofKind(Drain(), kEventKey).size(), c.First > milliseconds(0) ? 1u : 0u);
    EXPECT_EQ(input_.RepeatAfter(), c.Interval);
    TearDown();
  }
}

TEST_F(InputTest, RunningRepeatStopsForGood) {
  // Three ways to end a repeat while the key stays down.
  enum class Stop { kRateZero, kCaptureOff, kLeave };
  for (Stop stop : {Stop::kRateZero, Stop::kCaptureOff, Stop::kLeave}) {
    SCOPED_TRACE(static_cast<int>(stop));
    Open();
    Focus();
    input_.Capture(true);
    Drain();
    ASSERT_EQ(Keys(30, true).size(), 1u);
    ASSERT_EQ(input_.RepeatAfter(), milliseconds(600));
    switch (stop) {
      case Stop::kRateZero:
        compositor_->RepeatInfo(0, 600);
        break;
      case Stop::kCaptureOff:
        input_.Capture(false);
        break;
      case Stop::kLeave:
        compositor_->KeyboardLeave();
        break;
    }
    Drain();
    EXPECT_EQ(input_.RepeatAfter(), milliseconds(0));
    // The key is still down, but only a new press starts a repeat.
    compositor_->RepeatInfo(25, 600);
    // With rate and capture put back, a repeat that was merely paused would come due within the
    // 2000 ms.
    input_.Capture(true);
    clock_.Advance(milliseconds(2000));
    EXPECT_THAT(ofKind(Drain(), kEventKey), IsEmpty());
    EXPECT_EQ(input_.RepeatAfter(), milliseconds(0));
    TearDown();
  }
}

TEST_F(InputTest, ModifierKeysDoNotRepeat) {
  Open();
  Focus();
  input_.Capture(true);
  Drain();
  // Modifiers are reported as keys, but they are excluded from local repeat although capture is on
  // and the rate is not 0.
  ASSERT_EQ(Keys(42, true).size(), 1u);
  EXPECT_EQ(input_.RepeatAfter(), milliseconds(0));
  clock_.Advance(milliseconds(2000));
  EXPECT_THAT(ofKind(Drain(), kEventKey), IsEmpty());
}

TEST_F(InputTest, NewKeymapReplacesTheOld) {
  Open();
  Focus();
  input_.Capture(true);
  Drain();
  // The same key, code 21, gives "y" under the first layout and "z" under the German one, so the
  // text must come from the latest keymap.
  EXPECT_EQ(Tap(21).Text, "y");
  compositor_->SetLayout("de");
  Drain();
  EXPECT_EQ(Tap(21).Text, "z");
}

TEST_F(InputTest, ClipboardPicksTheBestTextTypeOfTheSelection) {
  // The client's preference decides, not the order of the offer: the UTF-8 type is listed second
  // and still beats TEXT and STRING. The last case is text/plain padded to 10 + 86 = 96
  // characters, which no longer counts as a text type.
  const struct {
    std::vector<std::string> Types;
    std::string Asked;  // "" when the selection offers no usable text
  } cases[] = {
      {{"UTF8_STRING", "text/plain"}, "UTF8_STRING"},
      {{"TEXT", "text/plain;charset=utf-8", "STRING"}, "text/plain;charset=utf-8"},
      {{"image/png", "text/html"}, ""},
      {{"text/plain" + std::string(86, ' ')}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Types[0]);
    Open();
    Focus();
    compositor_->OfferSelection(c.Types, "hello");
    Drain();
    EXPECT_EQ(input_.ClipboardReady(), !c.Asked.empty());
    auto reader = input_.ReadClipboard();
    ASSERT_EQ(reader.has_value(), !c.Asked.empty());
    if (reader) {
      // No round trip lies between ReadClipboard and this blocking read, so the client must have
      // sent the receive request itself for the text to arrive.
      auto text = reader->ReadAll(1 << 20);
      ASSERT_TRUE(text.has_value()) << text.error().Message();
      EXPECT_EQ(*text, "hello");
      EXPECT_THAT(compositor_->Received(), ElementsAre(c.Asked));
    }
    TearDown();
  }
}

TEST_F(InputTest, NewSelectionReplacesTheOld) {
  Open();
  Focus();
  // The middle selection has no text type and must clear the readiness left by the first instead
  // of keeping the old offer.
  const struct {
    std::vector<std::string> Types;
    std::string Asked;  // "" when not ready
  } selections[] = {
      {{"text/plain"}, "text/plain"},
      {{"image/png"}, ""},
      {{"STRING", "UTF8_STRING"}, "UTF8_STRING"},
  };
  std::vector<std::string> asked;
  for (const auto& s : selections) {
    SCOPED_TRACE(s.Types[0]);
    compositor_->OfferSelection(s.Types, "x");
    Drain();
    EXPECT_EQ(input_.ClipboardReady(), !s.Asked.empty());
    auto reader = input_.ReadClipboard();
    ASSERT_EQ(reader.has_value(), !s.Asked.empty());
    if (!reader) continue;
    asked.push_back(s.Asked);
    auto text = reader->ReadAll(16);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(*text, "x");
  }
  ASSERT_TRUE(toolkit_->Sync());
  EXPECT_EQ(compositor_->Received(), asked);
  // Of the three offers the first two were replaced and destroyed, while the third is still
  // current: 3 - 1 = 2.
  EXPECT_EQ(std::ranges::count(compositor_->Requests(), "wl_data_offer.destroy"), 2)
      << "each earlier selection is destroyed";
}

TEST_F(InputTest, CloseDestroysOffersNotDispatchedYet) {
  Open();
  Focus();
  compositor_->OfferSelection({"text/plain"}, "x");
  ASSERT_TRUE(toolkit_->Sync());  // read and queued for the client, not polled
  // The round trip has created the offer's proxy, but no poll has handed it to the client's
  // handlers. Close must find it in the queue, or it would never be destroyed.
  input_.Close();
  ASSERT_TRUE(toolkit_->Sync());
  EXPECT_THAT(compositor_->Requests(), ::testing::Contains("wl_data_offer.destroy"));
}

TEST_F(InputTest, ClipboardNeedsFocusAndASelection) {
  Open();
  // A selection that arrives without focus is remembered: the enter alone makes it readable, with
  // no second offer.
  compositor_->OfferSelection({"text/plain"}, "x");
  Drain();
  EXPECT_FALSE(input_.ClipboardReady()) << "no focus";
  Focus();
  EXPECT_TRUE(input_.ClipboardReady());
  compositor_->ClearSelection();
  Drain();
  EXPECT_FALSE(input_.ClipboardReady());
  EXPECT_FALSE(input_.ReadClipboard().has_value());
}

TEST_F(InputTest, ClipboardReaderStopsAtItsLimit) {
  Open();
  Focus();
  // One byte more than the limit of 4999 used below, the smallest excess that must fail.
  compositor_->OfferSelection({"text/plain"}, std::string(5000, 'x'));
  Drain();
  auto reader = input_.ReadClipboard();
  ASSERT_TRUE(reader.has_value());
  auto text = reader->ReadAll(4999);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "clipboard text too large");
  reader->Close();
  reader->Close();
  // The closed check comes before the empty-buffer check, so a closed reader fails here instead of
  // returning 0.
  EXPECT_FALSE(reader->Read(std::span<std::uint8_t>()).has_value());
}

// Reads `fd` to its end, then closes it.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    // An interrupted read is tried again; another error ends the loop with the text read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(InputTest, ClipboardWriteTakesTheSerialOfTheKeyboardsLatestEnterOrKey) {
  Open();
  // Gives the client a fresh serial from the pointer alone, before any keyboard event.
  compositor_->PointerEnter(0);
  compositor_->PointerButton(true);
  Drain();
  EXPECT_FALSE(input_.WriteClipboard("early")) << "a pointer serial is not the keyboard's";

  Focus();
  const std::uint32_t enter = compositor_->LastSerial();
  // The button release has a newer serial than the enter, so the first write shows whether the
  // client keeps the keyboard's serial apart.
  compositor_->PointerButton(false);
  Drain();
  EXPECT_TRUE(input_.WriteClipboard("one"));
  Tap(30);
  // Tap ends with a release, so this is the serial of the release, which counts as a key event
  // just like the press.
  const std::uint32_t key = compositor_->LastSerial();
  EXPECT_TRUE(input_.WriteClipboard("two"));
  // Another program copies; the user comes back to the window.
  compositor_->OfferSelection({"text/plain"}, "elsewhere");
  compositor_->KeyboardLeave();
  Drain();
  Focus();
  const std::uint32_t back = compositor_->LastSerial();
  EXPECT_TRUE(input_.ClipboardReady());
  EXPECT_TRUE(input_.WriteClipboard("three"));
  // A successful write drops the other program's offer at once, before the compositor has
  // answered.
  EXPECT_FALSE(input_.ClipboardReady()) << "the replaced selection is not read as new";
  ASSERT_TRUE(toolkit_->Sync());

  const std::vector<std::string> types = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                          "TEXT", "STRING"};
  const auto selections = compositor_->Selections();
  ASSERT_EQ(selections.size(), 3u);
  // One per write, in order: the enter, the key release, and the enter after coming back.
  const std::uint32_t serials[] = {enter, key, back};
  for (std::size_t i = 0; i < selections.size(); ++i) {
    EXPECT_EQ(selections[i].Types, types);
    EXPECT_EQ(selections[i].Serial, serials[i]) << i;
  }
  // "one" was replaced by the second write and "two" was cancelled by the other program's
  // selection; "three" is still offered, so two of the three sources are gone.
  EXPECT_EQ(std::ranges::count(compositor_->Requests(), "wl_data_source.destroy"), 2)
      << "the replaced source and the cancelled one are destroyed";
  const int fd = compositor_->Paste("UTF8_STRING");
  ASSERT_GE(fd, 0);
  // The paste request is served inside the poll. The short text fits in the pipe, so it can be
  // read afterwards on the same thread.
  Drain();
  EXPECT_EQ(readAll(fd), "three");
}

TEST_F(InputTest, ClipboardWriteServesPastesWithoutWaitingForTheirReaders) {
  Open();
  Focus();
  // Far more than a pipe holds: the pump writes what fits and leaves the
  // rest to writers.
  std::string big(3u << 20, 'q');
  // A distinct ending shows that the tail of the text arrives, which a run of equal letters would
  // not make visible in a failure.
  big.replace(big.size() - 3, 3, "end");
  ASSERT_TRUE(input_.WriteClipboard(big));
  const int first = compositor_->Paste("UTF8_STRING");
  const int second = compositor_->Paste("text/plain");
  const int gone = compositor_->Paste("STRING");
  ASSERT_TRUE(first >= 0 && second >= 0 && gone >= 0);
  ::close(gone);  // no SIGPIPE for the process, no writer left behind
  // Must return with two large pastes still unread; no reader has started yet, so a blocking write
  // would hang here.
  Drain();
  // Each paste is read on its own thread, so neither has to wait for the other to finish.
  auto a = std::async(std::launch::async, [first] { return readAll(first); });
  auto b = std::async(std::launch::async, [second] { return readAll(second); });
  EXPECT_EQ(a.get(), big);
  EXPECT_EQ(b.get(), big);

  // A reader that never reads does not hold the client's close.
  const int stuck = compositor_->Paste("TEXT");
  ASSERT_GE(stuck, 0);
  Drain();
  input_.Close();
  // Ends only when every write end of the pipe is closed, so it also shows that Close let go of
  // the unfinished paste. What did arrive is a true prefix of the text.
  const std::string partial = readAll(stuck);
  EXPECT_LT(partial.size(), big.size());
  EXPECT_EQ(partial, big.substr(0, partial.size()));
}

TEST_F(InputTest, WarpNeedsThePointerOnTheWindow) {
  Open();
  EXPECT_TRUE(input_.WarpSupported());
  EXPECT_FALSE(input_.Warp(10, 10)) << "pointer outside";

  compositor_->PointerEnter(0);
  Drain();
  const std::uint32_t serial = compositor_->LastSerial();
  EXPECT_TRUE(input_.Warp(10.7, -1.5));
  // Refused before any request is made: NaN has no fixed-point value, and 1e12 is far beyond the
  // 24.8 format's range. Thus just one warp is logged below.
  EXPECT_FALSE(input_.Warp(std::nan(""), 1));
  EXPECT_FALSE(input_.Warp(1e12, 1));
  Drain();
  auto warps = compositor_->Warps();
  ASSERT_EQ(warps.size(), 1u);
  EXPECT_EQ(warps[0].Surface, 0);
  // Wayland's fixed-point numbers count 1/256 units: 10.7 * 256 = 2739.2 is cut to 2739, and -1.5
  // * 256 is exactly -384.
  EXPECT_EQ(warps[0].X, 2739);
  EXPECT_EQ(warps[0].Y, -384);
  // The warp carries the serial of the pointer's enter on the window.
  EXPECT_EQ(warps[0].Serial, serial);
  EXPECT_TRUE(warps[0].KnownPointer);

  compositor_->PointerLeave();
  Drain();
  EXPECT_FALSE(input_.Warp(10, 10));
  compositor_->PointerEnter(1);
  Drain();
  EXPECT_FALSE(input_.Warp(10, 10)) << "pointer on another surface";
}

TEST_F(InputTest, WarpUnsupportedWithoutTheGlobal) {
  Open({.PointerWarp = false});
  // With the pointer on the window, the missing global is the only thing that can refuse the warp.
  compositor_->PointerEnter(0);
  Drain();
  EXPECT_FALSE(input_.WarpSupported());
  EXPECT_FALSE(input_.Warp(1, 1));
}

TEST_F(InputTest, ActivationTokenOneRequestAtATime) {
  // The compositor holds tokens back until DeliverToken, which keeps a request in flight for as
  // long as the test needs.
  Open({.DeliverTokens = false});
  Focus();
  Tap(30);
  ASSERT_TRUE(input_.RequestActivation());
  EXPECT_FALSE(input_.RequestActivation()) << "one request in flight";
  Drain();
  auto requests = compositor_->TokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Surface, 0);
  EXPECT_EQ(requests[0].Serial, compositor_->LastSerial());
  EXPECT_TRUE(requests[0].SeatGiven);
  EXPECT_TRUE(requests[0].Committed);

  // 127 characters still fit; with 128 the event arrives with empty text rather than a cut token,
  // which would be useless for activation.
  const std::string longest(127, 't');
  const struct {
    std::string Sent;
    std::string Got;
  } tokens[] = {{"abc", "abc"}, {longest, longest}, {longest + "t", ""}};
  for (const auto& t : tokens) {
    // The first token answers the request already open from above; later rounds have to make their
    // own.
    if (compositor_->TokenRequests().empty()) {
      ASSERT_TRUE(input_.RequestActivation());
      Drain();
    }
    compositor_->DeliverToken(t.Sent);
    // Even an unusable token gives its event and ends the request, so the window can ask again.
    auto delivered = ofKind(Drain(), kEventActivationToken);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].Text, t.Got);
    ASSERT_TRUE(toolkit_->Sync());
    EXPECT_THAT(compositor_->TokenRequests(), IsEmpty()) << "request destroyed";
  }

  // The empty token is dropped by the handle, so the compositor sees just the second call.
  input_.Activate("");
  input_.Activate("tok");
  Drain();
  auto activations = compositor_->Activations();
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].Token, "tok");
  EXPECT_EQ(activations[0].Surface, 0);
}

TEST_F(InputTest, ActivationCarriesTheLastInputSerial) {
  Open({.DeliverTokens = false});
  enum class Source {
    kNone,
    kPointerElsewhere,
    kPointerEnter,
    kButton,
    kEnter,
    kKey,
    kLeave,
    kKeyUnfocused,
  };
  // Carried from round to round: cases that leave it alone expect the serial of an earlier event
  // to stay in use.
  std::uint32_t want = 0;  // no serial is given before any input
  for (Source source :
       {Source::kNone, Source::kPointerElsewhere, Source::kPointerEnter, Source::kButton,
        Source::kEnter, Source::kKey, Source::kLeave, Source::kKeyUnfocused}) {
    SCOPED_TRACE(static_cast<int>(source));
    switch (source) {
      case Source::kNone:
        break;
      case Source::kPointerElsewhere:
        // An enter on the other surface also has a serial, but it is not input to this window and
        // must not be taken.
        compositor_->PointerEnter(1);
        break;
      case Source::kPointerEnter:
        compositor_->PointerEnter(0);
        want = compositor_->LastSerial();
        break;
      case Source::kButton:
        compositor_->PointerButton(true);
        want = compositor_->LastSerial();
        break;
      case Source::kEnter:
        compositor_->KeyboardEnter(0);
        want = compositor_->LastSerial();
        break;
      case Source::kKey:
        compositor_->Key(30, true);
        want = compositor_->LastSerial();
        break;
      case Source::kLeave:
        // The leave changes nothing here: the serial of the key before it is still the one
        // expected.
        compositor_->KeyboardLeave();
        break;
      case Source::kKeyUnfocused:
        compositor_->Key(30, false);
        break;
    }
    Drain();
    ASSERT_TRUE(input_.RequestActivation());
    Drain();
    auto requests = compositor_->TokenRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The seat is sent only together with a serial, so a request before any input has neither.
    EXPECT_EQ(requests[0].SeatGiven, want != 0);
    EXPECT_EQ(requests[0].Serial, want);
    // Ends this round's request; while it is in flight the next RequestActivation would be
    // refused.
    compositor_->DeliverToken("t");
    EXPECT_EQ(ofKind(Drain(), kEventActivationToken).size(), 1u);
  }
}

TEST_F(InputTest, ActivationUnavailableWithoutTheGlobal) {
  Open({.Activation = false});
  EXPECT_FALSE(input_.RequestActivation());
  // Without the global there is nothing to send, and the call has to return quietly.
  input_.Activate("tok");
}

TEST_F(InputTest, CloseReleasesEverythingAndClosedHandleDoesNothing) {
  Open();
  Focus();
  input_.Capture(true);
  // Together with focus, capture and the pointer this leaves one object of each kind for Close to
  // release.
  compositor_->OfferSelection({"text/plain"}, "x");
  compositor_->PointerEnter(0);
  Drain();
  const std::size_t before = compositor_->Requests().size();
  input_.Close();
  ASSERT_TRUE(toolkit_->Sync());
  auto requests = compositor_->Requests();
  // Checks the order as well as the set: the inhibitor goes before the keyboard and its manager,
  // and pointer and keyboard go before the seat.
  EXPECT_THAT(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(before),
                                       requests.end()),
              ElementsAre("wp_pointer_warp_v1.destroy", "wl_data_offer.destroy",
                          "xdg_activation_v1.destroy", "wl_pointer.release",
                          "zwp_keyboard_shortcuts_inhibitor_v1.destroy", "wl_keyboard.release",
                          "wl_seat.release", "zwp_keyboard_shortcuts_inhibit_manager_v1.destroy"));

  EXPECT_FALSE(input_.Open());
  // From here on the client pointer is null. Each call must do nothing and give its empty answer,
  // and the unchanged request count at the end shows that nothing was sent.
  input_.Close();
  input_.Abandon();
  input_.Capture(true);
  input_.Activate("tok");
  auto events = input_.Poll();
  ASSERT_TRUE(events.has_value());
  EXPECT_THAT(*events, IsEmpty());
  EXPECT_FALSE(input_.WarpSupported());
  EXPECT_FALSE(input_.Warp(1, 1));
  EXPECT_EQ(input_.RepeatAfter(), milliseconds(0));
  EXPECT_FALSE(input_.ClipboardReady());
  EXPECT_FALSE(input_.ReadClipboard().has_value());
  EXPECT_FALSE(input_.RequestActivation());
  ASSERT_TRUE(toolkit_->Sync());
  EXPECT_EQ(compositor_->Requests().size(), requests.size());
}

TEST_F(InputTest, AbandonSendsNothing) {
#ifdef QUARN_LSAN
  // The Wayland objects of an abandoned client are left to the dead display.
  __lsan::ScopedDisabler leaks_expected;
#endif
  Open();
  Focus();
  input_.Capture(true);
  Drain();
  const std::size_t before = compositor_->Requests().size();
  input_.Abandon();
  EXPECT_FALSE(input_.Open());
  ASSERT_TRUE(toolkit_->Sync());
  EXPECT_EQ(compositor_->Requests().size(), before);
  // The compositor still counts the inhibitor because no destroy request was sent for it.
  EXPECT_EQ(compositor_->LiveInhibitors(), 1);
  // Torn down here, while the leak scope above is still alive, and not by the fixture after the
  // scope has ended.
  TearDown();
}

}  // namespace
}  // namespace quarn::waylandinput
