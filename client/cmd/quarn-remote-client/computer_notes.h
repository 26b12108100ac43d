// The private notes of the computers on one Computers page: read once when
// the page is made, edited in a card's note editor and saved one at a time
// on a thread of the notes' own, so that the window never waits for the
// database (a save may wait out the store's busy time-out while the shell
// program holds it).
//
// Threading: the window's own task, except the save thread, which touches
// only its own copies and the store and reports through Results and
// Invalidate.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/internal/toolkit/text_field.h"
#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/computers/store.h"

namespace quarn::remote_client {

// The report of one note save.
struct NoteResult {
  std::string Identity;
  std::string Value;  // the normalised note that was saved
  std::optional<base::Error> Err;
};

class ComputerNotes {
 public:
  ComputerNotes() = default;
  ~ComputerNotes() { Close(); }
  ComputerNotes(const ComputerNotes&) = delete;
  ComputerNotes& operator=(const ComputerNotes&) = delete;

  // Keeps the redraw request and the store and reads every note. A store
  // whose notes cannot be read is dropped: the page then saves no note and
  // reads no saved profile.
  void Init(std::function<void()> redraw, std::shared_ptr<computers::Store> store);
  // First thing in each frame: takes a finished save, then the clicks of
  // Cancel and Save.
  void Update();
  // Returns once no save runs any more.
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
  bool Busy = false;   // a save is running
  // At most one save is in flight, so its send never waits.
  base::Chan<NoteResult> Results{1};
  std::function<void()> Invalidate;

 private:
  void startSave(std::string identity, std::string value);

  std::thread saver_;
};

}  // namespace quarn::remote_client
