// The Computers page record of one window: in the Computers window the whole
// page is drawn from it, in a session window only its identity-change
// warning. It holds the view choices, sort, scroll positions, open menu and
// details, the chip labels, the private notes with their editor and save
// task, the buttons of every shown computer and the warning's state; the
// page's parts give these fields their behaviour.
//
// Threading: the window's own task only. The one note-save task reports
// through Notes.Results and Notes.Invalidate; the window's dial task reads
// only Browser, which never changes after creation.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/cmd/quarn-remote-client/address.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/computer_profile_text.h"
#include "client/internal/toolkit/text_field.h"
#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/computers/store.h"
#include "internal/discovery/service.h"

namespace quarn::remote_client {

class ViewerApplication;

// The key of an entry's buttons, open menu and update line: its Name, one
// NUL byte and its RelayID. The NUL stays inside: never pass it through
// c_str(); give ImGui IDs with PushID(begin, end).
std::string ListingKey(const discovery::Service& s);
// The key of an entry's note and stored profile: computers::Identity of its
// Name; the same for a computer listed on the LAN and by a relay.
std::string StoreIdentity(const discovery::Service& s);

// Counts running tasks and waits until none is left (the note-save task).
class TaskCount {
 public:
  void Add();
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int running_ = 0;  // guarded by mu_
};

// The scroll position a list keeps between frames, in px.
struct ScrollState {
  float Offset = 0;
};

// The report of one note save.
struct NoteResult {
  std::string Identity;
  std::string Value;  // the normalised note that was saved
  std::optional<base::Error> Err;
};

// The private notes of the computers, their editor and save task.
struct ComputerNotes {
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
  bool Busy = false;   // a save task is running
  base::Chan<NoteResult> Results{1};
  TaskCount Tasks;
  std::function<void()> Invalidate;
};

// The buttons of one shown computer.
struct ComputerActions {
  Clickable Connect;      // "Connect →"
  Clickable Edit;         // "Edit note"
  Clickable Shell;        // "Shell"
  Clickable OpenDetails;  // "Details"
  Clickable Update;       // "Update"
  Clickable More;         // "•••"
  std::array<Clickable, kComputerColumns> Cells{};
  bool Sync = false;  // the Sync switch
  bool SyncLoaded = false;
};

struct DiscoveryUI {
  explicit DiscoveryUI(ViewerApplication* application);
  DiscoveryUI(const DiscoveryUI&) = delete;
  DiscoveryUI& operator=(const DiscoveryUI&) = delete;

  // Whether the page offers Connect for the entry, and why not (empty when
  // it can be connected), by the application's current LAN rule and release.
  bool CanConnect(const discovery::Service& s) const;
  std::string UnavailableReason(const discovery::Service& s) const;

  ViewerApplication* Application = nullptr;
  // System profiles of the listed computers, merged for this frame, and
  // those loaded from the store for the listed set ProfileSignature names.
  std::map<std::string, computers::ProfileRecord> Profiles;
  std::map<std::string, computers::ProfileRecord> Saved;
  std::string ProfileSignature;
  bool ListMode = false;          // true: table; false: cards
  std::int64_t ActionsWidth = 0;  // px, the table's action column
  Clickable CardsToggle;
  Clickable ListToggle;
  std::array<Clickable, kComputerColumns> Headers{};
  std::int64_t SortColumn = 0;  // 0..11, 0 is the name
  bool SortDescending = false;
  ScrollState Horizontal;
  std::string HoverText;        // a cut-off table cell's tip; empty: none
  std::int64_t CardHeight = 0;  // px, tallest card of the row; 0 while measuring
  // The details panel; DetailID empty: closed.
  std::string DetailID;
  std::string DetailName;
  computers::ProfileRecord DetailRecord;
  Clickable DetailClose;
  toolkit::TextField DetailEditor{1 << 20};
  bool DetailFocus = false;
  // The computer whose Shell action was pressed this frame.
  std::optional<discovery::Service> ShellSelected;
  std::string MenuFor;  // listing key of the open "more" menu; empty: none
  std::map<std::string, Clickable> FilterButtons;
  std::map<std::string, std::string> FilterLabels;
  Clickable MenuDismiss;
  ComputerNotes Notes;
  // The application's LAN browser; empty without one. Fixed after creation.
  SnapshotFunc Browser;
  // The browser's current error, or its start error without a browser.
  std::optional<base::Error> Err;
  std::map<std::string, std::shared_ptr<ComputerActions>> Buttons;  // by listing key
  ScrollState List;
  bool Visible = false;      // the whole page is drawn (the Computers window)
  bool WarningOnly = false;  // only the identity warning (session windows)
  std::string SelectedAddress;
  std::string SelectedIdentity;
  std::optional<base::Error> IdentityChange;  // holds an IdentityChangedError
  std::string ChangedAddress;
  Clickable TrustNew;
  Clickable CancelTrust;
  bool TrustAccepted = false;
};

}  // namespace quarn::remote_client
