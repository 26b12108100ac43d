// The private notes of the computers on one Computers page: read once when
// the page is made, edited in a card's note editor and saved one at a time
// on the application's workers, so that the window never waits for the
// database (a save may wait out the store's busy time-out while the shell
// program holds it).
//
// Threading: the window's own task. A save touches only its own copies and
// the store, and hands its report to the window's inbox, which applies it
// on the main thread (the inbox's post asks for the redraw).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/cmd/quarn-remote-client/background_work.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/main_inbox.h"
#include "client/internal/toolkit/text_field.h"
#include "internal/base/error.h"
#include "internal/computers/store.h"

namespace quarn::remote_client {

// The report of one note save.
struct NoteResult {
  std::string Identity;
  std::string Value;  // the normalised note that was saved
  std::optional<base::Error> Err;
};

// Where the saves run and report: the application's workers and the
// window's inbox. Without either a save runs in place and reports at once.
struct NoteWorkers {
  BackgroundWork::Poster Background;
  MainThreadPoster MainThread;
};

class ComputerNotes {
 public:
  ComputerNotes() = default;
  ~ComputerNotes() { Close(); }
  ComputerNotes(const ComputerNotes&) = delete;
  ComputerNotes& operator=(const ComputerNotes&) = delete;

  // Keeps the redraw request, the workers and the store and reads every
  // note. A store whose notes cannot be read is dropped: the page then
  // saves no note and reads no saved profile.
  void Init(std::function<void()> redraw, std::shared_ptr<computers::Store> store,
            NoteWorkers workers = {});
  // First thing in each frame: the clicks of Cancel and Save.
  void Update();
  // Returns once no save runs any more; a report it left in the inbox is
  // still applied while the notes live.
  void Close();

  // Where notes are read and saved; null when reading them failed.
  std::shared_ptr<computers::Store> DB;
  // Every saved note by store identity, read once, updated after each save.
  std::map<std::string, std::string> Descriptions;
  // The page's error message (a catalogue key or an error text); empty for
  // none. The status line shows it before anything else.
  std::string StoreError;
  // The store identity whose note is being edited; empty: editor closed.
  std::string Editing;
  // The note being edited; at most 500 characters (of up to 4 bytes).
  toolkit::TextField Editor{2000};
  Clickable Save;
  Clickable Cancel;
  bool Focus = false;  // give the editor the focus at the next chance
  bool Busy = false;   // a save is running or its report is not applied yet
  std::function<void()> Invalidate;

 private:
  void startSave(std::string identity, std::string value);
  // Main thread: a save's report.
  void finished(NoteResult done);

  MainThreadPoster main_thread_;
  BackgroundWork saves_;
  // Reports of saves find the notes only while they live.
  std::shared_ptr<ComputerNotes*> self_ = std::make_shared<ComputerNotes*>(this);
};

}  // namespace quarn::remote_client
