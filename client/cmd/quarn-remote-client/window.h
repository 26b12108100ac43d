// The window task: one loop object per OS window (the Computers window and
// each session window), created and stepped on the main thread. It owns the
// window's whole state, LinuxViewer, and is its only reader and writer.
//
// The toolkit steps every window on the main thread; this object handles the
// events of its own window there: the frame (poll, layout, render, commit),
// configuration, view and closing, and then ends the task by destroying the
// OS window. Background work reaches it only through channels of capacity
// one and the toolkit's thread-safe redraw. Nothing here waits on the
// network: a session ends on an application task.
//
// Use (main thread):
//   auto loop = WindowLoop::Open(toolkit, app, window);  // set-up
//   loop->SetOnEnd([&] { ... });  // runs inside a toolkit step
//   ... toolkit.Step(...) until loop->Ended() ...
//   status = loop->Result();      // the window task's error
//   loop.reset();                 // after the step that ended it
// The toolkit outlives every loop object; the application outlives them too.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/clipboard.h"
#include "client/cmd/quarn-remote-client/computers_search.h"
#include "client/cmd/quarn-remote-client/frame_layout.h"
#include "client/cmd/quarn-remote-client/fullscreen_bar.h"
#include "client/cmd/quarn-remote-client/graphics.h"
#include "client/cmd/quarn-remote-client/help_panel.h"
#include "client/cmd/quarn-remote-client/helvo.h"
#include "client/cmd/quarn-remote-client/input_timing.h"
#include "client/cmd/quarn-remote-client/options.h"
#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/picture_scroll.h"
#include "client/cmd/quarn-remote-client/placement.h"
#include "client/cmd/quarn-remote-client/point_mode.h"
#include "client/cmd/quarn-remote-client/pointer_follow.h"
#include "client/cmd/quarn-remote-client/pointer_input.h"
#include "client/cmd/quarn-remote-client/screen_choice.h"
#include "client/cmd/quarn-remote-client/settings_page_view.h"
#include "client/cmd/quarn-remote-client/software_picture.h"
#include "client/cmd/quarn-remote-client/statistics_panel.h"
#include "client/cmd/quarn-remote-client/store_lane.h"
#include "client/cmd/quarn-remote-client/toolbar.h"
#include "client/cmd/quarn-remote-client/viewer_settings.h"
#include "client/internal/control/sender.h"
#include "client/internal/control/viewport.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/reconnect/plan.h"
#include "client/internal/toolkit/text_field.h"
#include "client/internal/toolkit/toolkit.h"
#include "client/internal/viewer/connection.h"
#include "client/internal/viewer/frame.h"
#include "client/internal/waylandinput/input.h"
#include "client/internal/waylandinput/keyboard.h"
#include "client/internal/waylandinput/keys.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/exact/geometry.h"
#include "internal/exact/held.h"
#include "internal/proto/message.h"
#include "internal/relay/links.h"
#include "internal/shellclient/launch.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client {

inline constexpr std::string_view kChooseComputer =
    i18n::Mark("Choose a computer or enter an address.");
inline constexpr std::string_view kComputersTitle = "Quarn Zirare — Computers";
inline constexpr int kWindowWidthDp = 1200;
inline constexpr int kWindowHeightDp = 800;
inline constexpr int kWindowMinWidthDp = 760;
inline constexpr int kWindowMinHeightDp = 520;
// A timed status line stays this long.
inline constexpr std::chrono::seconds kFreshFor{5};

// "Quarn Zirare — " + name; with a Helvo ID, "Quarn Zirare — Helvo " + the
// ID + " · " + name. Not translated.
std::string SessionTitle(std::string_view helvo_id, std::string_view name);

// The log name of a window mode: "windowed", "fullscreen", "minimized",
// "maximized"; empty for any other value.
std::string_view ModeName(toolkit::WindowMode mode);

// A status line to show, and when it stops (none: it stays).
struct FreshText {
  std::string Text;
  std::optional<base::SteadyTime> Expiry;
};
// The freshness rule of timed status lines: an empty text gives nothing; a
// zero time is shown without expiry; otherwise shown until time + 5 s
// (inclusive) and nothing after.
std::optional<FreshText> FreshMessage(const std::string& text, base::SteadyTime time,
                                      base::SteadyTime now);

// The level of a bitrate choice: "low" 2, "medium" 1, anything else 0.
int BitrateLevel(std::string_view choice);

// One background dial's result.
struct DialResult {
  std::uint64_t ID = 0;
  std::shared_ptr<transport::Session> Session;
  std::string Peer;
  std::optional<base::Error> Err;
};

// ---- Session life cycle (window_session.cpp)

// The reconnect card's captions and last line, and the two-part text of the
// agent's refusal with code 1.
inline constexpr std::string_view kReconnecting = i18n::Mark("Reconnecting…");
inline constexpr std::string_view kChangingSession = i18n::Mark("Changing session…");
inline constexpr std::string_view kWaitingForComputer =
    i18n::Mark("Waiting for the computer · Cancel to stop");
inline constexpr std::string_view kPlacesInUse = i18n::Mark(
    "Both viewer places on this computer are in use. Disconnect one of them to connect.");
inline constexpr std::string_view kTryingAgain = i18n::Mark("Trying again · Cancel to stop");

// A status line kept in English and translated when it is drawn, so a
// language change translates the current line again.
struct StatusLine {
  // English catalog keys, each translated and joined with a space; {computer}
  // is replaced by Computer.
  std::vector<std::string> Keys;
  std::string Computer;
  // A failure, shown as its user sentence.
  std::optional<base::Error> Failure;
  // A text from elsewhere (a store's error), shown as it is known.
  std::string Plain;

  static StatusLine Of(std::string_view key, std::string_view computer = {});
  static StatusLine Of(std::vector<std::string> keys, std::string_view computer = {});
  static StatusLine Failed(base::Error err);
  static StatusLine Text(std::string text);
  // The line in the active language; empty when there is none.
  std::string Shown() const;
  bool Empty() const { return Keys.empty() && !Failure && Plain.empty(); }
};

// The name shown at the remote computer: `name` without surrounding white
// space, else the environment's USER.
std::string ControllerName(std::string_view name);

// Where the reconnect card goes, in window pixels: 520 dp wide but at most
// width - 32 px (at least 1 px), centred; its top at the larger of top + 16
// px and (height - 140 dp) / 2; at most height - top - 32 px high (at least
// 1 px).
struct CardPlace {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int MaxHeight = 0;
};
CardPlace ReconnectCardPlace(int width, int height, int top, float px_per_dp);
// The card's three lines in the active language: the caption ("Reconnecting…"
// when empty), the target, "Waiting for the computer · Cancel to stop".
std::array<std::string, 3> ReconnectCardLines(std::string_view caption, std::string_view target);

// What a session window's Computers page model reads of the session (the
// page itself comes with the Computers page): the trust notice of an agent
// whose identity changed, with the address dialled.
struct AgentsState {
  std::optional<base::Error> Change;
  std::string ChangeAddress;
  void SetIdentityChange(const base::Error& change, std::string address) {
    Change = change;
    ChangeAddress = std::move(address);
  }
  void ClearIdentityChange() {
    Change.reset();
    ChangeAddress.clear();
  }
};

// The assist tool's per-session state (the tool comes with assist).
struct AssistSession {
  bool On = false;
  std::string Label;
};

// ---- end of session life cycle declarations

// ---- Phone control and Point mode (window_phone.cpp)

// The touch cursor's two images as textures of the window's GL context.
struct TouchCursorTextures {
  int Side = 0;  // 0 until the first draw
  PictureTexture Idle;
  PictureTexture Down;
  // Frees the textures (GL context current).
  void Release();
};

// ---- end of phone control and Point mode declarations

// ---- Native input and capture (window_input.cpp)

// The input status texts of the native shortcuts.
inline constexpr std::string_view kShortcutsRestored =
    i18n::Mark("Desktop shortcuts were restored. Click the picture to capture again.");
inline constexpr std::string_view kNoShortcutCapture =
    i18n::Mark("This desktop does not support capturing system shortcuts.");

// Caps Lock and Num Lock as the desktop last reported them.
struct LockKeys {
  bool CapsLock = false;
  bool NumLock = false;
};

// The assist tool and the player panel as the native shortcuts use them;
// until those tools exist the hooks are empty: the marker is never in use
// and the presses do nothing beyond their latches.
struct ShortcutTools {
  // The assist tool draws with the marker (its colour keys act).
  std::function<bool()> MarkerMode;
  // Steps the marker colour by +1 or -1.
  std::function<void(int step)> StepMarkerColour;
  // The assist and player buttons, as if clicked.
  std::function<void()> PressAssist;
  std::function<void()> PressPlayer;
  // The player panel is open.
  std::function<bool()> PlayerOpen;
  // The phone or Point mode's text for the input status box, once the agent
  // reported that mode.
  std::function<std::string()> ModeStatus;
};

// What the input status box reads, messages already checked for freshness.
struct InputStatusFacts {
  bool Connected = false;
  bool Hint = false;  // the page's input hint switch
  bool ViewOnly = false;
  bool Captured = false;
  bool Inhibited = false;
  bool NoMouseConnected = false;
  std::string AgentMessage;  // the agent's input message, when fresh
  std::string LocalStatus;   // the local input status, fresh and translated
  // The phone or Point mode's text, when the agent reported that mode.
  std::optional<std::string> ModeText;
  // The mode has something to say (a control text, or pointing unavailable
  // with a reason).
  bool ModeShows = false;
};
// The box's text, lines joined by line breaks; nothing when no box is shown.
std::optional<std::string> InputStatusText(const InputStatusFacts& f);
// 28 dp for one line; with n line breaks, 20 n + 40 dp.
float InputStatusHeightDp(std::string_view text);

// ---- end of native input and capture declarations

// ---- Controls of the window: toolbars, full-screen bar, panels

// One control's clicks: Clickable (clickable.h).

// A bitrate picked on the settings page is stored for the computer and
// sent only while connected to an agent of version 17 or later (older
// agents keep no level per viewer).
inline constexpr int kBitrateVersion = 17;
inline bool BitrateChangeApplies(bool connected, int agent_version) {
  return connected && agent_version >= kBitrateVersion;
}

// ---- end of controls declarations

// The state of one window, by groups in declaration order. Groups of parts
// not built yet (presentation, clipboard, address field, panels, settings,
// native input and shortcuts, screens, assist, pointer input, the reconnect
// plan and the dial's stores) join here as those parts are built.
struct LinuxViewer {
  // Counters of the diagnostic run (the recreations count lives in
  // Graphics) and the last logged window mode.
  bool LossSimulated = false;
  int CycleStage = 0;
  std::string LoggedMode;

  // Remembered size and its pending write.
  std::unique_ptr<LinuxPlacement> Placement;

  // Whether the desktop draws no title bar. The mode to return to when
  // leaving full screen is the placement's RestoreMode(): one copy, which
  // restoring a maximized placement sets too.
  bool Undecorated = false;
  bool Maximized = false;
  bool LastUndecorated = false;

  std::string Title;

  // The GPU renderer and its counters; the native view.
  GraphicsState Graphics;
  NativeView View;

  // Owners.
  ViewerApplication* Application = nullptr;
  std::shared_ptr<ViewerWindow> Window;

  // When the full-screen bar was last revealed; when the leave hint started.
  base::SteadyTime LastReveal{};
  base::SteadyTime FullscreenHintAt{};

  // Last pointer position over the window ((-1, -1): none); window size.
  int PointerX = -1;
  int PointerY = -1;
  int WindowWidth = 0;
  int WindowHeight = 0;
  // Pixels per dp of the last frame.
  float Metric = 1;
  // The held frame has not yet been reported as presented.
  bool PresentPending = false;

  std::uint64_t DialID = 0;
  bool Closing = false;
  // Capture the input when focus arrives.
  bool AutoCapture = false;

  // The OS window, the options, the window's lifetime.
  toolkit::Window* W = nullptr;
  LinuxOptions Options;
  base::Context Ctx = base::Context::Background();
  base::CancelFunc Cancel;
  base::CancelFunc DialCancel;
  // Ends the attached session's dial context once its connection has
  // closed.
  base::CancelFunc SessionCancel;

  // Presented-frame ring for input latency.
  LinuxInputTiming InputTiming;

  // Session life cycle and status lines. The queues are shared with the
  // dial tasks, which may outlive the loop.
  std::shared_ptr<base::Chan<DialResult>> Results = std::make_shared<base::Chan<DialResult>>(1);
  // Dial ids of dials waiting for the remote person; made on the first
  // start.
  std::shared_ptr<base::Chan<std::uint64_t>> PendingPermission;
  bool Dialing = false;
  std::string Target;
  std::string Peer;
  StatusLine Status;
  std::string InputStatus;
  base::SteadyTime InputStatusAt{};
  std::string RetryCaption;
  reconnect::Plan Plan;
  // Errors of store writes done off the main thread, for the status line.
  std::shared_ptr<base::Chan<std::string>> StoreErrors =
      std::make_shared<base::Chan<std::string>>(1);
  // Each ends when a connection handed to a worker has finished closing; a
  // new dial waits for them.
  std::vector<base::Context> PendingCloses;

  std::shared_ptr<viewer::Connection> Connection;
  std::shared_ptr<control::Sender> Sender;

  // ---- screens (window_screens.cpp)
  // The session's screen list as last seen (with its sequence number), the
  // screen chosen (kept across redials, forgotten by a fresh connection),
  // whether the next list brings it back, and the last screen notice
  // (translated) with when it was set.
  viewer::Screens Screens;
  ScreenMemory RememberedScreen;
  bool ReselectScreen = false;
  std::string ScreenNotice;
  base::SteadyTime ScreenNoticeAt{};
  // ---- end of screens

  AssistSession Assist;
  // The settings page and the Computers page's notice.
  ViewerSettings Cfg;
  // The stored preferences as this window last saw them: the base its
  // page's changes are saved against.
  preferences::Viewer Choices;
  // The window's store writes (choices, per-computer colour mode and
  // bitrate), made at the first write; a choices save is under way.
  std::unique_ptr<StoreLane> StoreWrites;
  bool SavingChoices = false;
  // The choices whose save failed last, tried again from RetryChoicesAt.
  std::optional<preferences::Viewer> FailedChoices;
  base::SteadyTime RetryChoicesAt{};
  AgentsState Agents;

  // The identity-changed error of the last failed dial.
  std::optional<base::Error> Change;

  // The native Wayland input of the window's view; closed when there is
  // none (not made yet, failed, or the view is gone).
  waylandinput::Input Native;

  // ---- Native input and capture (window_input.cpp)
  // The key mapper's state: keys held, keys sent to the remote, chord flags.
  waylandinput::Keyboard Keyboard;
  // Shortcut latches: a used press keeps its repeats and release from the
  // remote computer.
  waylandinput::ScreenKeys ScreenKeys;
  waylandinput::AltShiftKey StatisticsKey;
  waylandinput::SuperShiftKey AssistKey;
  waylandinput::SuperShiftKey PlayerKey;
  bool Focused = false;
  // Keyboard and pointer go to the remote computer. Set only by capture(),
  // cleared only by release().
  bool Captured = false;
  // The desktop inhibits its own shortcuts for this window.
  bool Inhibited = false;
  // The desktop supports capturing its shortcuts.
  bool Shortcuts = false;
  LockKeys Locks;
  bool ShiftDown = false;
  // F1 asked to toggle the help panel; F1 is held.
  bool HelpToggle = false;
  bool HelpKeyDown = false;
  // The window waiting for the activation token this window asked for.
  std::weak_ptr<ViewerWindow> ActivationTarget;
  // What the shortcuts reach of tools built elsewhere.
  ShortcutTools Tools;
  // ---- end of native input and capture

  bool Fullscreen = false;

  // The frame on screen and when it was taken; its images wrapped once for
  // the renderer.
  std::optional<viewer::Frame> Frame;
  base::SteadyTime FrameAt{};
  PictureImages Images;
  // A frame was decoded at some point of the window's life.
  bool Decoded = false;
  // The lossless tiles held for the frame.
  exact::Held Exact;

  // ---- Picture area (window_picture.cpp)
  // The picture without the GPU renderer: the picture shown, its reducer
  // and their textures.
  SoftwarePicture CPU;
  // The picture's mapping for pointer input, rebuilt every frame: Display
  // (window pixels), Source (picture pixels, without the frame's visible
  // origin), excluded areas and bars; the previous frame's, for the pointer
  // that follows scrolling.
  control::Viewport Viewport;
  control::Viewport PreviousViewport;
  // One-to-one scrolling, its bars and edge panning.
  PictureScroll Scroll;
  // ---- end of picture area

  // ---- Controls (toolbars, address field, panels)
  // The address field's editor (at most 4096 bytes; read-only in a session
  // window); whether its text is a search typed by the user; the last text
  // the window put into it.
  toolkit::TextField Address{4096};
  bool SearchInput = false;
  std::string FieldValue;
  // The running Helvo lookup and its result queue (shared with the lookup
  // task, which may outlive the loop).
  HelvoLookups Lookups;
  std::shared_ptr<base::Chan<HelvoFound>> HelvoResults =
      std::make_shared<base::Chan<HelvoFound>>(1);
  // The read-only field that shows an attached connection's label, and
  // whether the shown field had the focus at the previous frame.
  toolkit::TextField ConnectedLabel{4096};
  bool FieldFocused = false;
  // Enter in the address field (the toolbar clicks it when the editor
  // reports a submit); taken by the address field step of the next frame.
  Clickable Submit;
  // The search of the listed computers the field connects by.
  std::unique_ptr<ComputersSearch> Search;
  // The buttons' clicks since the last actions.
  Clickable CloseButton;
  Clickable Connect;
  Clickable SettingsButton;
  Clickable AIButton;
  Clickable PostitButton;
  Clickable SyncButton;
  Clickable RecordButton;
  Clickable FullButton;
  Clickable PinButton;
  Clickable ComputersButton;
  Clickable ShellButton;
  Clickable RecentButton;
  Clickable CopyStatistics;
  Clickable KeyframeButton;
  std::array<Clickable, 4> MobileButtons;
  std::array<Clickable, 16> ScreenButtons;
  // Open panels.
  bool ShowSettings = false;
  bool ShowAI = false;
  bool ShowRecent = false;
  // Whether the connection recorded at the end of the last frame.
  bool RecordingWas = false;
  // Derived by the actions each frame for the rest of the frame: the AI
  // button is offered, an AI account is logged in, the post-it is available
  // and shown, the connection's recording state, the full-screen bar's
  // extra label width (px).
  bool AIOffered = false;
  bool AILoggedIn = false;
  bool PostitAvailable = false;
  bool PostitShown = false;
  viewer::RecordingState Recording;
  int FullscreenLabelsExtra = 0;
  // The sync button's text; empty: no sync button and no sync panel.
  std::string SyncLabel;
  // The full-screen bar's place in the previous frame (its drag moves it
  // from there), and its drag.
  toolkit::Rect PreviousBar;
  FullscreenBarDrag BarDrag;
  // Where the bar's controls were drawn last (for logs and tests).
  std::vector<BarControl> BarControls;
  // ---- end of controls

  // ---- Pointer input on the picture (window_pointer.cpp)
  // The ordinary remote mouse: buttons as last forwarded, the held click,
  // wheel remainders, the last position over the picture.
  RemoteMouse Mouse;
  // Which of the window's pointer events the picture takes.
  PictureEvents PictureInput;
  // Local pointer following: last local move, last followed remote report,
  // warp target and its echo window.
  LinuxPointer LocalPointer;
  // Where a held click asked the person at the remote computer to click
  // (remote pixels), for the assist tool.
  std::optional<picture::Point> AssistHeldAt;
  // ---- end of pointer input

  // ---- Phone control and Point mode (window_phone.cpp)
  // Point mode's tracker, brought to the video's generation before its
  // events.
  control::PointTracker PointTracker;
  // The assist route: the pointer over the picture (Inside), its last
  // position, the marker stroke under way; and what the route hands to the
  // assist tool (collects nothing until the tool exists).
  AssistPointer AssistRoute;
  std::unique_ptr<AssistInput> AssistInk = std::make_unique<AssistInput>();
  // The picture has the phone's keyboard focus: a press on it gave it, a
  // text field that takes the keyboard takes it back.
  bool PhoneFocus = false;
  // The touch cursor's images, made again when the side changes.
  TouchCursorTextures TouchCursor;
  // ---- end of phone control and Point mode

  // The last copy of the session engine's statistics.
  viewer::Stats Stats;

  // ---- Statistics panel (window_statistics.cpp)
  // Its rows, process sample and plain text (the Copy button's clicks go to
  // CopyStatistics).
  StatisticsPanel Statistics;
  // ---- end of statistics panel

  // ---- help (window_help.cpp)
  // The help panel: open or closed, its buttons' clicks, its list's
  // scroll.
  HelpPanel Help;
  // ---- end of help

  // ---- panels (window_panels.cpp)
  // The settings page's drawing and its controller name editor.
  SettingsPageView SettingsView;
  // What the panel steps drew in the last frame (empty rectangles: not
  // drawn): the settings panel, the input status box, the centred notice
  // and its text (the full-screen hint or, over it, the screen notice).
  toolkit::Rect SettingsRect;
  toolkit::Rect InputStatusRect;
  toolkit::Rect NoticeRect;
  std::string NoticeText;
  // The status panel's text in the last frame (empty: not drawn).
  std::string StatusPanelText;
  // ---- end of panels

  // ---- Clipboard exchange and paste (window_clipboard.cpp)
  // Raised each time the window writes the local clipboard: a read that
  // started before carries an older value and is dropped.
  std::uint64_t ClipboardEpoch = 0;
  // The last text exchanged in either direction (not offered again); the
  // earliest time of the next local read; a local read is under way; the
  // newest remote text not yet written locally.
  std::string LastClipboard;
  base::SteadyTime NextClipboard{};
  bool ClipboardPending = false;
  std::optional<std::string> PendingRemoteText;
  // The results of the reads (shared with the read tasks); the paste's
  // queue is made on the first frame.
  std::shared_ptr<base::Chan<ClipboardResult>> ClipboardResults =
      std::make_shared<base::Chan<ClipboardResult>>(1);
  std::shared_ptr<base::Chan<PasteResult>> PasteResults;
  // Where pasting reads; the native input's clipboard when null.
  std::shared_ptr<ClipboardSource> PasteReader;
  // Where the exchange reads; the native input's clipboard when null
  // (tests put a double here).
  std::shared_ptr<ClipboardSource> ExchangeReader;
  // The native input's clipboard (follows Native as it is made again).
  std::unique_ptr<ClipboardSource> NativeReader = NativeClipboard(Native);
  // The longest a paste read may take.
  std::chrono::nanoseconds PasteTimeout = kClipboardReadTimeout;
  // A paste went into the address field; its drawn text is looked at in
  // the next frame.
  bool AddressPasted = false;
  // The read tasks under way, on the application's workers.
  std::unique_ptr<ClipboardTasks> ClipboardReads;
  // ---- end of clipboard exchange and paste

  base::SteadyTime Started{};
};

// Replaceable parts of a window; the defaults are the real ones.
struct WindowHooks {
  // Makes the GPU renderer at the window size; the default uses the
  // window's EGL objects.
  NewRendererFunc NewRenderer;
  // Time of the loop; the real clock when null.
  base::Clock* Clock = nullptr;
  // Finds a Helvo ID at the relays (any thread); the application's relay
  // links when null, and then a viewer without relay links has none.
  std::function<base::Result<relay::Found>(const base::Context&, std::string_view)> FindHelvo;
  // Starts the shell program (arguments of shellclient::Launch); the real
  // start when null.
  std::function<decltype(shellclient::Launch)> LaunchShell;
  // Opens a session window for a target (the typed address, or empty); the
  // application's Open when null.
  std::function<void(ConnectionTarget, std::string typed)> OpenTarget;
};

// The window task of one window record, stepped on the main thread.
class WindowLoop : private FrameSteps {
 public:
  // Main thread. Sets the window up and opens its OS window on `toolkit`;
  // fails when the OS window cannot be opened (the window task's error).
  static base::Result<std::unique_ptr<WindowLoop>> Open(toolkit::Toolkit& toolkit,
                                                        ViewerApplication& app,
                                                        std::shared_ptr<ViewerWindow> window,
                                                        WindowHooks hooks = {});
  // Main thread, never from inside its OnEnd. Ends the task when it still
  // runs (without OnEnd).
  ~WindowLoop() override;
  WindowLoop(const WindowLoop&) = delete;
  WindowLoop& operator=(const WindowLoop&) = delete;

  // True once the task has ended: its OS window is gone and Result holds
  // the task's status (the destroy error, or the error that ended the window
  // early).
  bool Ended() const { return ended_; }
  const base::Status& Result() const { return result_; }
  // Runs once, on the main thread inside a toolkit step, when the task ends.
  void SetOnEnd(std::function<void()> on_end) { on_end_ = std::move(on_end); }

  // The OS window's toolkit ID; 0 once it is gone.
  std::uint32_t WindowID() const { return window_id_; }

  // Thread-safe: asks the toolkit to redraw the window while it exists.
  void Invalidate();

  // Main thread: the state, for tests and for later steps of the frame.
  LinuxViewer& Viewer() { return v_; }

  // The window glue.
  void SetTitle(std::string title);
  // Full screen, or back to the restore mode.
  void SetFullscreen(bool on);
  // The mode leaving full screen returns to: the placement's, which follows
  // the windowed and maximized configurations and a restored maximized
  // placement.
  toolkit::WindowMode RestoreMode() const;
  void ToggleFullscreen();
  // Queues a control message on the session; dropped without one.
  void Send(const proto::Message& message);
  // Main thread: one native input event, handled as the pump hands it over
  // (tests feed synthetic events here).
  void HandleNativeEvent(const waylandinput::Event& event) { nativeEvent(event); }

 private:
  // The window's thread-safe redraw, valid until the task ends; shared with
  // the session engine and the context watch, which may outlive the loop.
  class Waker {
   public:
    Waker(toolkit::Toolkit* toolkit, std::uint32_t id) : toolkit_(toolkit), id_(id) {}
    void Wake();
    void Clear();

   private:
    // The toolkit's Invalidate takes only its own leaf lock and calls
    // nothing back; holding mu_ across it keeps Clear a barrier.
    std::mutex mu_;
    toolkit::Toolkit* toolkit_;  // guarded by mu_
    std::uint32_t id_;           // guarded by mu_
  };

  WindowLoop(toolkit::Toolkit& toolkit, ViewerApplication& app,
             std::shared_ptr<ViewerWindow> window, WindowHooks hooks);

  base::Status setup();
  // Events of the OS window.
  void onFrame(const toolkit::FrameInfo& frame);
  bool onPresent(const toolkit::FrameInfo& frame, const toolkit::DrawUI& draw_ui);
  void onConfigure(const toolkit::Configuration& c);
  void onView(const toolkit::ViewEvent& view);
  void onClose();
  // Ends the window early with `err`: the OS window is closed and the task
  // ends with it.
  void fail(base::Error err);
  void end(bool notify);

  bool viewLost(const toolkit::ViewEvent& view);
  // Loop step 3: drains the native input; a failure closes it and shows
  // "native Wayland input failed".
  void pumpNativeInput();
  // ---- Native input and capture (window_input.cpp)
  // Acts on one native input event: the window's shortcuts, then while
  // captured the remote computer's keys; focus, inhibition, lock keys and
  // activation tokens.
  void nativeEvent(const waylandinput::Event& event);
  // Captures keyboard and pointer for the remote computer when allowed: a
  // session is attached, not view-only, native input exists, the window is
  // focused, the agent reported no Point or control state, and the assist
  // tool is not in use.
  void capture();
  // Lets go of the input: the remote computer is told to release every key
  // and button (InputReset), the key mapper and the pointer's held buttons
  // and wheel remainders are forgotten, the desktop's shortcuts come back.
  // Safe at any time, with or without a session.
  void release();
  // The pointer's share of release(): no buttons held, no wheel remainders.
  void releasePointer();
  // Queues one input message on the session's sender; dropped without one.
  void send(proto::MessagePtr message);
  // Queues the lock keys' state.
  void sendLocks();
  bool keyEvent(const waylandinput::Event& event);
  bool shortcutEvent(const waylandinput::Event& event);
  void focusEvent(bool gained);
  // Poll step 2: an activation token handed to this window activates it;
  // else a window to bring to the front asks the desktop for a token.
  void activationHandOver();
  // The assist tool is available (its button works) and usable (in use).
  bool assistAvailable() const;
  bool assistUsable() const;
  // ---- end of native input and capture
  // ---- Session life cycle (window_session.cpp)
 public:
  // Connects or reconnects: `fresh` when the user asked, false for a planned
  // redial.
  void Start(bool fresh);
  // Ends the session at the user's request (Disconnect, Cancel); returns
  // the stopped recording's saved-file text, empty without one.
  std::string EndSession();
  // Records a failure on the reconnect plan; true when a retry is planned.
  bool Failed(const base::Error& err);

 private:
  void poll();
  void pollConnection();
  void attach(DialResult result);
  void attachChoices();
  void takeFrame();
  void noteDesktopReady();
  void captureInput();
  // Forgets the connection and its sender, closing them on a worker; the
  // next dial waits until they have gone.
  void closeLater(bool leave);
  void closeSession(std::shared_ptr<transport::Session> session);
  void setStatus(StatusLine status) { v_.Status = std::move(status); }
  // The picture code's reset and update of the software picture and the
  // viewport.
  void resetSoftwarePicture();
  void updateSoftwarePicture();
  void ReconnectCard() override;
  // After the renderer was reset: the session ends and is redialled a
  // second later.
  void redialAfterReset();
  // ---- end of session life cycle
  void frameStart(const toolkit::FrameInfo& frame);
  base::Result<bool> render(const toolkit::FrameInfo& frame, const toolkit::DrawUI& draw_ui);
  void resetGraphics(const base::Error& err);
  // Asks for one redraw when the renderer is to be made again.
  void planGraphicsRetry();
  // Makes the window's GL context current again (a closed renderer
  // releases it).
  void rebindGL();
  void scheduleWake();
  void closeWindow();
  void shutdown();
  void cancelPendingFrame();
  void dropFrame();
  PlacementWindow placementWindow();
  FrameFacts facts() const;
  base::SteadyTime now() const { return clock_.Now(); }

  // Frame steps built so far.
  void ComputersTitle() override;
  void WindowInput() override;
  void Picture() override;
  void StatusOrStatistics() override;
  // What the statistics rows read of the window (window_statistics.cpp).
  StatisticsInputs statisticsInputs();
  // The input status line (window_input.cpp).
  void InputStatus() override;

  // ---- panels (window_panels.cpp)
  // Frame step 11's panels: the Computers page and its recent list, the
  // centred notices, the settings panel. The AI panel, the playlist or sync
  // panel, the assist bar and the player bar keep the empty steps until
  // those tools exist (HostedPanelsShown says when each would show).
  void ComputersPage() override;
  void FullscreenHint() override;
  void ScreenNotice() override;
  void SettingsPanel() override;
  // What the panel places depend on in this frame.
  PanelFrame panelFrame() const;
  // The recent computers list of the Computers window.
  void recentList();
  // A centred notice card with `text` (translated), over the picture.
  void centredNotice(const std::string& text);
  // ---- end of panels

  // ---- Pointer input on the picture (window_pointer.cpp)
  // Frame step 8: the picture's pointer events of this frame, in arrival
  // order, to the route of the frame (phone control, Point mode, assist or
  // the ordinary remote mouse); a press elsewhere while captured releases.
  void PicturePointer() override;
  // The remote cursor to draw over the picture as `viewport` places it.
  proto::CursorPos pictureCursorFor(const control::Viewport& viewport) const;
  // The pointer mode of the settings is "local" (the default).
  bool localPointerMode() const;
  // Once per frame after the layout: warps the local pointer to where the
  // remote cursor moved by itself.
  void followPointer();
  // The other routes, defined with phone control and Point mode
  // (window_phone.cpp). Each takes the frame's picture events in arrival
  // order; the capture is already released and, for Point mode and assist,
  // the point tracker's generation set.
  void pointerPhone(std::span<const toolkit::PointerEvent> events);
  void pointerPointing(std::span<const toolkit::PointerEvent> events);
  void pointerAssist(std::span<const toolkit::PointerEvent> events);
  // ---- end of pointer input

  // ---- Phone control and Point mode (window_phone.cpp)
 public:
  // Main thread, in a frame: the row of the phone's action buttons (Back,
  // Home, Recents, Notify) at the cursor, for the session toolbar to place
  // while phone control is active; a click sends the phone's action.
  void PhoneActionButtons();
  // A click on phone action `index` (0 Back .. 3 Notify): sent as the
  // phone's RemoteAction while phone control is active, else nothing.
  void PhoneAction(int index);

 private:
  // A native key for the phone (nativeEvent calls it for key events): one
  // of the phone's editing keys pressed without Ctrl, Alt or Super while
  // phone control is active and the picture has the phone's focus goes as
  // one Key press. True when the key was the phone's.
  bool phoneKey(const waylandinput::Event& event);
  // The text typed this frame, sent to the phone.
  void phoneText();
  // The input status box's text while the agent has reported a control or
  // point state: the phone's mode or Point mode, with the fresh input
  // message.
  std::string modeStatus() const;
  // Draws the touch cursor under the local pointer while touch-like input
  // is active (the picture step calls it after the picture).
  void drawTouchCursor();
  // ---- end of phone control and Point mode

  // ---- screens (window_screens.cpp)
  // Asks for remote screen n (from 1), or shows why not (a notice).
  void chooseScreen(int n);
  // Poll step: a new screen list of the session is logged, may bring a
  // notice, and may ask again for the remembered screen after a redial.
  void updateScreens();
  // Sends a screen request behind the input already queued; fails when the
  // session has already ended.
  base::Status sendScreenRequest(const proto::SelectScreen& request);
  // ---- end of screens

  // ---- Address field and actions (window_field.cpp, window_actions.cpp)
 public:
  // Submits the address field: a session window reconnects its own target;
  // the Computers window opens a computer, starts a Helvo lookup or shows
  // what the text matched.
  void ConnectFromField();
  // Cancels the Helvo lookup, marks the field as not a search and puts
  // `text` into it.
  void SetAddress(std::string_view text);

 private:
  // Asks the application to open a session window for the target (the
  // Helvo lookup cancelled first); `typed` is the address as typed, or
  // empty.
  void openTarget(ConnectionTarget target, std::string typed);
  // Normalises `text` and opens it, or shows why it is no address.
  void openAddress(std::string_view text);
  // The target the window dials: a session window's own record target; in
  // the Computers window the field's text normalised.
  base::Result<ConnectionTarget> sessionTarget() const;
  // A Helvo lookup's result (from the poll).
  void acceptHelvo(HelvoFound found);
  // Writes the page's changed choices to the window store.
  void saveChoices();
  // Set-up of the field and the settings page when the window is made: the
  // page from the stored preferences, the field's text and mode, the
  // search.
  void setupControls();
  // The viewer has relay links to look Helvo IDs up at.
  bool hasRelays() const;
  // Starts the lookup task of `id`.
  void lookUpHelvo(std::string id);
  // The Helvo result the poll takes.
  void pollHelvo();
  // A video mode request with the page's colour mode and bitrate.
  void sendVideoMode();
  StoreLane& storeWrites();
  // The settings page's exchange with the window (the actions' last step).
  void settingsExchange();
  // Frame steps 1, 5 and 7.
  void SyncSettings() override;
  void AddressField() override;
  void Buttons() override;
  // ---- end of address field and actions

  // ---- Toolbars and top band (window_toolbar.cpp)
 public:
  // Starts the shell program for the computer at `address` (the identity
  // the address when empty); a failure goes to the status line.
  void LaunchShell(std::string_view address, std::string_view identity);
  // Asks the remote person for administrator rights (Helvo sessions only,
  // not view-only).
  void AskAdminRights();

 private:
  // Frame step 10: the full-screen bar's reveal, the title bar, then the
  // toolbar, the full-screen bar or its reveal handle; each adds what it
  // covers to the picture's excluded areas.
  void TopBand() override;
  // The toolbar band (`size` px at the cursor): the session toolbar while a
  // session is attached, else the connection toolbar; then the field's
  // select-on-focus.
  void toolbar(ImVec2 size);
  // The full-screen bar's panel and its controls, `size` px at the cursor.
  void fullscreenBar(ImVec2 size);
  // The thin bar standing in for the hidden full-screen bar.
  void revealHandle(const toolkit::Rect& handle);
  // The optional buttons the full-screen bar holds in this frame.
  FullscreenBarButtons fullscreenButtons() const;
  // The remote screen buttons (with more than one screen) and the session
  // items: record and the phone's action row.
  ToolbarItems screenItems();
  ToolbarItems sessionItems();
  // ---- end of toolbars and top band

  // ---- Clipboard exchange and paste (window_clipboard.cpp)
 public:
  // Writes a text of the viewer's own (statistics, a fingerprint) to the
  // local clipboard; such texts are never offered to a remote computer.
  void CopyLocal(std::string_view text);

 private:
  void MakePasteResults() override;
  // Frame step 4: the exchange, then the paste.
  void Clipboard() override;
  void exchangeClipboard();
  // Writes the pending remote text locally while the window is focused.
  void writePendingClipboard();
  // A write of the window's own to the local clipboard.
  void writeClipboard(std::string text);
  void paste();
  // The text fields a paste may go to, in order.
  std::vector<toolkit::TextField*> localEditors();
  // ---- end of clipboard exchange and paste

  // ---- Picture area (window_picture.cpp)
  // Also defined there: resetSoftwarePicture (forgets the software picture
  // and empties the viewport) and updateSoftwarePicture (the poll's step:
  // takeExact, then on the software path the held frame's image with the
  // held cells of its generation, forced when they changed).
  void PictureStatus() override;
  // Applies the session's new lossless ops to the held cells; true when
  // they changed. An op that cannot be applied logs "[EXACT] <error>" and
  // ends the session with that error (AbortInput): the poll then finds the
  // connection done and goes into its reconnect handling.
  bool takeExact();
  // The held cells when they belong to the held frame's generation.
  exact::Held* heldExact();
  // Stops the reducer, waiting for a shrink under way (shutdown).
  void stopReducer();
  // The scale mode of the stored preferences: 0 auto, 1 exact, 2 fit.
  picture::LayoutMode scaleMode() const;
  // Draws the picture of `laid` (its reduction when there is one) in the
  // area whose top-left is `origin`, and the remote cursor over it.
  void drawSoftwarePicture(const CpuLayout& laid, picture::Point origin);
  void drawScrollBars();
  // ---- end of picture area

  // ---- help (window_help.cpp)
  // Frame step 11's last panel: the help card, kept from the picture's
  // pointer input.
  void HelpPanel() override;
  // ---- end of help

  toolkit::Toolkit& toolkit_;
  base::Clock& clock_;
  WindowHooks hooks_;
  LinuxViewer v_;
  toolkit::FrameInfo frame_;  // the frame being built
  std::shared_ptr<Waker> waker_;
  std::uint32_t window_id_ = 0;
  bool ended_ = false;
  std::optional<base::Error> failure_;  // ends the window once it has closed
  base::Status result_ = base::Ok();
  std::function<void()> on_end_;
  // Present while the task runs: wakes the loop when the record's context
  // ends, so the window closes.
  std::unique_ptr<base::OnDoneGuard> ctx_watch_;
};

}  // namespace quarn::remote_client
