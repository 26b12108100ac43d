/*
 * Draws the home group section, carries out its load and leave requests, and reloads the
 * membership when its file changes on disk. HomeLayout only records clicks and typed text in
 * HomeSettings; UpdateHome then acts on them through the application and leaves a message for a
 * later layout to show. WatchHome works apart from both: a thread blocks on an inotify descriptor
 * and calls ReloadHome. Layout fetches the membership from the application on every draw, so
 * nothing passes from the thread through HomeSettings. The application must outlive the watch,
 * which ends through the function WatchHome returns.
 */
#include "client/cmd/quarn-remote-client/settings_home.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/logs.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/base/text.h"
#include "internal/homegroup/membership.h"

namespace quarn::remote_client {

namespace {

// Success texts, and the group file's refusals that reach the message
// through Known.
[[maybe_unused]] constexpr std::string_view kHomeResultTexts[] = {
    i18n::Mark("Home group file loaded."),
    i18n::Mark("Left the home group on this viewer."),
    i18n::Mark("Choose a regular home group file."),
    i18n::Mark("Invalid or expired Quarn Zirare home group file."),
    i18n::Mark("missing local identity certificate"),
};

// The shown digits of a group's identifier.
constexpr std::size_t kHomeIDDigits = 12;

// The membership file's name, in any letter case.
bool isHomeFileName(std::string_view name) {
  constexpr std::string_view kName = homegroup::kHomeFile;
  // Equal lengths keep the index into kName in range below.
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Folds ASCII letters only, whatever the locale. Just the event's name is folded, so kHomeFile
    // itself has to be in lower case to match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// The changes of the state directory the watch is told of: anything that
// can create, change, remove or rename the membership file.
constexpr std::uint32_t kHomeWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

// How long the watch rests after a failed wait or read before it tries
// again, doubling while the failure lasts.
constexpr std::chrono::milliseconds kHomeWatchRetry{100};
// The rests run 100, 200, 400, 800, 1600 and 3200 ms, then stay at 5000, because 6400 is cut to
// this limit.
constexpr std::chrono::milliseconds kHomeWatchRetryMax{5000};

// One watch of the state directory: its thread waits on the watcher and
// on a wake-up descriptor that Stop writes.
class HomeWatchTask {
 public:
  // Takes over both descriptors, which Stop closes. The thread starts in the body, once every
  // member it uses, the default reader included, is in place.
  HomeWatchTask(ViewerApplication& app, int watcher, int wake, HomeWatchReader read)
      : app_(app), watcher_(watcher), wake_(wake), read_(std::move(read)) {
    if (!read_) read_ = [](int fd, void* buf, std::size_t size) { return ::read(fd, buf, size); };
    thread_ = std::jthread([this] { run(); });
  }
  ~HomeWatchTask() { Stop(); }
  HomeWatchTask(const HomeWatchTask&) = delete;
  HomeWatchTask& operator=(const HomeWatchTask&) = delete;

  // May be called repeatedly: the lock is held through the join, so a second caller returns only
  // after the thread has ended. The descriptors are closed after the join, or the thread could
  // poll a number already reused for another file. The watch thread must not call this, since it
  // would join itself.
  void Stop() {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    const std::uint64_t one = 1;
    // Only fails when the counter is full, which already wakes the thread.
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(watcher_);
    ::close(wake_);
  }

 private:
  void run() {
    // Aligned for the event header and large enough for the longest one: a 16-byte header plus a
    // name of up to 256 bytes with its terminator. A read into too small a buffer fails instead of
    // giving part of an event.
    alignas(inotify_event) char buf[4096];
    std::chrono::milliseconds rest = kHomeWatchRetry;
    for (;;) {
      pollfd fds[2] = {{watcher_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        if (!failed("poll", std::strerror(errno), rest)) return;
        continue;
      }
      // Checked before the watcher, so queued events cannot delay a stop. The counter is never
      // read back, so the wake-up stays visible to every later poll.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        if (!failed("wait", "the watcher failed", rest)) return;
        continue;
      }
      const ssize_t n = read_(watcher_, buf, sizeof buf);
      if (n < 0) {
        // The watcher is non-blocking, so a read with nothing queued comes back here and waits in
        // poll again, without counting as a failure.
        if (errno == EINTR || errno == EAGAIN) continue;
        if (!failed("read", std::strerror(errno), rest)) return;
        continue;
      }
      // Only a read that succeeds ends a run of failures; a poll that merely returns does not
      // shorten the rest.
      rest = kHomeWatchRetry;
      if (concernsHome(std::string_view(buf, static_cast<std::size_t>(n)))) app_.ReloadHome();
    }
  }

  // A watcher error: a change may have been missed, so the membership is
  // reloaded; the watch goes on after a rest (which Stop cuts short).
  // False when Stop asked meanwhile.
  bool failed(std::string_view what, std::string_view error, std::chrono::milliseconds& rest) {
    kHomeLog.Printf("watch: {}: {}", what, error);
    app_.ReloadHome();
    pollfd wake = {wake_, POLLIN, 0};
    // Zero means the rest ran its full length, and a positive result means Stop wrote. An
    // interrupted wait gives -1 and counts as going on, because run looks at the wake-up
    // descriptor again anyway.
    const int woken = ::poll(&wake, 1, static_cast<int>(rest.count()));
    rest = std::min(rest * 2, kHomeWatchRetryMax);
    return woken <= 0;
  }

  // Whether a batch of events names the membership file, or reports a
  // watcher error (a lost queue, the watch removed).
  static bool concernsHome(std::string_view batch) {
    bool reload = false;
    std::size_t at = 0;
    // The offset never passes the end of the batch, so this unsigned subtraction cannot wrap. An
    // event with a 32-byte name field moves it by 16 + 32 = 48.
    while (batch.size() - at >= sizeof(inotify_event)) {
      inotify_event ev;
      std::memcpy(&ev, batch.data() + at, sizeof ev);
      at += sizeof ev;
      if (ev.len > batch.size() - at) break;
      // The kernel pads names with NULs, so the length field can exceed the name. An event about
      // the directory itself has length 0 and gives an empty name.
      const std::string_view name(batch.data() + at, strnlen(batch.data() + at, ev.len));
      at += ev.len;
      if ((ev.mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0) reload = true;
      if (isHomeFileName(name)) reload = true;
    }
    return reload;
  }

  ViewerApplication& app_;
  const int watcher_;
  const int wake_;
  HomeWatchReader read_;
  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
  std::jthread thread_;
};

void homeText(std::string_view text, toolkit::FontRole role, toolkit::Color color, float x,
              float width) {
  // The wrap position is in window coordinates, hence x + width. The "%.*s" format takes text
  // without a terminator and keeps percent signs in it literal.
  ImGui::SetCursorPosX(x);
  ImGui::PushFont(toolkit::FontFor(role));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(color));
  ImGui::PushTextWrapPos(x + width);
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

// Accepts a path pasted with quotes: blanks around it go first, then the quotes at either end.
// Blanks inside the quotes stay, so ' "/tmp/a b.cfg" ' becomes '/tmp/a b.cfg'.
std::string HomeFilePath(std::string_view typed) {
  typed = base::text::TrimSpace(typed);
  while (!typed.empty() && typed.front() == '"') typed.remove_prefix(1);
  while (!typed.empty() && typed.back() == '"') typed.remove_suffix(1);
  return std::string(typed);
}

// A loaded identity wins over an error, and a null record reads the same as no group.
std::string HomeStateText(const ViewerHome* home) {
  if (home != nullptr && home->Identity) {
    return i18n::F("Joined home group {group}", "group",
                   home->Identity->ID.substr(0, kHomeIDDigits));
  }
  if (home != nullptr && home->Error) {
    return i18n::T("Saved home group needs repair. Load its file again or leave the group.");
  }
  return i18n::T("No home group");
}

bool HomeLoadEnabled(std::string_view typed) { return !base::text::TrimSpace(typed).empty(); }

// An error alone is enough, so a saved group that cannot be used can still be left.
bool HomeLeaveShown(const ViewerHome* home) {
  return home != nullptr && (home->Identity || home->Error);
}

void UpdateHome(HomeSettings& home) {
  ViewerApplication* app = home.Application;
  // Both clicks are read before any early return, so neither is left unread when there is no
  // application or the load fails.
  const bool load = home.Load.Clicked();
  const bool leave = home.Leave.Clicked();
  if (app == nullptr) return;
  if (load) {
    auto joined = app->JoinHome(HomeFilePath(home.Path.Text));
    if (!joined) {
      home.Message = i18n::F("Could not load the home group file. {error}", "error",
                             i18n::Known(joined.error().Message()));
      return;
    }
    // Cleared only on success; after a failure the typed path stays for another try.
    home.Path.Set({});
    home.Message = "Home group file loaded.";
  }
  if (leave) {
    if (auto left = app->LeaveHome(); !left) {
      home.Message = i18n::F("Could not leave the home group. {error}", "error",
                             i18n::Known(left.error().Message()));
      return;
    }
    home.Message = "Left the home group on this viewer.";
  }
}

ImVec2 HomeLayout(HomeSettings& home, toolkit::TextField& path, const toolkit::Metric& m,
                  float width) {
  if (home.Application == nullptr) return ImVec2(0, 0);
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const ImVec2 start = ImGui::GetCursorPos();
  const float x = start.x;
  const auto gap = [&](float dp) {
    ImGui::SetCursorPosX(x);
    ImGui::Dummy(ImVec2(1, m.Px(dp)));
  };
  // With no automatic spacing, the measured height holds just the items and the explicit gaps.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  // 1. and 2.
  homeText(i18n::T("Home group"), toolkit::FontRole::kHeading, palette.Text, x, width);
  // One record serves the whole draw, so the state text and the Leave button agree even if the
  // watch thread reloads meanwhile.
  const std::shared_ptr<const ViewerHome> loaded = home.Application->HomeRecord();
  homeText(HomeStateText(loaded.get()), toolkit::FontRole::kSmall, palette.Text, x, width);
  gap(6);
  // 4. The path editor; Enter does not submit it.
  if (home.Path.Reload) {
    path.SetText(home.Path.Text);
    home.Path.Reload = false;
  }
  ImGui::SetCursorPosX(x);
  const float pad = m.Px(8);
  toolkit::Panel(m, palette.Background, palette.Line, 8, ImVec2(width, 0), [&] {
    const ImVec2 at = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(at.x + pad, at.y + pad));
    // The editor keeps a positive width in a narrow page: 10 pixels less two pads of 8 would give
    // -6, so 1 is used.
    const auto events = path.Draw("home-path", std::max(width - 2 * pad, 1.0f),
                                  i18n::T("Path to quarn-remote-home.cfg"), true);
    // Refers to the last item drawn, so it has to directly follow the editor.
    const float h = ImGui::GetItemRectSize().y;
    if (events.Changed) {
      home.Path.Text = path.Text();
      home.Path.Changed = true;
    }
    return ImVec2(width, h + 2 * pad);
  });
  gap(6);
  // 6.
  ImGui::SetCursorPosX(x);
  if (toolkit::ActionButton(m, "home-load", i18n::T("Load home group file"), true,
                            HomeLoadEnabled(home.Path.Text))
          .Clicked) {
    home.Load.Click();
  }
  if (HomeLeaveShown(loaded.get())) {
    ImGui::SameLine(0, m.Px(8));
    if (toolkit::ActionButton(m, "home-leave", i18n::T("Leave"), false, true).Clicked) {
      home.Leave.Click();
    }
  }
  // 7.
  if (!home.Message.empty()) {
    homeText(i18n::Known(home.Message), toolkit::FontRole::kSmall, palette.Text, x, width);
  }
  ImGui::PopStyleVar();
  // Measured before the closing Dummy, so the returned height leaves out the row space that item
  // adds.
  const ImVec2 size(width, ImGui::GetCursorPosY() - start.y);
  // The page's space between rows follows the section.
  ImGui::Dummy(ImVec2(0, 0));
  return size;
}

// When the watch cannot be set up, the reason is logged, the membership is still loaded once, and
// the returned function does nothing. Otherwise that function shares ownership of the task, so
// dropping its last copy stops the watch too.
std::function<void()> WatchHome(ViewerApplication& app, const std::filesystem::path& directory,
                                HomeWatchReader read) {
  int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int wake = -1;
  if (watcher < 0) {
    kHomeLog.Printf("watch: {}", std::strerror(errno));
  } else if (::inotify_add_watch(watcher, directory.c_str(), kHomeWatchMask) < 0) {
    kHomeLog.Printf("watch {}: {}", directory.string(), std::strerror(errno));
    ::close(watcher);
    watcher = -1;
  } else if (wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); wake < 0) {
    kHomeLog.Printf("watch: {}", std::strerror(errno));
    ::close(watcher);
    watcher = -1;
  }
  // Watched from before the first load, so no change slips between them.
  app.ReloadHome();
  if (watcher < 0) return [] {};
  // Changes made during the first load wait in the kernel's queue until this thread starts, and
  // may cause one more reload.
  auto task = std::make_shared<HomeWatchTask>(app, watcher, wake, std::move(read));
  return [task] { task->Stop(); };
}

}  // namespace quarn::remote_client
