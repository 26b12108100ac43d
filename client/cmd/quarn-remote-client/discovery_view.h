// The Computers page record of one window: in the Computers window the whole
// page is drawn from it, in a session window only its identity-change
// warning. It holds the view choices, sort, scroll positions, open menu and
// details, the chip labels, the private notes with their editor and save
// task, the buttons of every shown computer and the warning's state; the
// page's parts give these fields their behaviour.
//
// Threading: the window's own task only. The one note-save task reports
// through the window's inbox; the window's dial task reads
// only Browser, which never changes after creation.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/address.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/computer_filters.h"
#include "client/cmd/quarn-remote-client/computer_list.h"
#include "client/cmd/quarn-remote-client/computer_notes.h"
#include "client/cmd/quarn-remote-client/computer_profile_text.h"
#include "client/cmd/quarn-remote-client/store_lane.h"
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

// What the address field's text matched among the listed computers.
struct SearchHit {
  // The single match, when exactly one computer matched.
  std::optional<discovery::Service> Single;
  // More than one computer matched.
  bool Several = false;
};

// One frame's list of the page.
struct ShownComputers {
  std::vector<discovery::Service> Listed;
  // The chips to show and the active one's key; no chips: no filter line.
  std::vector<ComputerFilter> Chips;
  std::string Active;
  // Searched, narrowed by the active chip and sorted: what the page shows.
  std::vector<discovery::Service> Shown;
  // A search or a chip narrows the list.
  bool Narrowed = false;
};

// The scroll position a list keeps between frames, in px.
struct ScrollState {
  float Offset = 0;
};

// Where a "•••" button lay when it was last drawn, in px, and in which
// frame: the open menu's dismiss layer hands a click over another
// computer's button to that button.
struct MorePlace {
  int Frame = -1;
  float X0 = 0;
  float Y0 = 0;
  float X1 = 0;
  float Y1 = 0;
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
  // Reads the notes from the application's computers store, the view mode
  // from the stored preferences and takes the LAN browser. `redraw` asks
  // the window for a frame; note saves run on the application's workers
  // and report to the window's inbox `main_thread` (none: in place).
  explicit DiscoveryUI(ViewerApplication* application, std::function<void()> redraw = {},
                       MainThreadPoster main_thread = {});
  ~DiscoveryUI() { Close(); }
  DiscoveryUI(const DiscoveryUI&) = delete;
  DiscoveryUI& operator=(const DiscoveryUI&) = delete;

  // Returns once a running note save has ended; when the window's loop ends.
  void Close() { Notes.Close(); }

  // The application's merged list with the LAN browser's error; without an
  // application the browser's snapshot; without either nothing.
  ComputerList ListedServices() const;
  // The address field's computer: the single listed entry that the text's
  // words match (notes and stored profiles included); nothing for a blank
  // text or an empty list.
  SearchHit SearchTarget(std::string_view text);
  // Profiles holds the stored profiles of the listed entries with the
  // relays' newer reports laid over them.
  void RefreshProfiles(const std::vector<discovery::Service>& listed);
  // Reads Saved again when the listed identities, their order or the
  // profile writer's revision changed; a failed read is not retried until
  // then.
  void LoadSavedProfiles(const std::vector<discovery::Service>& listed);
  // Takes the chips' clicks; each chooses its key.
  void UpdateFilters();
  // Saves the key as the chosen chip through Writes (a store write waits
  // off the window's task) unless it is saved already, or is the key this
  // page's latest save still under way carries: the last click wins. The
  // card list goes back to its top when the save has ended.
  void ChooseFilter(const std::string& key);
  // One frame of the list: chip clicks, the listed entries, their
  // profiles, the chips, the saved chip, the search and the sort.
  ShownComputers Shown(std::string_view search);

  // Whether the page offers Connect for the entry, and why not (empty when
  // it can be connected), by the application's current LAN rule and release.
  bool CanConnect(const discovery::Service& s) const;
  std::string UnavailableReason(const discovery::Service& s) const;

  ViewerApplication* Application = nullptr;
  // The window's store writes; the chosen chip is saved there. Without a
  // lane (a page outside a window) it is saved at once.
  StoreLane* Writes = nullptr;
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
  // The chip saves posted to Writes and not yet ended, and the key the
  // latest of them saves; PostedFilter means nothing while none is out.
  int FilterSaves = 0;
  std::string PostedFilter;
  std::map<std::string, std::string> FilterLabels;
  Clickable MenuDismiss;
  std::map<std::string, MorePlace> MoreButtons;  // by listing key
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
