// The session window's player: the person shows local pictures, slide
// shows, videos and sound files on the remote screen, starts the Musicbox
// through its playlist panel and (where the platform can) shares a local
// screen live. The player itself neither reads media nor talks to the
// agent: every action is a call on the session's presentation Sender made on
// a task on the application's workers, whose one result the window's inbox
// hands back to the main thread, where Update takes it at its step.
//
// The window calls, every frame: Update (frame step 10, before the
// toolbars), then ToolbarButton while it builds the session toolbar, then
// PlaylistLayout and Layout as overlays (player_bar.cpp).
//
// Threading: every method runs on the window's frame loop. The tasks touch
// only the Sender, the picker, the redraw request and the inbox; each ends
// with its context (the session's, or a start's, which closing cancels), so
// nothing waits for them when the player goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/background_work.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/main_inbox.h"
#include "client/cmd/quarn-remote-client/media_picker.h"
#include "client/cmd/quarn-remote-client/playlist_model.h"
#include "client/cmd/quarn-remote-client/playlist_panel.h"
#include "client/cmd/quarn-remote-client/window_tools.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/palette.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/presentation/live.h"
#include "internal/presentation/options.h"
#include "internal/presentation/sender.h"
#include "internal/proto/video_control.h"
#include "internal/screenshare/screen.h"

namespace quarn::remote_client {

inline constexpr std::string_view kShareNotOnLinux = i18n::Mark("Share screen: not on Linux yet");

// Native handles of the session windows.
using SessionWindowsFunc = std::function<std::vector<std::uintptr_t>()>;
// The screens that could be shared and, when none can, why.
using ListShareFunc = std::function<std::pair<std::vector<screenshare::Screen>, std::string>(
    const std::vector<std::uintptr_t>& windows)>;
// A live source for a screen at a bitrate (kbit/s), or none.
using OpenShareFunc = std::function<presentation::LiveOpener(
    const screenshare::Screen& screen, const SessionWindowsFunc& windows, std::uint32_t kbps)>;
using BitrateFunc = std::function<proto::BitrateLevel()>;

// The Linux share hooks: no screens ("Share screen: not on Linux yet") and
// no opener.
std::pair<std::vector<screenshare::Screen>, std::string> ListShareScreens(
    const std::vector<std::uintptr_t>& windows);
presentation::LiveOpener ShareOpener(const screenshare::Screen& screen,
                                     const SessionWindowsFunc& windows, std::uint32_t kbps);

// The operation that ends what a mode shows ("" for none): "show"
// "show-clear", "slides" "slides-stop", "live" "live-stop", "play"
// "play-stop".
std::string PlayerStopCommand(std::string_view mode);

// "m:ss" below an hour, else "h:mm:ss", of a time in microseconds.
std::string PlayerTime(std::uint64_t micros);

// Where a task's one result waits for its frame step: filled on the main
// thread by the inbox, taken (and dropped) by the player. A result whose
// slot the player no longer holds (a new session, the player gone) is lost.
template <class T>
struct PlayerOutcome {
  std::optional<T> Value;
};
template <class T>
using PlayerOutcomeSlot = std::shared_ptr<PlayerOutcome<T>>;

// A slider's clicks and drags, recorded while it is drawn.
struct PlayerSlider {
  float Value = 0;
  bool Changed = false;  // changed since Update last took it
  bool Dragging = false;
  bool TakeChanged() {
    const bool c = Changed;
    Changed = false;
    return c;
  }
};

// A text of the last card as drawn: after any cut, its box, its size.
struct PlayerDrawnText {
  std::string Text;
  toolkit::Rect Box;
  float FontSize = 0;
};

class PresentationUI final : public PlayerPanel {
 public:
  // `music` is the process's playlist model; it outlives the player and
  // every Musicbox the player starts.
  explicit PresentationUI(PlaylistModel& music, PickFunc pick = {});
  ~PresentationUI() override;

  // Hooks of the window; unset hooks take their Linux forms.
  SessionWindowsFunc Windows;
  ListShareFunc ListShare;
  OpenShareFunc OpenShare;
  BitrateFunc Bitrate;
  // Where the tasks run and how their results come back (the window's
  // inbox): the short ones on the application's workers, those that wait
  // for the person (the file chooser) or last as long as what they play
  // (a slide show, a video, a shared screen) on threads of their own, so
  // they never hold a worker that every window's dials and saves share.
  // Without all three every task runs in place, on the calling thread.
  void SetWorkers(BackgroundWork::Poster background, BackgroundWork::Poster waiting,
                  MainThreadPoster main_thread) {
    const bool all = background && waiting && main_thread;
    tasks_.SetPoster(all ? std::move(background) : BackgroundWork::Poster{});
    waits_.SetPoster(all ? std::move(waiting) : BackgroundWork::Poster{});
    main_thread_ = all ? std::move(main_thread) : MainThreadPoster{};
  }

  // ---- PlayerPanel: what the window calls.
  bool Open() const override { return open_; }
  void Press() override { pressed_ = true; }
  bool Update(const PlayerFrame& frame) override;
  void Close() override { SetOpen(false); }
  ToolbarItem ToolbarButton(const toolkit::Metric& m, bool allowed) override;
  bool PlaylistVisible() const override;
  toolkit::Rect PlaylistLayout(const toolkit::Metric& m, int width, int bottom, int top) override;
  toolkit::Rect Layout(const toolkit::Metric& m, int width, int height, bool allowed,
                       std::string_view helper, toolkit::Color colour) override;

  // ---- Own operations.
  void SetStore(const std::shared_ptr<preferences::WindowStore>& store);
  void SetOpen(bool open);
  // One control operation on a task of its own (12 s at most).
  void Change(const std::string& operation, const presentation::Options& options);
  void SetSound();
  std::uint8_t VolumePercent() const;
  int Seconds() const;
  presentation::Options PlayOptions() const;
  base::Context StartContext(const presentation::Sender& sender);
  void StartShare(const std::shared_ptr<presentation::Sender>& sender,
                  const screenshare::Screen& screen);
  void StartMusic(const std::shared_ptr<presentation::Sender>& sender, const std::string& song);
  void ListScreens(base::SteadyTime now, bool force);
  using ChangeHook = PlaylistPanel::ChangeHook;
  void Keys(const ChangeHook& change, const std::vector<PlayerKey>& keys,
            const presentation::State& state);
  // What shows is driven (steps 25 and 26 of the frame): keys, pause,
  // back and forward, speeds and seeking, sent through `change`.
  void ShownControls(const PlayerFrame& frame, const presentation::State& state,
                     const ChangeHook& change);
  std::vector<screenshare::Screen> Shareable() const;
  std::optional<screenshare::Screen> Listed(const std::string& name) const;
  Clickable& Choice(const std::string& name) { return choices_[name]; }
  static std::string TogglePause(std::string_view mode, bool paused);

  // ---- The bar (player_bar.cpp).
  bool Active() const;
  toolkit::Rect Bar(const toolkit::Metric& m, int width, int height, bool allowed,
                    std::string_view helper, toolkit::Color colour,
                    const presentation::State& state);
  std::string IdleText(bool allowed) const;
  // The second line's status text (without the message).
  std::string StatusText(const presentation::State& state) const;
  // The time text beside the seek slider.
  std::string TimeText(const presentation::State& state) const;

  // ---- State, for the bar and for tests.
  const std::shared_ptr<presentation::Sender>& CurrentSender() const { return sender_; }
  bool Working() const { return working_; }
  bool Choosing() const { return choosing_; }
  bool Full() const { return full_; }
  bool Loop() const { return loop_; }
  bool Fade() const { return fade_; }
  int Interval() const { return interval_; }
  bool Muted() const { return sound_muted_; }
  bool MusicPlaying() const { return music_playing_; }
  bool FilePending() const { return file_ != nullptr; }
  const std::string& Message() const { return message_; }
  const std::string& Name() const { return name_; }
  const std::string& Starting() const { return starting_; }
  const std::string& Skipped() const { return skipped_; }
  const std::string& ShareWhy() const { return share_why_; }
  const std::vector<screenshare::Screen>& Offered() const { return offered_; }
  // The last bar's first-line width (px), the card and the rectangles of
  // its controls by name, for tests.
  int FirstLineWidth() const { return first_line_width_; }
  const std::map<std::string, toolkit::Rect>& Controls() const { return controls_; }
  // The card's texts by name ("chooser", "name", "tag", "time").
  const std::map<std::string, PlayerDrawnText>& Drawn() const { return drawn_; }
  PlaylistPanel& Playlist() { return playlist_; }

  // The controls.
  Clickable& Button() { return button_; }
  Clickable& Show() { return show_; }
  Clickable& FolderButton() { return folder_; }
  Clickable& StopButton() { return stop_; }
  Clickable& Pause() { return pause_; }
  Clickable& Back() { return back_; }
  Clickable& Forward() { return forward_; }
  Clickable& Speed(int k) { return speeds_[k]; }
  PlayerSlider& Seek() { return seek_; }
  PlayerSlider& Volume() { return volume_; }
  Clickable& FullSwitch() { return full_click_; }
  Clickable& Slower() { return slower_; }
  Clickable& Faster() { return faster_; }
  Clickable& FadeTurn() { return fade_turn_; }
  Clickable& LoopButton() { return loop_button_; }
  Clickable& Mute() { return mute_; }
  Clickable& Share() { return share_; }

  // Waits for every task (tests); their results wait in the inbox.
  void JoinTasks() {
    waits_.Wait();
    tasks_.Wait();
  }

 private:
  void reset(const std::shared_ptr<presentation::Sender>& sender);
  void takePicked(const presentation::State& state, bool allowed);
  void takeStarted();
  void slideShowControls(const presentation::State& state);
  void playlistUpdate(bool allowed, const presentation::State& music);
  void shareClicks(const PlayerFrame& frame, const presentation::State& state);
  void dropChoiceClicks();
  void pickerClicks(bool allowed, const presentation::State& state);
  void redrawAfter(const PlayerFrame& frame, std::chrono::milliseconds d) const;
  std::string stopOperation(const presentation::State& state) const;
  // Runs the picker on a task; the outcome arrives in the returned slot.
  PlayerOutcomeSlot<PickedPresentation> pickLater(bool folder, bool songs);
  // A new slot for a task's result and, for the task, its hand-over.
  template <class T>
  std::pair<PlayerOutcomeSlot<T>, std::function<void(T)>> outcome() const;
  // The bar's lines and their parts, each one entry of a row
  // (player_bar.cpp).
  ToolbarItems firstLine(const toolkit::Metric& m, bool allowed, std::string_view helper,
                         toolkit::Color colour, const presentation::State& state);
  ToolbarItems secondLine(const toolkit::Metric& m, const presentation::State& state);
  ToolbarItem statusLine(const toolkit::Metric& m, const presentation::State& state);
  ToolbarItem soundControls(const toolkit::Metric& m, const presentation::State& state);
  ToolbarItem fileName(const toolkit::Metric& m, const presentation::State& state);
  ToolbarItem intervalControl(const toolkit::Metric& m);
  // A slider in the accent colour at the cursor; true when it moved.
  bool drawSlider(const toolkit::Metric& m, const char* id, PlayerSlider& slider, float width,
                  float height, bool enabled, const toolkit::Palette& palette);
  // A tool button recorded under `id`, followed by `gap_dp` of space.
  ToolbarItem button(const toolkit::Metric& m, const std::string& id, const std::string& text,
                     bool marked, bool enabled, Clickable& click, float gap_dp = 6);

  PlaylistModel& music_;
  PickFunc pick_;
  BackgroundWork tasks_;  // short tasks
  BackgroundWork waits_;  // tasks that wait for the person or play
  MainThreadPoster main_thread_;

  std::shared_ptr<presentation::Sender> sender_;
  bool open_ = false;
  bool pressed_ = false;
  Clickable button_;
  Clickable show_;
  Clickable folder_;
  Clickable stop_;
  Clickable pause_;
  Clickable back_;
  Clickable forward_;
  Clickable speeds_[3];
  PlayerSlider seek_;
  bool full_ = false;
  Clickable full_click_;
  bool seek_changed_ = false;
  PlayerOutcomeSlot<PickedPresentation> file_;
  PlayerOutcomeSlot<presentation::Result> result_;
  bool working_ = false;
  std::string message_;
  std::string name_;
  std::string starting_;
  std::string skipped_;
  std::function<void()> invalidate_;
  std::optional<base::CancelFunc> cancel_;
  bool loop_ = false;
  Clickable loop_button_;
  bool music_playing_ = false;
  PlayerOutcomeSlot<presentation::Result> music_result_;
  int interval_ = 0;
  Clickable slower_;
  Clickable faster_;
  Clickable fade_turn_;
  bool fade_ = false;
  PlaylistPanel playlist_;
  PlayerSlider volume_;
  Clickable mute_;
  bool volume_set_ = false;
  bool sound_muted_ = false;
  Clickable share_;
  std::map<std::string, Clickable> choices_;
  bool choosing_ = false;
  std::vector<screenshare::Screen> offered_;
  std::vector<screenshare::Screen> screens_;
  std::string share_why_;
  base::SteadyTime screens_at_{};
  bool stored_ = false;  // the stored settings were read
  // The playlist panel's running song choice and where its outcome goes.
  PlayerOutcomeSlot<PickedPresentation> songs_file_;
  std::function<void(PickedPresentation)> songs_deliver_;
  int first_line_width_ = 0;
  float inner_ = 0;  // the card's inner width (px) in this frame
  std::map<std::string, toolkit::Rect> controls_;
  std::map<std::string, PlayerDrawnText> drawn_;
};

}  // namespace quarn::remote_client
