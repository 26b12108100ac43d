// The private notes over a real SQLite store: reading them once, saving on
// a worker with the report applied from the window's inbox, and what a
// refused text or a failing store shows.
#include "client/cmd/quarn-remote-client/computer_notes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/worker_pool.h"
#include "internal/computers/store_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

constexpr std::string_view kNoteIdentity = "service:desk";

class NotesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = computers::Store::Open(path());
    ASSERT_TRUE(opened) << opened.error().Message();
    store_ = std::move(*opened);
    ASSERT_TRUE(store_->SetDescription(kNoteIdentity, "front desk"));
  }
  std::filesystem::path path() const { return dir_.Path() / "computers.sqlite3"; }

  // Opens the editor on the desk's note with `text` and clicks Save.
  void save(ComputerNotes& notes, const std::string& text) {
    notes.Editing = std::string(kNoteIdentity);
    notes.Editor.SetText(text);
    notes.Save.Click();
    notes.Update();
  }
  std::string stored() { return store_->Descriptions().value()[std::string(kNoteIdentity)]; }
  NoteWorkers workers() {
    return {[this](std::function<void()> fn) { (void)pool_.Submit(std::move(fn)); },
            MainThreadPoster(inbox_)};
  }
  // The window's next turn after the running save ended.
  void settle(ComputerNotes& notes) {
    notes.Close();
    inbox_->Drain();
  }

  testkit::TempDir dir_ = testkit::TempDir::InMemory();
  std::shared_ptr<computers::Store> store_;
  std::atomic<int> redraws_{0};
  base::WorkerPool pool_{1};
  // Posting a report wakes the window.
  std::shared_ptr<MainInbox> inbox_ = std::make_shared<MainInbox>([this] { ++redraws_; }, nullptr);
};

TEST_F(NotesFixture, ASaveRunsApartAndItsResultIsAppliedByTheWindowsInbox) {
  ComputerNotes notes;
  notes.Init({}, store_, workers());
  EXPECT_EQ(notes.Descriptions.at(std::string(kNoteIdentity)), "front desk");

  // Only spaces: an empty note.
  save(notes, "   ");
  EXPECT_TRUE(notes.Busy);
  notes.Close();
  EXPECT_EQ(redraws_, 1);
  EXPECT_EQ(inbox_->Waiting(), 1u);
  notes.Update();
  EXPECT_TRUE(notes.Busy) << "a frame step takes nothing";
  inbox_->Drain();
  EXPECT_FALSE(notes.Busy);
  EXPECT_EQ(notes.Descriptions.at(std::string(kNoteIdentity)), "");
  EXPECT_EQ(notes.Editing, "");
  EXPECT_EQ(stored(), "");

  // A text the check refuses shows why and saves nothing.
  save(notes, std::string(501, 'x'));
  EXPECT_FALSE(notes.Busy);
  EXPECT_EQ(notes.StoreError, "description must be at most 500 characters");
  EXPECT_EQ(notes.Editing, kNoteIdentity);
  EXPECT_EQ(stored(), "");
  save(notes, "  Kontor Ärzte ");
  settle(notes);
  EXPECT_EQ(notes.StoreError, "");
  EXPECT_EQ(stored(), "Kontor Ärzte");

  // Cancel closes the editor and clears the error.
  notes.Editing = "service:other";
  notes.StoreError = "description must contain valid text";
  notes.Cancel.Click();
  notes.Update();
  EXPECT_EQ(notes.Editing, "");
  EXPECT_EQ(notes.StoreError, "");
}

TEST_F(NotesFixture, AFailedSaveKeepsTheEditorOpenWithItsText) {
  ComputerNotes notes;
  notes.Init({}, store_, workers());
  ASSERT_TRUE(store_->Close());
  ::testing::internal::CaptureStderr();
  save(notes, "new note");
  settle(notes);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(notes.StoreError, "Could not save the description. Please try again.");
  EXPECT_THAT(log, ::testing::HasSubstr("[COMPUTERS] computer database is closed"));
  EXPECT_EQ(notes.Editing, kNoteIdentity);
  EXPECT_EQ(notes.Editor.Text(), "new note");
  EXPECT_EQ(notes.Descriptions.at(std::string(kNoteIdentity)), "front desk");
}

TEST_F(NotesFixture, UnreadableNotesDropTheStore) {
  ASSERT_TRUE(store_->Close());
  ComputerNotes notes;
  ::testing::internal::CaptureStderr();
  notes.Init({}, store_);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("[COMPUTERS] computer database is closed"));
  EXPECT_EQ(notes.StoreError, "Could not open saved computer descriptions.");
  EXPECT_EQ(notes.DB, nullptr);
  EXPECT_TRUE(notes.Descriptions.empty());
  save(notes, "note");
  EXPECT_FALSE(notes.Busy);
}

TEST_F(NotesFixture, CloseWaitsForARunningSave) {
  {
    ComputerNotes notes;
    notes.Init({}, store_, workers());
    // The save waits out the store's busy time-out behind the lock; Close
    // returns once it has given up and reported.
    computers::testing::DatabaseLock lock(path());
    save(notes, "held");
    ASSERT_TRUE(notes.Busy);
    notes.Close();
    ASSERT_EQ(inbox_->Waiting(), 1u);
    ::testing::internal::CaptureStderr();
    inbox_->Drain();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("[COMPUTERS]"));
    EXPECT_EQ(notes.StoreError, "Could not save the description. Please try again.");

    // The notes go while a save runs: they wait for it, and its report,
    // applied later, finds nothing.
    save(notes, "again");
    ASSERT_TRUE(notes.Busy);
  }
  EXPECT_EQ(inbox_->Waiting(), 1u);
  ::testing::internal::CaptureStderr();
  inbox_->Drain();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace quarn::remote_client
