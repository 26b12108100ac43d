// The player against the engine's own presentation Sender and the scripted
// presentation agent: real PNG files made here, real jobs, real stops.
#include "client/cmd/quarn-remote-client/player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/worker_pool.h"
#include "internal/presentation/fake_live_source.h"
#include "internal/presentation/fake_presentation_agent.h"
#include "internal/presentation/pictures_test_util.h"
#include "internal/presentation/sound_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;

// Drives the player frame by frame against a real presentation Sender whose messages go to a
// scripted agent. A test records clicks, update() hands them to the player, and the picker, starts
// and stops run as tasks on real workers. Their outcomes return through inbox_ and count only when
// a later update() drains it, so tests wait with until() or join the tasks and update once more.
// mu_ covers what the picker and the log sink touch from those workers. Assertions then look at
// the player's own state, the sender's state, the agent's received messages and the log.
class PlayerTest : public ::testing::Test {
 protected:
  PlayerTest()
      : player_(model_, [this](const base::Context&, bool folder, bool songs) {
          // The picker runs on a worker, so it takes the lock, notes which kind of choice was
          // asked for and returns the answer the test prepared.
          std::lock_guard lock(mu_);
          picks_.push_back({folder, songs});
          return pick_answer_;
        }) {
    player_.SetWorkers(pool(), pool(), MainThreadPoster(inbox_));
    sender_ = newSender();
    // The sink captures the fixture, so the destructor has to take it out again.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }
  // Closes every sender the test made, not just the current one, as a replaced session may still
  // hold a playback. Joining before that could wait for a playback that nobody ends. The log sink
  // goes last because tasks may log until they are joined.
  ~PlayerTest() override {
    // A playback's start returns when its session ends.
    for (auto& s : senders_) s->Close();
    player_.JoinTasks();
    base::SetLogSink(nullptr);
  }

  // Attaches the sender to the agent and keeps it in senders_ for the destructor. It does not
  // become the player's sender until the test assigns it to sender_ and runs update().
  std::shared_ptr<presentation::Sender> newSender() {
    auto s = presentation::Sender::New(base::Context::Background(), agent_.Send(), [] {});
    agent_.Attach(s);
    senders_.push_back(s);
    return s;
  }
  std::string picture(const std::string& name) {
    const auto path = dir_ / name;
    const base::Bytes png = presentation::testing::PNG(32, 24);
    // The stream is a temporary, so the file is flushed and closed before the path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return path.string();
  }
  // A sound file of `seconds` made by ffmpeg; empty without ffmpeg.
  std::string song(const std::string& name, int seconds) {
    const auto path = dir_ / name;
    const std::string args = "-f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                             " -c:a libmp3lame -b:a 64k";
    // The empty path lets a test skip itself where ffmpeg or its MP3 encoder is missing.
    return presentation::testing::MakeWithFFmpeg(args, path) ? path.string() : "";
  }
  std::vector<proto::AIPresentation> receivedOps(const std::string& op) {
    std::vector<proto::AIPresentation> out;
    for (auto& m : agent_.Received()) {
      if (m.Operation == op) out.push_back(std::move(m));
    }
    return out;
  }
  // Opens the database in the test's own directory. On failure it records the error and returns
  // null, so callers check the pointer before use.
  std::shared_ptr<preferences::WindowStore> store() {
    auto s = preferences::NewWindowStore(dir_ / "state.db");
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::shared_ptr<preferences::WindowStore>(std::move(*s)) : nullptr;
  }
  // One frame: the window's inbox, then the player's step.
  bool update(bool allowed = true) {
    // Outcomes posted by tasks must run before the player's step, or they would be seen a frame
    // late.
    inbox_->Drain();
    PlayerFrame f;
    f.Sender = sender_;
    f.Allowed = allowed;
    f.Redraw = [this] { ++redraws_; };
    f.Now = now_;
    // Kept relative to now_, so the values do not depend on the clock's starting point.
    f.RedrawAt = [this](base::SteadyTime at) { redraw_at_.push_back(at - now_); };
    f.Keys = keys_;
    // A key belongs to one frame; left here it would be delivered again in the next.
    keys_.clear();
    // True only for the frame in which the player opened.
    return player_.Update(f);
  }
  // Frames until `done` holds (the tasks run on real workers).
  bool until(const std::function<bool()>& done) {
    // 2000 rounds with 5 ms of sleep give the workers at least 10 s before the wait counts as
    // failed.
    for (int i = 0; i < 2000; ++i) {
      // Runs before the check, so `done` sees the outcomes that arrived during the sleep. It also
      // means that waiting acts on any click still recorded.
      update();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Press() toggles, so this expects a closed player and a sender; on an open one it would close
  // it and fail.
  void open() {
    player_.Press();
    ASSERT_TRUE(update());
  }
  std::vector<std::string> operations() {
    std::vector<std::string> out;
    for (const auto& m : agent_.Received()) out.push_back(m.Operation);
    return out;
  }
  bool received(const std::string& op) {
    for (const auto& m : agent_.Received()) {
      if (m.Operation == op) return true;
    }
    return false;
  }
  // Starts a slide show of three pictures and waits for its first slide.
  void slideShow() {
    // Set before the click, since the picker reads the answer on a worker as soon as the choice
    // starts.
    pick_answer_ = std::vector<std::string>{picture("a.png"), picture("b.png"), picture("c.png")};
    player_.Show().Click();
    // Waiting for Working() to end as well means the start task's outcome has been handled, so
    // later checks of Working() are not about this start.
    ASSERT_TRUE(until([&] { return sender_->State().Mode == "slides" && !player_.Working(); }));
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Declared first and so destroyed last, after whatever uses files in it.
  testkit::TempDir dir_;
  // A screen to share; it outlives the sessions, which end its shares.
  std::unique_ptr<presentation::testing::FakeLiveScreen> screen_;
  presentation::testing::FakePresentationAgent agent_;
  std::vector<std::shared_ptr<presentation::Sender>> senders_;
  std::shared_ptr<presentation::Sender> sender_;
  PlaylistModel model_;
  // Guards picks_, pick_answer_ and log_, which the picker and the log sink use on worker threads.
  std::mutex mu_;
  std::vector<std::pair<bool, bool>> picks_;
  // An empty list stands for a cancelled choice; an error is shown to the person.
  base::Result<std::vector<std::string>> pick_answer_ = std::vector<std::string>{};
  std::string log_;
  std::shared_ptr<MainInbox> inbox_ = std::make_shared<MainInbox>(nullptr, nullptr);
  base::WorkerPool workers_{4};
  // Runs a task on the fixture's workers.
  BackgroundWork::Poster pool() {
    return [this](std::function<void()> fn) { (void)workers_.Submit(std::move(fn)); };
  }
  // Built after the model, inbox and pool it depends on, and destroyed before them.
  PresentationUI player_;
  base::SteadyTime now_ = base::SteadyTime{} + 1h;
  std::vector<PlayerKey> keys_;
  std::atomic<int> redraws_{0};  // the tasks ask for redraws
  std::vector<base::SteadyTime::duration> redraw_at_;
};

TEST_F(PlayerTest, TheToggleActsOnlyWithASenderAndOnceAFrame) {
  // Without a connection the toggle is dropped.
  auto sender = std::exchange(sender_, nullptr);
  player_.Press();
  EXPECT_FALSE(update());
  EXPECT_FALSE(player_.Open());
  sender_ = sender;
  // Two clicks in one frame cancel out.
  player_.Button().Click();
  player_.Button().Click();
  // Also shows that the press without a sender was not kept: with these two clicks it would make
  // three toggles and open the player.
  EXPECT_FALSE(update());
  EXPECT_FALSE(player_.Open());
  // Only the frame that opened it says so.
  player_.Button().Click();
  EXPECT_TRUE(update());
  EXPECT_TRUE(player_.Open());
  EXPECT_FALSE(update());
  player_.Press();
  EXPECT_FALSE(update());
  EXPECT_FALSE(player_.Open());
  // Not allowed and nothing shown: the toggle does nothing.
  player_.Press();
  // Permission is needed to open; the slide show test shows that closing works without it.
  EXPECT_FALSE(update(false));
  EXPECT_FALSE(player_.Open());
  // Opening and closing with nothing shown send the agent nothing.
  EXPECT_TRUE(agent_.Received().empty());
}

TEST_F(PlayerTest, ASlideShowStartsWithTheStoredLookAndClosingStopsIt) {
  model_.Change([](preferences::Player& p) {
    // Zero means no interval is stored; the player then uses 5 s.
    p.Interval = 0;
    p.Fade = true;
    p.SlideshowLoop = true;
  });
  player_.SetStore(nullptr);  // none: nothing read
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(slideShow());
  // The pair is folder, then songs: "Select" asks for neither.
  EXPECT_EQ(picks_, (std::vector<std::pair<bool, bool>>{{false, false}}));
  const auto first = agent_.Received().front();
  EXPECT_EQ(first.Operation, "show");
  EXPECT_EQ(first.Screen, 0);
  EXPECT_FALSE(first.Fullscreen);
  EXPECT_EQ(player_.Name(), "a.png");

  // Not allowed any more, something shown: it stays open.
  update(false);
  EXPECT_TRUE(player_.Open());
  // Closing must still work without permission, or what is shown could not be stopped from here.
  player_.Button().Click();
  EXPECT_FALSE(update(false));
  EXPECT_FALSE(player_.Open());
  // The stop runs as a task, so the sender's state and the log are settled only after the join.
  player_.JoinTasks();
  EXPECT_EQ(sender_->State().Mode, "");
  EXPECT_NE(log().find("[PLAYER] off: slides-stop "), std::string::npos) << log();
  // No music was playing, so no stop is sent for it.
  EXPECT_EQ(log().find("music-stop"), std::string::npos);
}

TEST_F(PlayerTest, NotAllowedWithNothingShownClosesSilently) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Withdrawn permission closes the player by itself when nothing is shown.
  update(false);
  EXPECT_FALSE(player_.Open());
  player_.JoinTasks();
  EXPECT_TRUE(agent_.Received().empty());
  EXPECT_EQ(log().find("[PLAYER]"), std::string::npos);
}

TEST_F(PlayerTest, PickerOutcomes) {
  ASSERT_NO_FATAL_FAILURE(open());
  // While a choice is pending, "Select" and "Folder" start no other.
  player_.Show().Click();
  player_.FolderButton().Click();
  player_.Show().Click();
  ASSERT_TRUE(until([&] { return !player_.FilePending(); }));
  EXPECT_EQ(picks_, (std::vector<std::pair<bool, bool>>{{false, false}}));
  // An error is shown; a cancelled choice shows nothing and starts nothing.
  pick_answer_ = base::Fail(base::Error("Choose local files."));
  // The error comes back as the choice's outcome and becomes the player's message.
  player_.Show().Click();
  ASSERT_TRUE(until([&] { return !player_.FilePending(); }));
  EXPECT_EQ(player_.Message(), "Choose local files.");
  pick_answer_ = std::vector<std::string>{};
  player_.FolderButton().Click();
  update();
  EXPECT_TRUE(player_.Message().empty());  // a new choice clears it
  ASSERT_TRUE(until([&] { return !player_.FilePending(); }));
  EXPECT_FALSE(player_.Working());
  // "Folder" asks for a folder, and not for songs.
  EXPECT_EQ(picks_.back(), (std::pair<bool, bool>{true, false}));

  // An outcome that arrives after closing is dropped.
  pick_answer_ = std::vector<std::string>{picture("late.png")};
  // The first update starts the choice and the second closes the player. Joining makes sure the
  // outcome has been posted, so the last update really delivers it to a closed player.
  player_.Show().Click();
  update();
  player_.Press();
  update();
  player_.JoinTasks();
  update();
  EXPECT_FALSE(player_.FilePending());
  EXPECT_FALSE(player_.Working());
  EXPECT_TRUE(agent_.Received().empty());
}

// The chooser waits for the person and a show lasts as long as it plays:
// neither may hold one of the workers every window's short work shares.
TEST_F(PlayerTest, TheChooserAndTheShowRunBesideTheWorkers) {
  std::atomic<int> short_tasks{0};
  std::atomic<int> waiting_tasks{0};
  // Wraps the pool in a poster that counts, so the test can tell which of the two posters the
  // player chose for each task.
  auto counted = [this](std::atomic<int>& n) -> BackgroundWork::Poster {
    return [this, &n](std::function<void()> fn) {
      ++n;
      (void)workers_.Submit(std::move(fn));
    };
  };
  // Replaces the fixture's posters before any work has been posted, so the counts cover
  // everything.
  player_.SetWorkers(counted(short_tasks), counted(waiting_tasks), MainThreadPoster(inbox_));
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(slideShow());
  EXPECT_EQ(waiting_tasks.load(), 2) << "the chooser and the show";
  EXPECT_EQ(short_tasks.load(), 0);
  // Closing sends the stop through the other poster, so the waiting count stays at 2.
  player_.Close();
  update();
  player_.JoinTasks();
  EXPECT_EQ(waiting_tasks.load(), 2);
  EXPECT_GE(short_tasks.load(), 1) << "the stop is short work";
}

TEST_F(PlayerTest, AnOutcomeForAPlayerThatWentIsDropped) {
  {
    // A second player on the same inbox, destroyed at the end of the block while its outcome is
    // still waiting there.
    PresentationUI gone(model_, [this](const base::Context&, bool, bool) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{picture("a.png")});
    });
    gone.SetWorkers(pool(), pool(), MainThreadPoster(inbox_));
    PlayerFrame f;
    f.Sender = sender_;
    f.Allowed = true;
    gone.Press();
    ASSERT_TRUE(gone.Update(f));
    gone.Show().Click();
    gone.Update(f);
    ASSERT_TRUE(gone.FilePending());
    // Joined but not drained: the outcome is in the inbox, and its player is about to go.
    gone.JoinTasks();
  }
  EXPECT_EQ(inbox_->Waiting(), 1u);
  inbox_->Drain();  // finds no player: nothing starts
  EXPECT_TRUE(agent_.Received().empty());
}

TEST_F(PlayerTest, ClosingCancelsAnOutstandingStartWithoutAnError) {
  presentation::testing::AgentPolicy policy;
  // The start stays outstanding, because the agent never reports the picture as shown.
  policy.ShowPictures = false;  // the picture is never shown
  agent_.SetPolicy(policy);
  ASSERT_NO_FATAL_FAILURE(open());
  pick_answer_ = std::vector<std::string>{picture("slow.png")};
  player_.Show().Click();
  // Waiting for the agent's message too ensures the start is under way when the player closes,
  // rather than still queued.
  ASSERT_TRUE(until([&] { return player_.Working() && !agent_.Received().empty(); }));
  EXPECT_EQ(player_.IdleText(true), "Starting slow.png…");
  player_.Press();
  update();
  ASSERT_TRUE(until([&] { return !player_.Working(); }));
  // The cancelled start ends with an outcome too, but closing was intended, so it leaves no
  // message.
  EXPECT_TRUE(player_.Message().empty());
  EXPECT_TRUE(player_.Starting().empty());
  EXPECT_EQ(player_.IdleText(true), "Nothing shown · PNG, JPEG, MKV, MP4, MP3, OGG, FLAC");
}

TEST_F(PlayerTest, AFailedStartShowsItsError) {
  ASSERT_NO_FATAL_FAILURE(open());
  pick_answer_ = std::vector<std::string>{(dir_ / "notes.txt").string()};
  std::ofstream(dir_ / "notes.txt") << "not media";
  player_.Show().Click();
  // Both conditions are needed: the choice ends first, and the start that follows it is what
  // fails.
  ASSERT_TRUE(until([&] { return !player_.FilePending() && !player_.Working(); }));
  EXPECT_FALSE(player_.Message().empty());
  EXPECT_TRUE(player_.Name().empty());
}

TEST_F(PlayerTest, ANewSenderClosesAndForgetsAndTakesTheSound) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(slideShow());
  // The slider runs from 0 to 1, so 0.42 is 42 percent.
  player_.Volume().Value = 0.42f;
  EXPECT_EQ(player_.VolumePercent(), 42);
  pick_answer_ = std::vector<std::string>{picture("x.png")};
  player_.Show().Click();
  update();
  // A choice must still be open when the session changes; that is what the player has to forget.
  ASSERT_TRUE(player_.FilePending());

  // The old session is not closed here: a different sender in the frame is enough for the player
  // to reset itself.
  sender_ = newSender();
  EXPECT_FALSE(update());
  EXPECT_FALSE(player_.Open());
  EXPECT_FALSE(player_.FilePending());
  EXPECT_FALSE(player_.Working());
  EXPECT_TRUE(player_.Name().empty());
  EXPECT_TRUE(player_.Message().empty());
  EXPECT_EQ(player_.CurrentSender(), sender_);
}

// The playlist offers no second choice while one is pending; a choice the new
// session forgets must not leave "Add" and "Folder" disabled for good.
TEST_F(PlayerTest, ASongChoiceForgottenByANewSenderLetsThePlaylistChooseAgain) {
  ASSERT_NO_FATAL_FAILURE(open());
  player_.Playlist().Buttons().Button.Click();
  update();
  ASSERT_TRUE(player_.Playlist().Open());
  pick_answer_ = std::vector<std::string>{};
  // "Add" chooses songs for the playlist, and Picking() blocks another choice until its outcome
  // arrives or is forgotten.
  player_.Playlist().Buttons().Add.Click();
  update();
  ASSERT_TRUE(player_.Playlist().Picking());

  sender_ = newSender();
  update();
  EXPECT_FALSE(player_.Playlist().Picking());
  // The forgotten choice still runs to its end. Joining it keeps it from adding to picks_ after
  // the count is taken.
  player_.JoinTasks();
  const std::size_t picks = picks_.size();
  ASSERT_NO_FATAL_FAILURE(open());
  // The button toggles, so it is clicked only if reopening the player did not bring the playlist
  // back.
  if (!player_.Playlist().Open()) {
    player_.Playlist().Buttons().Button.Click();
    update();
  }
  player_.Playlist().Buttons().Folder.Click();
  ASSERT_TRUE(until([&] {
    std::lock_guard lock(mu_);
    return picks_.size() == picks + 1;
  }));
  // Both flags are set: a folder, chosen for songs.
  EXPECT_EQ(picks_.back(), (std::pair<bool, bool>{true, true}));
}

TEST_F(PlayerTest, IntervalFadeAndLoopAreStoredAndSentOnlyToASlideShow) {
  // Stored is the interval saved beforehand, Slower and Faster are clicks made before the first
  // frame, and Want is the value both shown and saved afterwards.
  struct Case {
    const char* Name;
    int Stored;
    int Slower, Faster;
    int Want;
  };
  // Worked through: 45 is out of range and becomes 5, then two "+" clicks give 10 and 15. At 30
  // "+" changes nothing, and at 5 "−" changes nothing.
  const Case cases[] = {
      {"30 and +", 30, 0, 1, 30}, {"none stored shows 5, + makes 10", 0, 0, 1, 10},
      {"5 and −", 5, 1, 0, 5},    {"out of range behaves as 5", 45, 0, 2, 15},
      {"− then +", 20, 1, 1, 20},
  };
  ASSERT_NO_FATAL_FAILURE(open());
  auto store = preferences::NewWindowStore(dir_ / "state.db");
  ASSERT_TRUE(store) << store.error().Message();
  std::shared_ptr<preferences::WindowStore> shared = std::move(*store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(shared->SavePlayer({}, false, false, c.Stored, false));
    // Each window reads the stored look once, through the process's model.
    PlaylistModel model;
    PresentationUI p(model, [](const base::Context&, bool, bool) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{});
    });
    // Clicked before the only frame, so that frame has to read the stored interval first and then
    // apply the clicks to it.
    for (int i = 0; i < c.Slower; ++i) p.Slower().Click();
    for (int i = 0; i < c.Faster; ++i) p.Faster().Click();
    PlayerFrame f;
    f.Sender = sender_;
    f.Allowed = true;
    f.Store = shared;
    p.Update(f);
    EXPECT_EQ(p.Seconds(), c.Want);
    // Saving runs behind the frame; without the flush the read below could still find the old
    // interval.
    model.Flush();
    auto [read, status] = shared->Player();
    EXPECT_EQ(read.Interval, c.Want);
  }
  // The frames above had no slide show, so the changes were only stored.
  EXPECT_TRUE(agent_.Received().empty());

  // While a slide show runs each change also reaches it.
  ASSERT_NO_FATAL_FAILURE(slideShow());
  const presentation::State before = sender_->State();
  // The fixture's own player has no store, so it starts from the default of 5 s.
  EXPECT_EQ(before.Interval, 5);
  // Three changes in one frame must all reach the running show; the wait below accepts only their
  // combined result.
  player_.Faster().Click();
  player_.FadeTurn().Click();
  player_.LoopButton().Click();
  update();
  ASSERT_TRUE(until([&] {
    const presentation::State s = sender_->State();
    return s.Interval == 10 && s.Fade != before.Fade && s.Loop != before.Loop;
  }));
}

TEST_F(PlayerTest, KeysSeekAndStepWithinTheFile) {
  struct Case {
    const char* Name;
    std::string Mode;
    std::uint64_t Position, Duration;
    bool Paused;
    PlayerKey Key;
    std::string Want;
  };
  // The fields are the key, whether it is a press, and whether modifiers are held.
  const PlayerKey left{PlayerKeyName::kLeft, true, false};
  const PlayerKey right{PlayerKeyName::kRight, true, false};
  const PlayerKey space{PlayerKeyName::kSpace, true, false};
  // An arrow moves playback by 10 s within the file: 56 + 10 is cut to 60, 3 - 10 to 0. With an
  // unknown length there is no upper bound, so 95 becomes 105.
  const Case cases[] = {
      {"right at 56 s of 60 s", "play", 56'000'000, 60'000'000, false, right, "play-seek 60000000"},
      {"left at 3 s", "play", 3'000'000, 60'000'000, false, left, "play-seek 0"},
      {"right, unknown length", "play", 95'000'000, 0, false, right, "play-seek 105000000"},
      {"space pauses", "play", 0, 0, false, space, "play-pause 0"},
      {"space resumes", "play", 0, 0, true, space, "play-resume 0"},
      {"slides back", "slides", 0, 0, false, left, "slides-prev 0"},
      {"slides on", "slides", 0, 0, false, right, "slides-next 0"},
      {"slides resume", "slides", 0, 0, true, space, "slides-resume 0"},
      {"a live share takes and ignores", "live", 0, 0, false, space, ""},
      {"a release", "play", 0, 0, false, {PlayerKeyName::kSpace, false, false}, ""},
      {"with modifiers", "play", 0, 0, false, {PlayerKeyName::kSpace, true, true}, ""},
  };
  ASSERT_NO_FATAL_FAILURE(open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    presentation::State s;
    s.Mode = c.Mode;
    s.Position = c.Position;
    s.Duration = c.Duration;
    s.Paused = c.Paused;
    std::string sent;
    // Keys() is called directly with a hook in place of the sender, so each case can use a state
    // that no session is in.
    player_.Keys([&](const std::string& op,
                     const presentation::Options& o) { sent = op + " " + std::to_string(o.From); },
                 {c.Key}, s);
    EXPECT_EQ(sent, c.Want);
  }
  // Closed, the keys are left to others; with nothing shown they are
  // taken and ignored.
  keys_ = {space};
  update();
  EXPECT_TRUE(agent_.Received().empty());
}

TEST_F(PlayerTest, SeekingSendsOnceWhenTheDragEndsAndSpeedsSendTheirFactor) {
  ASSERT_NO_FATAL_FAILURE(open());
  presentation::State s;
  s.Mode = "play";
  s.Position = 30'000'000;
  s.Duration = 60'000'000;
  std::vector<std::string> sent;
  const PresentationUI::ChangeHook change = [&](const std::string& op,
                                                const presentation::Options& o) {
    // Speed changes carry their factor in Speed and seeks their target in From, so the hook
    // records whichever matters.
    sent.push_back(op + " " + std::to_string(op == "play-speed" ? o.Speed : o.From));
  };
  PlayerFrame f;
  // The slider follows the position while nobody moves it.
  player_.ShownControls(f, s, change);
  // 30 s of 60 s is one half.
  EXPECT_FLOAT_EQ(player_.Seek().Value, 0.5f);
  // A drag: nothing until it ends, then one seek.
  player_.Seek().Dragging = true;
  for (float v : {0.6f, 0.7f, 0.75f}) {
    player_.Seek().Value = v;
    player_.Seek().Changed = true;
    player_.ShownControls(f, s, change);
  }
  EXPECT_TRUE(sent.empty());
  // During the drag the label follows the slider, 0.75 of 60 s, although the state still says 30
  // s.
  EXPECT_EQ(player_.TimeText(s), "0:45 / 1:00");
  player_.Seek().Dragging = false;
  // The first frame after the release sends the seek and the second must not repeat it: 0.75 of
  // 60'000'000 is 45'000'000.
  player_.ShownControls(f, s, change);
  player_.ShownControls(f, s, change);
  EXPECT_EQ(sent, std::vector<std::string>{"play-seek 45000000"});
  // A click seeks at once.
  sent.clear();
  // Changed without Dragging is a plain click on the slider: 0.1 of 60 s is 6 s.
  player_.Seek().Value = 0.1f;
  player_.Seek().Changed = true;
  player_.ShownControls(f, s, change);
  EXPECT_EQ(sent, std::vector<std::string>{"play-seek 6000000"});
  sent.clear();
  // The argument is the button's index: 1 is double speed and 2 fourfold. Both clicks are sent, in
  // the order of the buttons.
  player_.Speed(1).Click();
  player_.Speed(2).Click();
  player_.ShownControls(f, s, change);
  EXPECT_EQ(sent, (std::vector<std::string>{"play-speed 2", "play-speed 4"}));
}

TEST_F(PlayerTest, ScreenShareHooks) {
  ASSERT_NO_FATAL_FAILURE(open());
  // The Linux hooks: nothing to share, and the reason.
  player_.Share().Click();
  update();
  EXPECT_EQ(player_.ShareWhy(), "Share screen: not on Linux yet");
  EXPECT_FALSE(player_.Choosing());
  EXPECT_TRUE(player_.Message().empty());

  std::vector<screenshare::Screen> screens{{1, "DP-1", false}};
  std::vector<std::pair<std::string, std::uint32_t>> opened;
  // Reads the local list at each call, so the test can remove or cover screens between the offer
  // and the choice.
  player_.ListShare = [&](const std::vector<std::uintptr_t>&) {
    return std::pair{screens, std::string()};
  };
  player_.OpenShare = [&](const screenshare::Screen& s, const SessionWindowsFunc&,
                          std::uint32_t kbps) {
    opened.emplace_back(s.Title(), kbps);
    // The opener is empty because only the screen and bitrate asked for matter here.
    return presentation::LiveOpener{};
  };
  // One uncovered screen is taken at once, at the window's bitrate.
  for (auto level :
       {proto::BitrateLevel::kHigh, proto::BitrateLevel::kMedium, proto::BitrateLevel::kLow}) {
    // Captured by value, as the hook outlives this turn of the loop.
    player_.Bitrate = [level] { return level; };
    player_.Share().Click();
    update();
  }
  EXPECT_EQ(opened, (std::vector<std::pair<std::string, std::uint32_t>>{
                        {"Screen 1", 7000}, {"Screen 1", 3500}, {"Screen 1", 1000}}));

  // Several: the chooser offers at most eight.
  screens.clear();
  // Screen 3 is covered, which leaves nine candidates; the first eight are offered, and S4 moves
  // up to index 2.
  for (int n = 1; n <= 10; ++n) screens.push_back({n, "S" + std::to_string(n), n == 3});
  player_.Share().Click();
  update();
  ASSERT_TRUE(player_.Choosing());
  EXPECT_EQ(player_.Offered().size(), 8u);
  EXPECT_EQ(player_.Offered()[2].Name, "S4");
  // The chosen one is gone by now.
  screens.erase(screens.begin() + 1);
  player_.Choice("S2").Click();
  update();
  EXPECT_FALSE(player_.Choosing());
  EXPECT_EQ(player_.Message(), "Not shared: Screen 2 is no longer attached");
  // Or now covered.
  player_.Share().Click();
  update();
  // S1 is still attached but covered since the offer, so it gets the other refusal.
  screens[0].Covered = true;
  player_.Choice("S1").Click();
  update();
  EXPECT_EQ(player_.Message(), "Not shared: a session window is now on Screen 1");
  // A screen the hook can list but not open: its reason is the message.
  {
    const auto list = player_.ListShare;
    player_.ListShare = [](const std::vector<std::uintptr_t>&) {
      // One uncovered screen together with a reason: it is tried at once, and the reason becomes
      // the message.
      return std::pair{std::vector<screenshare::Screen>{{1, "DP-1", false}},
                       std::string("Screen capture is off")};
    };
    player_.Share().Click();
    update();
    EXPECT_EQ(player_.Message(), "Screen capture is off");
    player_.ListShare = list;
  }
  // A second click of the button closes the chooser.
  player_.Share().Click();
  update();
  ASSERT_TRUE(player_.Choosing());
  player_.Share().Click();
  update();
  EXPECT_FALSE(player_.Choosing());
  // A click on a screen while the chooser is closed never starts a share
  // when the chooser offers that screen later.
  player_.Choice("S4").Click();
  // This frame must discard the click while no chooser is open.
  update();
  player_.Share().Click();
  update();
  ASSERT_TRUE(player_.Choosing());
  // One more frame, in which a click kept from before would have picked S4 and closed the chooser.
  update();
  EXPECT_TRUE(player_.Choosing());
  // The refused choices never reached the opening hook.
  EXPECT_EQ(opened.size(), 4u);  // three shares and the screen it could not open
}

TEST_F(PlayerTest, StartsCarryTheStoredLookAndFullScreenSwitchesWhatIsShown) {
  auto shared = store();
  ASSERT_NE(shared, nullptr);
  // Stored here: fade on, a 10 s interval and looping on, which the first slide show must pick up.
  ASSERT_TRUE(shared->SavePlayer({}, false, true, 10, true));
  player_.SetStore(shared);
  ASSERT_NO_FATAL_FAILURE(open());
  // With nothing shown the switch is kept for the next start only.
  player_.FullSwitch().Click();
  update();
  EXPECT_TRUE(player_.Full());
  ASSERT_NO_FATAL_FAILURE(slideShow());
  // The switch travelled inside the "show" message, so no separate "view" was needed.
  EXPECT_TRUE(receivedOps("view").empty());
  const auto first = agent_.Received().front();
  EXPECT_EQ(first.Operation, "show");
  EXPECT_EQ(first.Screen, 0);
  EXPECT_TRUE(first.Fullscreen);
  const presentation::State shown = sender_->State();
  EXPECT_EQ(shown.Interval, 10);
  EXPECT_TRUE(shown.Fade);
  EXPECT_TRUE(shown.Loop);
  EXPECT_FALSE(shown.Paused);

  // Switched while something shows, the agent is told at once.
  player_.FullSwitch().Click();
  update();
  EXPECT_FALSE(player_.Full());
  // The switch reaches the agent some frames later, so the test waits for the message.
  ASSERT_TRUE(until([&] { return !receivedOps("view").empty(); }));
  const auto view = receivedOps("view").front();
  EXPECT_FALSE(view.Fullscreen);
  EXPECT_FALSE(view.Hidden);
}

TEST_F(PlayerTest, ANewSenderGetsTheRememberedSoundAndItsNextPlayCarriesIt) {
  const std::string tune = song("tune.mp3", 5);
  if (tune.empty()) GTEST_SKIP() << "no ffmpeg with libmp3lame";
  ASSERT_NO_FATAL_FAILURE(open());
  pick_answer_ = std::vector<std::string>{tune};
  player_.Show().Click();
  ASSERT_TRUE(until([&] {
    const presentation::State s = sender_->State();
    // Sound has to be present before volume and mute mean anything for this playback.
    return s.Mode == "play" && s.Sound;
  }));
  EXPECT_TRUE(player_.Working());  // for the whole playback
  EXPECT_EQ(sender_->State().Speed, 1);
  ASSERT_EQ(receivedOps("play").size(), 1u);
  EXPECT_EQ(receivedOps("play")[0].Volume, 100);  // the first frame's volume
  player_.Volume().Value = 0.42f;
  // Setting Value and Changed together imitates a move of the slider; update() then takes it over
  // as 42 percent.
  player_.Volume().Changed = true;
  player_.Mute().Click();
  update();
  EXPECT_TRUE(player_.Muted());

  // The session is replaced: the old one ends, as a reconnect ends it.
  sender_->Close();
  sender_ = newSender();
  update();
  EXPECT_FALSE(player_.Open());
  EXPECT_FALSE(player_.Working());
  ASSERT_NO_FATAL_FAILURE(open());
  // pick_answer_ still holds the tune, so the same file is played again in the new session.
  player_.Show().Click();
  ASSERT_TRUE(until([&] { return receivedOps("play").size() == 2; }));
  const auto play = receivedOps("play")[1];
  // Nothing set the volume or mute after the reconnect, so both values come from what the player
  // remembered.
  EXPECT_EQ(play.Volume, 42);
  EXPECT_TRUE(play.Muted);
  EXPECT_EQ(play.Screen, 0);
  EXPECT_FALSE(play.Fullscreen);
}

TEST_F(PlayerTest, ClosingStopsTheSlideShowAndTheMusicboxEachOnItsOwn) {
  // Long enough for the music to be still playing when the player closes.
  const std::string a = song("a.mp3", 30);
  if (a.empty()) GTEST_SKIP() << "no ffmpeg with libmp3lame";
  auto shared = store();
  ASSERT_NE(shared, nullptr);
  ASSERT_TRUE(shared->SavePlayer({a}, false, false, 0, false));
  player_.SetStore(shared);
  ASSERT_NO_FATAL_FAILURE(open());
  // "Play" in the playlist starts the Musicbox.
  player_.Playlist().Buttons().Button.Click();
  update();
  player_.Playlist().Buttons().Play.Click();
  // Waiting for a "track" message as well shows that a song really reached the agent, beyond the
  // player's own flag.
  ASSERT_TRUE(until([&] { return player_.MusicPlaying() && !receivedOps("track").empty(); }))
      << player_.Playlist().Message() << " " << ::testing::PrintToString(agent_.Log());
  EXPECT_EQ(receivedOps("music").size(), 1u);
  // A slide show can run beside the music; the sender keeps them in State() and MusicState().
  ASSERT_NO_FATAL_FAILURE(slideShow());

  player_.Press();
  EXPECT_FALSE(update());
  EXPECT_FALSE(player_.Open());
  // Both stops run as tasks, so the two modes and the log lines are settled only after this.
  player_.JoinTasks();
  EXPECT_EQ(sender_->State().Mode, "");
  EXPECT_EQ(sender_->MusicState().Mode, "");
  const std::string lines = log();
  EXPECT_NE(lines.find("[PLAYER] off: slides-stop "), std::string::npos) << lines;
  EXPECT_NE(lines.find("[PLAYER] off: music-stop "), std::string::npos) << lines;
}

TEST_F(PlayerTest, ShareScreenStopsARunningShare) {
  screen_ = std::make_unique<presentation::testing::FakeLiveScreen>(base::RealClock());
  player_.ListShare = [](const std::vector<std::uintptr_t>&) {
    return std::pair{std::vector<screenshare::Screen>{{1, "DP-1", false}}, std::string()};
  };
  player_.OpenShare = [&](const screenshare::Screen&, const SessionWindowsFunc&, std::uint32_t) {
    return screen_->Opener();
  };
  ASSERT_NO_FATAL_FAILURE(open());
  // The only uncovered screen is shared without a chooser.
  player_.Share().Click();
  ASSERT_TRUE(until([&] { return sender_->State().Mode == "live" && !player_.Working(); }));
  EXPECT_EQ(player_.Name(), "Screen 1");
  // While a share is live the same button ends it instead of listing screens again.
  player_.Share().Click();
  ASSERT_TRUE(until([&] { return sender_->State().Mode.empty(); }));
  EXPECT_TRUE(player_.Open());
}

TEST_F(PlayerTest, PlayerTimeAndStopCommands) {
  EXPECT_EQ(PlayerTime(0), "0:00");
  // Microseconds are cut to whole seconds, not rounded: 59.9 s stays 0:59.
  EXPECT_EQ(PlayerTime(59'900'000), "0:59");
  EXPECT_EQ(PlayerTime(83'000'000), "1:23");
  EXPECT_EQ(PlayerTime(3'600'000'000ULL), "1:00:00");
  // 3723 s is 1 h, 2 min and 3 s; minutes get a leading zero only once there are hours.
  EXPECT_EQ(PlayerTime(3'723'000'000ULL), "1:02:03");
  EXPECT_EQ(PlayerStopCommand("show"), "show-clear");
  EXPECT_EQ(PlayerStopCommand("slides"), "slides-stop");
  EXPECT_EQ(PlayerStopCommand("live"), "live-stop");
  EXPECT_EQ(PlayerStopCommand("play"), "play-stop");
  // Music has no stop command here, so the result is empty.
  EXPECT_EQ(PlayerStopCommand("music"), "");
  // The flag says whether it is paused now, so true asks for a resume.
  EXPECT_EQ(PresentationUI::TogglePause("play", true), "play-resume");
  EXPECT_EQ(PresentationUI::TogglePause("slides", false), "slides-pause");
}

}  // namespace
}  // namespace quarn::remote_client
