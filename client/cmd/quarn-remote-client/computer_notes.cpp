/*
 * Reads the saved notes once, then carries one edit at a time from the editor to the store and
 * back into the map of notes. Init comes first; Update turns a frame's clicks into a cancel or a
 * save, startSave hands the write to a worker, and finished applies its report. Busy is set before
 * the write starts and cleared in finished, which keeps a second save or a cancel out in between.
 */
#include "client/cmd/quarn-remote-client/computer_notes.h"

#include <utility>

#include "client/internal/i18n/i18n.h"
#include "internal/base/log.h"

namespace quarn::remote_client {

namespace {

const base::Logger kNotesLog{"COMPUTERS"};

constexpr std::string_view kNotesUnreadable =
    i18n::Mark("Could not open saved computer descriptions.");
constexpr std::string_view kNoteNotSaved =
    i18n::Mark("Could not save the description. Please try again.");

}  // namespace

void ComputerNotes::Init(std::function<void()> redraw, std::shared_ptr<computers::Store> store,
                         NoteWorkers workers) {
  // Both or neither: with one missing, main_thread_ stays empty, and startSave takes that as the
  // sign to report in place.
  if (workers.Background && workers.MainThread) {
    saves_.SetPoster(std::move(workers.Background));
    main_thread_ = std::move(workers.MainThread);
  }
  Editor.SetMultiline(computers::kMaxDescriptionRunes);
  // Enter starts a new line; only the Save and Cancel buttons end it.
  Editor.SetEnterForNewLine();
  Invalidate = std::move(redraw);
  DB = std::move(store);
  if (!DB) return;
  auto read = DB->Descriptions();
  if (!read) {
    StoreError = std::string(kNotesUnreadable);
    kNotesLog.Printf("{}", read.error());
    DB.reset();
    Descriptions.clear();
    return;
  }
  Descriptions = std::move(*read);
}

void ComputerNotes::finished(NoteResult done) {
  Busy = false;
  // Editing and the old note stay untouched, so the user can press Save again with the same text.
  if (done.Err) {
    StoreError = std::string(kNoteNotSaved);
    kNotesLog.Printf("{}", *done.Err);
    return;
  }
  Descriptions[done.Identity] = std::move(done.Value);
  Editing.clear();
  StoreError.clear();
}

void ComputerNotes::Update() {
  // 1. Cancel; clicks while a save runs are dropped with the button disabled.
  if (Cancel.Clicked() && !Busy) {
    Editing.clear();
    StoreError.clear();
  }
  // 2. Save.
  if (Save.Clicked() && !Busy && DB) {
    // A refused text returns before Busy is set and leaves the editor open for correction.
    auto value = computers::Description(Editor.Text());
    if (!value) {
      StoreError = value.error().Message();
      return;
    }
    startSave(Editing, std::move(*value));
  }
}

void ComputerNotes::startSave(std::string identity, std::string value) {
  Busy = true;
  std::weak_ptr<ComputerNotes*> self = self_;
  saves_.Go([store = DB, identity = std::move(identity), value = std::move(value), self,
             post = main_thread_, in_place = !main_thread_]() mutable {
    // Copies, because the store call on the next line still needs both strings.
    NoteResult result{identity, value, std::nullopt};
    if (auto st = store->SetDescription(identity, value); !st) result.Err = st.error();
    auto report = [self, result = std::move(result)]() mutable {
      if (auto notes = self.lock()) (*notes)->finished(std::move(result));
    };
    if (in_place) {
      report();
    } else {
      (void)post(std::move(report));
    }
  });
}

void ComputerNotes::Close() { saves_.Wait(); }

}  // namespace quarn::remote_client
