/*
 * Runs the presentation player of a session window, one step per frame. Update adopts the frame's
 * session, collects the outcomes of background work, turns clicks and keys into operations on the
 * Sender and asks for the next redraw. Work that may block runs in tasks_ or waits_, and its
 * outcome comes back through a one-shot slot that a later Update empties. Dropping a slot discards
 * an outcome that arrives late, which is how a change of session forgets what was pending.
 */
#include "client/cmd/quarn-remote-client/player.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "internal/base/log.h"

namespace quarn::remote_client {

namespace {

const base::Logger kPlayerLog{"PLAYER"};

// Control and stop operations give up after this long.
constexpr std::chrono::seconds kPlayerChangeLimit{12};
// While the player is open the screens are listed again at most this often, except when a click
// forces it.
constexpr std::chrono::seconds kScreensEvery{2};
// How soon the next frame is wanted while a file plays, so that the seek bar keeps up with the
// position; music and the merely open player need fewer.
constexpr std::chrono::milliseconds kPlayingRedraw{150};
constexpr std::chrono::milliseconds kMusicRedraw{500};
constexpr std::chrono::seconds kOpenRedraw{2};
constexpr std::size_t kMaxOffered = 8;
constexpr std::uint64_t kSeekStep = 10'000'000;  // 10 s in microseconds

// The last element of a path ("/a/b.png" gives "b.png").
std::string lastElement(const std::string& path) {
  // Trailing slashes go first, but one character is kept: "/a/b/" gives "b" and "///" gives "/". A
  // name without a slash comes back whole.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.find_last_of('/');
  if (slash == std::string::npos || p.size() == 1) return p;
  return p.substr(slash + 1);
}

// Takes an outcome once. A null slot means nothing is pending and a slot without a value is still
// waiting; both give nothing. Resetting the slot also ends its use as a busy mark, which callers
// test by comparing it with null.
template <class T>
std::optional<T> takeReady(PlayerOutcomeSlot<T>& slot) {
  if (slot == nullptr || !slot->Value) return std::nullopt;
  std::optional<T> v = std::move(slot->Value);
  slot.reset();
  return v;
}

}  // namespace

// No screens, only the reason, which ListScreens keeps in share_why_ for StartShare to show. Used
// when no ListShare hook is set.
std::pair<std::vector<screenshare::Screen>, std::string> ListShareScreens(
    const std::vector<std::uintptr_t>& /*windows*/) {
  return {{}, std::string(kShareNotOnLinux)};
}

// The empty opener is what StartShare takes as "cannot share".
presentation::LiveOpener ShareOpener(const screenshare::Screen& /*screen*/,
                                     const SessionWindowsFunc& /*windows*/,
                                     std::uint32_t /*kbps*/) {
  return {};
}

std::string PlayerStopCommand(std::string_view mode) {
  static const std::map<std::string, std::string, std::less<>> kPlayerStopCommands{
      {"show", "show-clear"},
      {"slides", "slides-stop"},
      {"live", "live-stop"},
      {"play", "play-stop"},
  };
  // An unknown or empty mode gives an empty string, which callers read as nothing to stop. The
  // transparent comparison lets a string_view be looked up without building a string.
  const auto it = kPlayerStopCommands.find(mode);
  return it == kPlayerStopCommands.end() ? std::string() : it->second;
}

// Takes microseconds and drops the fraction of a second: 75,000,000 gives "1:15". From one hour on
// the hours lead and the minutes get two digits: 3,725,000,000 gives "1:02:05".
std::string PlayerTime(std::uint64_t t) {
  const std::uint64_t s = t / 1000000;
  if (s < 3600) return fmt::format("{}:{:02}", t / 60000000, s % 60);
  return fmt::format("{}:{:02}:{:02}", t / 3600000000ULL, (t / 60000000) % 60, s % 60);
}

// ---------------------------------------------------------------- the player

PresentationUI::PresentationUI(PlaylistModel& music, PickFunc pick)
    : music_(music), pick_(pick ? std::move(pick) : PortalPicker()) {}

PresentationUI::~PresentationUI() {
  // An outstanding start ends with the window.
  if (cancel_) (*cancel_)();
}

// Gives the caller a slot to keep and the worker a function to hand its outcome to. The function
// holds the slot weakly, so an outcome whose slot was reset or replaced meanwhile is dropped. It
// carries its own copy of the posting hook and never touches the player itself, so it may outlive
// it.
template <class T>
std::pair<PlayerOutcomeSlot<T>, std::function<void(T)>> PresentationUI::outcome() const {
  auto slot = std::make_shared<PlayerOutcome<T>>();
  std::function<void(T)> hand = [post = main_thread_, weak = std::weak_ptr(slot)](T value) {
    auto put = [weak, value = std::move(value)]() mutable {
      if (const auto held = weak.lock()) held->Value = std::move(value);
    };
    // Without an inbox the task ran in place, on the main thread.
    if (post) {
      (void)post(std::move(put));
    } else {
      put();
    }
  };
  return {std::move(slot), std::move(hand)};
}

// Called every frame, but only the first store that is not null is loaded. stored_ is never
// cleared, so a later session does not overwrite settings changed since.
void PresentationUI::SetStore(const std::shared_ptr<preferences::WindowStore>& store) {
  if (store == nullptr || stored_) return;
  stored_ = true;
  music_.Load(store);
  loop_ = music_.SlideshowLoop();
  std::tie(interval_, fade_) = music_.SlideshowLook();
}

std::uint8_t PresentationUI::VolumePercent() const {
  const float v = std::clamp(volume_.Value, 0.0f, 1.0f);
  // Adding a half rounds to the nearest percent: 0.996 gives 100, where plain truncation would
  // give 99.
  return static_cast<std::uint8_t>(v * 100 + 0.5f);
}

// A stored interval outside 5 to 30 seconds, such as 0 or 45, counts as 5. The result always fits
// the 8-bit option.
int PresentationUI::Seconds() const { return interval_ >= 5 && interval_ <= 30 ? interval_ : 5; }

presentation::Options PresentationUI::PlayOptions() const {
  presentation::Options o;
  o.Screen = 0;
  o.Speed = 1;
  o.From = 0;
  o.Fullscreen = full_;
  o.Loop = loop_;
  o.Interval = static_cast<std::uint8_t>(Seconds());
  o.Fade = fade_;
  return o;
}

// Allows one presentation start at a time: the previous one is cancelled before the new context is
// made. The context derives from the session's, so it also ends with the session.
base::Context PresentationUI::StartContext(const presentation::Sender& sender) {
  if (cancel_) (*cancel_)();
  auto [ctx, cancel] = base::WithCancel(sender.Context());
  cancel_ = std::move(cancel);
  return ctx;
}

// `paused` is the state now, so the result is the opposite step: paused slides give
// "slides-resume".
std::string PresentationUI::TogglePause(std::string_view mode, bool paused) {
  return std::string(mode) + (paused ? "-resume" : "-pause");
}

std::vector<screenshare::Screen> PresentationUI::Shareable() const {
  std::vector<screenshare::Screen> out;
  for (const auto& s : screens_) {
    if (!s.Covered) out.push_back(s);
  }
  return out;
}

// Finds covered screens too, so that a caller can tell a screen that is gone from one that a
// session window now covers.
std::optional<screenshare::Screen> PresentationUI::Listed(const std::string& name) const {
  for (const auto& s : screens_) {
    if (s.Name == name) return s;
  }
  return std::nullopt;
}

void PresentationUI::ListScreens(base::SteadyTime now, bool force) {
  // A zero screens_at_ means never listed in this session; reset puts it back, so the first open
  // frame of a new session lists at once.
  if (!force && screens_at_ != base::SteadyTime{} && now - screens_at_ < kScreensEvery) return;
  const std::vector<std::uintptr_t> handles = Windows ? Windows() : std::vector<std::uintptr_t>{};
  std::tie(screens_, share_why_) = ListShare ? ListShare(handles) : ListShareScreens(handles);
  screens_at_ = now;
}

// Returns at once and lets the operation run in the background with its own time limit. The result
// is not used here: Update shows an error when the Sender's state carries one.
void PresentationUI::Change(const std::string& operation, const presentation::Options& options) {
  if (sender_ == nullptr) return;
  tasks_.Go([sender = sender_, operation, options, redraw = invalidate_] {
    auto [ctx, cancel] = base::WithTimeout(sender->Context(), kPlayerChangeLimit);
    (void)sender->Change(ctx, operation, options);
    cancel();
    if (redraw) redraw();
  });
}

void PresentationUI::SetSound() {
  if (sender_ == nullptr) return;
  // Volume and mute are read here, on the calling thread, so the task works on copies and not on
  // fields the frame loop may change.
  tasks_.Go([sender = sender_, volume = VolumePercent(), muted = sound_muted_] {
    (void)sender->SetSound(volume, muted);
  });
}

std::string PresentationUI::stopOperation(const presentation::State& state) const {
  return PlayerStopCommand(state.Mode);
}

// Opening and closing both clear messages and the screen chooser. Closing also cancels a start
// under way and stops what is shown and the music; asking for the present state does nothing.
void PresentationUI::SetOpen(bool open) {
  if (open == open_) return;
  open_ = open;
  message_.clear();
  skipped_.clear();
  choosing_ = false;
  offered_.clear();
  dropChoiceClicks();
  if (open) return;
  if (cancel_) {
    (*cancel_)();
    cancel_.reset();
  }
  if (sender_ == nullptr) return;
  std::vector<std::string> operations;
  if (std::string stop = stopOperation(sender_->State()); !stop.empty()) {
    operations.push_back(std::move(stop));
  }
  // Music has a state of its own, so closing may send two operations, each in its own task.
  if (sender_->MusicState().Mode == "music") operations.emplace_back("music-stop");
  for (const std::string& operation : operations) {
    tasks_.Go([sender = sender_, operation, redraw = invalidate_] {
      auto [ctx, cancel] = base::WithTimeout(sender->Context(), kPlayerChangeLimit);
      const presentation::Result r = sender->Change(ctx, operation, {});
      kPlayerLog.Printf("off: {} {} {}", operation, r.Status, r.Detail);
      if (redraw) redraw();
      cancel();
    });
  }
}

// Asks for files without blocking the frame loop and returns the slot the answer will arrive in.
// Needs a session, as it uses sender_ unchecked. A failed choice comes back through the same slot,
// with Err set.
PlayerOutcomeSlot<PickedPresentation> PresentationUI::pickLater(bool folder, bool songs) {
  auto [slot, hand] = outcome<PickedPresentation>();
  waits_.Go([hand = std::move(hand), ctx = sender_->Context(), pick = pick_, folder, songs] {
    PickedPresentation picked;
    auto paths = pick(ctx, folder, songs);
    if (paths) {
      picked.Paths = std::move(*paths);
    } else {
      picked.Err = paths.error();
    }
    hand(std::move(picked));
  });
  return slot;
}

// Begins a share in the background. The new slot replaces that of an earlier start, whose outcome
// is then ignored, and StartContext cancels the earlier start itself. working_ stays set until
// takeStarted sees the outcome.
void PresentationUI::StartShare(const std::shared_ptr<presentation::Sender>& sender,
                                const screenshare::Screen& screen) {
  choosing_ = false;
  const proto::BitrateLevel level = Bitrate ? Bitrate() : proto::BitrateLevel::kHigh;
  const std::uint32_t kbps = proto::Kbps(level);
  presentation::LiveOpener opener =
      OpenShare ? OpenShare(screen, Windows, kbps) : ShareOpener(screen, Windows, kbps);
  // Checked before anything is marked as working, so a refusal leaves only its reason behind.
  if (!opener) {
    message_ = share_why_;
    return;
  }
  auto [slot, hand] = outcome<presentation::Result>();
  result_ = std::move(slot);
  working_ = true;
  starting_ = screen.Title();
  message_.clear();
  skipped_.clear();
  presentation::Options o;
  o.Speed = 1;
  o.Fullscreen = full_;
  waits_.Go([sender, ctx = StartContext(*sender), title = screen.Title(),
             opener = std::move(opener), o,
             hand = std::move(hand)] { hand(sender->Live(ctx, title, opener, o)); });
}

void PresentationUI::StartMusic(const std::shared_ptr<presentation::Sender>& sender,
                                const std::string& song) {
  auto [slot, hand] = outcome<presentation::Result>();
  // As long as this slot is held, playlistUpdate offers no way to start another song.
  music_result_ = std::move(slot);
  // The model belongs to the application, which outlives every session and
  // so every Musicbox: the list is lent, not owned.
  std::shared_ptr<presentation::Playlist> list(std::shared_ptr<void>(), &music_);
  // Uses the session's context and not StartContext, so starting a song does not cancel a
  // presentation that is just starting.
  tasks_.Go([sender, list, song, o = PlayOptions(), hand = std::move(hand)] {
    hand(sender->StartMusic(sender->Context(), list, song, o));
  });
}

// Turns key presses into steps for slides and seeks for a playing file. With an empty `change`, as
// when nothing is shown, the keys have no effect; releases and keys with modifiers are skipped.
void PresentationUI::Keys(const ChangeHook& change, const std::vector<PlayerKey>& keys,
                          const presentation::State& state) {
  if (!open_) return;
  for (const PlayerKey& key : keys) {
    if (!key.Down || key.Modifiers || !change) continue;
    if (state.Mode == "slides") {
      switch (key.Name) {
        case PlayerKeyName::kLeft:
          change("slides-prev", {});
          break;
        case PlayerKeyName::kRight:
          change("slides-next", {});
          break;
        case PlayerKeyName::kSpace:
          change(TogglePause("slides", state.Paused), {});
          break;
      }
    } else if (state.Mode == "play") {
      presentation::Options o;
      switch (key.Name) {
        case PlayerKeyName::kLeft:
          // The step is cut to the position, so 4 s in, going back 10 s lands on 0 and the
          // unsigned value does not wrap.
          o.From = state.Position - std::min(state.Position, kSeekStep);
          change("play-seek", o);
          break;
        case PlayerKeyName::kRight:
          // The step is limited so that the sum cannot overflow, then the target is held to the
          // duration when that is known: at 55 s of 60 s it becomes 60 s.
          o.From = state.Position + std::min(kSeekStep, UINT64_MAX - state.Position);
          if (state.Duration != 0 && state.Duration < o.From) o.From = state.Duration;
          change("play-seek", o);
          break;
        case PlayerKeyName::kSpace:
          change(TogglePause("play", state.Paused), {});
          break;
      }
    }
  }
}

// Switches to another session or to none. Resetting the slots makes late outcomes of the old
// session vanish, while volume, mute and the slideshow settings carry over to the new one.
void PresentationUI::reset(const std::shared_ptr<presentation::Sender>& sender) {
  sender_ = sender;
  file_.reset();
  result_.reset();
  music_result_.reset();
  songs_file_.reset();
  // The playlist waits for its choice's outcome before it offers another:
  // the forgotten choice ends for it as one the person cancelled.
  if (auto deliver = std::exchange(songs_deliver_, nullptr)) deliver(PickedPresentation{});
  working_ = seek_changed_ = open_ = choosing_ = music_playing_ = false;
  message_.clear();
  name_.clear();
  starting_.clear();
  skipped_.clear();
  offered_.clear();
  dropChoiceClicks();
  screens_at_ = {};
  // A new Sender has no job yet: this sends nothing and never waits.
  if (sender_ != nullptr) (void)sender_->SetSound(VolumePercent(), sound_muted_);
}

void PresentationUI::redrawAfter(const PlayerFrame& frame, std::chrono::milliseconds d) const {
  if (frame.RedrawAt) frame.RedrawAt(frame.Now + d);
}

void PresentationUI::takePicked(const presentation::State& /*state*/, bool allowed) {
  std::optional<PickedPresentation> picked = takeReady(file_);
  // The choice is already taken from its slot here, so one that arrives after the player was
  // closed is dropped and does not start anything later.
  if (!picked || !open_) return;
  if (picked->Err) {
    message_ = picked->Err->Message();
    return;
  }
  if (!allowed || picked->Paths.empty()) return;
  auto [slot, hand] = outcome<presentation::Result>();
  result_ = std::move(slot);
  working_ = true;
  // Read before the capture below moves the paths away.
  starting_ = lastElement(picked->Paths.front());
  waits_.Go([sender = sender_, ctx = StartContext(*sender_), paths = std::move(picked->Paths),
             o = PlayOptions(), hand = std::move(hand)] { hand(sender->Present(ctx, paths, o)); });
}

void PresentationUI::takeStarted() {
  std::optional<presentation::Result> r = takeReady(result_);
  if (!r) return;
  working_ = false;
  if (r->Code == presentation::kCodeError) {
    // A cancelled start ends without a message. The result carries its error as text, so the text
    // is what is compared.
    if (r->Error != base::ErrCanceled.Message()) message_ = r->Error;
  } else {
    name_ = starting_;
    skipped_ = r->Note;
    // A name reported by the session wins over the file name or screen title noted at the start.
    if (!r->Name.empty()) name_ = r->Name;
  }
  starting_.clear();
}

// Each click changes the player's own setting, stores it through the playlist model and, only
// while slides run, sends it to the running show. Otherwise the next start picks it up through
// PlayOptions.
void PresentationUI::slideShowControls(const presentation::State& state) {
  for (const auto& [button, step] : {std::pair{&slower_, -5}, {&faster_, 5}}) {
    while (button->Clicked()) {
      // Steps from the effective interval and stays within its range: 30 + 5 remains 30, and 7 - 5
      // becomes 5.
      const int m = std::clamp(Seconds() + step, 5, 30);
      interval_ = m;
      music_.Change([m](preferences::Player& p) { p.Interval = m; });
      if (state.Mode == "slides") {
        presentation::Options o;
        o.Interval = static_cast<std::uint8_t>(m);
        Change("slides-interval", o);
      }
    }
  }
  while (fade_turn_.Clicked()) {
    fade_ = !fade_;
    music_.Change([f = fade_](preferences::Player& p) { p.Fade = f; });
    if (state.Mode == "slides") {
      presentation::Options o;
      o.Fade = fade_;
      Change("slides-fade", o);
    }
  }
  while (loop_button_.Clicked()) {
    loop_ = !loop_;
    music_.Change([l = loop_](preferences::Player& p) { p.SlideshowLoop = l; });
    if (state.Mode == "slides") {
      presentation::Options o;
      o.Loop = loop_;
      Change("slides-loop", o);
    }
  }
}

void PresentationUI::playlistUpdate(bool allowed, const presentation::State& music) {
  // The song choice's outcome goes to the panel on the frame loop.
  if (std::optional<PickedPresentation> picked = takeReady(songs_file_)) {
    // The callback is emptied before it is called, so that a new choice made from inside it is not
    // wiped out afterwards.
    if (auto deliver = std::exchange(songs_deliver_, nullptr)) deliver(std::move(*picked));
  }
  const ChangeHook change = [this](const std::string& operation,
                                   const presentation::Options& options) {
    Change(operation, options);
  };
  // Left empty when presenting is not allowed or a song start is still pending, which tells the
  // panel that nothing can be started.
  PlaylistPanel::StartHook start;
  if (allowed && music_result_ == nullptr) {
    start = [this, sender = sender_](const std::string& song) { StartMusic(sender, song); };
  }
  const PlaylistPanel::PickHook pick = [this](bool folder,
                                              std::function<void(PickedPresentation)> deliver) {
    songs_file_ = pickLater(folder, true);
    songs_deliver_ = std::move(deliver);
  };
  playlist_.Update(music_, change, start, pick, music);
}

// The share button stops a running share, closes an open chooser, or else lists the screens anew:
// a single free screen is shared at once, several open the chooser.
void PresentationUI::shareClicks(const PlayerFrame& frame, const presentation::State& state) {
  while (share_.Clicked()) {
    if (state.Mode == "live") {
      Change("live-stop", {});
    } else if (choosing_) {
      choosing_ = false;
    } else if (frame.Allowed && !(working_ && state.Mode.empty())) {
      // Forced, because the list may be up to two seconds old and a session window may have moved
      // onto a screen since.
      ListScreens(frame.Now, true);
      const std::vector<screenshare::Screen> shareable = Shareable();
      if (shareable.size() == 1) {
        StartShare(sender_, shareable.front());
      } else if (shareable.size() > 1) {
        choosing_ = !choosing_;
      }
    }
  }
  // The buttons drawn in the previous frame.
  const std::vector<screenshare::Screen> offered = offered_;
  for (const screenshare::Screen& screen : offered) {
    Clickable& click = Choice(screen.Name);
    while (click.Clicked()) {
      // Going on with the loop still uses up the click. After the first click has started a share
      // choosing_ is false, so further queued ones do nothing.
      if (!choosing_ || !frame.Allowed) continue;
      ListScreens(frame.Now, true);
      // The screen is looked up by name in the fresh list, and that entry is the one shared, not
      // the copy the button was drawn from.
      const std::optional<screenshare::Screen> found = Listed(screen.Name);
      if (!found) {
        choosing_ = false;
        message_ = i18n::F("Not shared: {screen} is no longer attached", "screen", screen.Title());
      } else if (found->Covered) {
        choosing_ = false;
        message_ =
            i18n::F("Not shared: a session window is now on {screen}", "screen", screen.Title());
      } else {
        StartShare(sender_, *found);
      }
    }
  }
  // A click on a screen that was not offered, or one queued before the
  // chooser closed, never starts a share later.
  offered_.clear();
  dropChoiceClicks();
  if (choosing_) {
    offered_ = Shareable();
    if (offered_.size() > kMaxOffered) offered_.resize(kMaxOffered);
  }
}

void PresentationUI::dropChoiceClicks() {
  for (auto& [name, click] : choices_) click.Clear();
}

void PresentationUI::pickerClicks(bool allowed, const presentation::State& state) {
  for (const auto& [button, folder] : {std::pair{&show_, false}, {&folder_, true}}) {
    while (button->Clicked()) {
      choosing_ = false;
      // A held file_ means a choice is already open. A start that has nothing on show yet blocks
      // as well, while something already shown may be replaced. Refused clicks are still used up.
      if (!allowed || file_ != nullptr || (working_ && state.Mode.empty())) continue;
      message_.clear();
      skipped_.clear();
      file_ = pickLater(folder, false);
    }
  }
}

// Handles the controls that act on what is being shown, sending operations through `change`.
// Clicks that do not fit the current mode are used up without effect, so they cannot act on a
// later presentation.
void PresentationUI::ShownControls(const PlayerFrame& frame, const presentation::State& state,
                                   const ChangeHook& change) {
  if (state.Mode.empty()) {
    seek_changed_ = false;
    // The name stays while a start is under way, since the mode is still empty then.
    if (!working_) {
      name_.clear();
      skipped_.clear();
    }
    Keys(nullptr, frame.Keys, state);
    for (Clickable* c : {&pause_, &back_, &forward_, &speeds_[0], &speeds_[1], &speeds_[2]}) {
      c->Clear();
    }
    seek_.Changed = false;
    return;
  }
  if (working_ && !starting_.empty()) name_ = starting_;
  Keys(change, frame.Keys, state);
  const bool pausable = state.Mode == "play" || state.Mode == "slides";
  while (pause_.Clicked()) {
    if (pausable) change(TogglePause(state.Mode, state.Paused), {});
  }
  // A playing file can be stepped only when it is one of several.
  const bool steps = state.Mode == "slides" || (state.Mode == "play" && state.Slides > 1);
  while (back_.Clicked()) {
    if (steps) change(state.Mode + "-prev", {});
  }
  while (forward_.Clicked()) {
    if (steps) change(state.Mode + "-next", {});
  }
  if (state.Mode != "play") {
    for (Clickable& c : speeds_) c.Clear();
    return;
  }
  constexpr std::uint8_t kSpeeds[3] = {1, 2, 4};
  for (int k = 0; k < 3; ++k) {
    while (speeds_[k].Clicked()) {
      presentation::Options o;
      o.Speed = kSpeeds[k];
      change("play-speed", o);
    }
  }
  // A change made while dragging is remembered across frames and sent on release, so one drag
  // causes one seek.
  const bool changed = seek_.TakeChanged() || seek_changed_;
  seek_changed_ = changed;
  if (changed && !seek_.Dragging) {
    seek_changed_ = false;
    presentation::Options o;
    const double v = static_cast<double>(std::clamp(seek_.Value, 0.0f, 1.0f));
    // The slider holds a fraction of the duration: 0.25 of 120,000,000 µs seeks to 30,000,000.
    o.From = static_cast<std::uint64_t>(static_cast<double>(state.Duration) * v);
    change("play-seek", o);
  } else if (!seek_.Dragging && state.Duration != 0) {
    // Follows the playback only while nobody drags. The duration is not zero here, and capping the
    // position keeps the value at 1 or below.
    seek_.Value = static_cast<float>(static_cast<double>(std::min(state.Position, state.Duration)) /
                                     static_cast<double>(state.Duration));
  }
  if (!state.Paused) redrawAfter(frame, kPlayingRedraw);
}

// Advances the player by one frame and returns true only when a toggle opened it in this frame.
// The order matters: the session is settled first, then finished work, and clicks act on the
// result.
bool PresentationUI::Update(const PlayerFrame& frame) {
  // 1.
  invalidate_ = frame.Redraw;
  SetStore(frame.Store);
  // Set once, and before reset, which passes the volume on to the new Sender.
  if (!volume_set_) {
    volume_.Value = 1;
    volume_set_ = true;
  }
  // 2. A new session (or none): what is pending is forgotten.
  if (frame.Sender != sender_) reset(frame.Sender);
  // 3.
  bool toggle = std::exchange(pressed_, false);
  while (button_.Clicked()) toggle = !toggle;
  // 4.
  if (sender_ == nullptr) {
    open_ = false;
    return false;
  }
  // 5.
  presentation::State state = sender_->State();
  bool opened = false;
  // Opening needs permission or something already on show; closing is possible either way. Two
  // toggles in one frame cancel each other out.
  if (toggle && (frame.Allowed || open_ || !state.Mode.empty())) {
    SetOpen(!open_);
    opened = open_;
  }
  // 6. Presenting is no longer allowed: the player goes without a word.
  if (!frame.Allowed && state.Mode.empty()) open_ = false;
  // 7. and 8.
  takePicked(state, frame.Allowed);
  takeStarted();
  // 9. to 11.
  slideShowControls(state);
  // 12.
  if (std::optional<presentation::Result> r = takeReady(music_result_)) {
    // A failed music start is reported in the playlist panel, not in the player's own message.
    if (r->Code == presentation::kCodeError) playlist_.SetMessage(r->Error);
  }
  // 13. and 14.
  const presentation::State music = sender_->MusicState();
  music_playing_ = music.Mode == "music";
  playlistUpdate(frame.Allowed, music);
  // 15.
  bool full_changed = false;
  while (full_click_.Clicked()) {
    // Clicks made without permission are used up here, so they do not take effect once it is
    // given.
    if (!frame.Allowed) continue;
    full_ = !full_;
    full_changed = true;
  }
  if (full_changed && !state.Mode.empty()) {
    tasks_.Go([sender = sender_, full = full_, redraw = invalidate_] {
      if (!sender->View(full, false) && redraw) redraw();
    });
  }
  // 16.
  if (open_) {
    // Not forced, so the listing keeps its own pace; the redraw asked for below makes sure a frame
    // comes to refresh it.
    ListScreens(frame.Now, false);
    redrawAfter(frame, kOpenRedraw);
  }
  // 17. to 19.
  shareClicks(frame, state);
  // 20.
  pickerClicks(frame.Allowed, state);
  // 21.
  state = sender_->State();
  // Comes after the clicks, so an error reported by the session replaces a message set earlier in
  // this frame.
  if (state.Last.Code == presentation::kCodeError) message_ = state.Last.Error;
  // 22.
  while (stop_.Clicked()) {
    if (std::string stop = stopOperation(state); !stop.empty()) Change(stop, {});
  }
  // 23.
  if (state.Sound || music_playing_) {
    while (mute_.Clicked()) {
      sound_muted_ = !sound_muted_;
      SetSound();
    }
    if (volume_.TakeChanged()) SetSound();
  } else {
    // With no sound playing, waiting clicks and slider changes are thrown away and do not apply
    // when sound starts.
    mute_.Clear();
    volume_.Changed = false;
  }
  // 24.
  if (music_playing_ && !music.Paused) redrawAfter(frame, kMusicRedraw);
  // 25. and 26.
  ShownControls(frame, state,
                [this](const std::string& operation, const presentation::Options& options) {
                  Change(operation, options);
                });
  return opened;
}

}  // namespace quarn::remote_client
