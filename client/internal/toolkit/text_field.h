// A text editor of a window (the address field, the label of an attached
// connection, the settings page's fields; in its multi-line form the assist
// bar's bubble text): the text, the caret and
// selection the toolkit keeps for it, and the edits the window asks for
// between frames (paste, select all), applied on its next draw.
//
// Belongs to the window's task; not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <imgui.h>

#include "client/internal/toolkit/fonts.h"

namespace quarn::toolkit {

class TextField {
 public:
  // `max_bytes`: the longest text the editor holds, in UTF-8 bytes.
  explicit TextField(std::size_t max_bytes = 4096) : max_bytes_(max_bytes) {}
  // A masked field's copies of its text are wiped when it goes.
  ~TextField();

  // The multi-line form: Enter submits, Shift+Enter breaks the line, and the
  // text holds at most `max_chars` characters (however many bytes they
  // take).
  void SetMultiline(std::size_t max_chars) {
    multiline_ = true;
    max_chars_ = max_chars;
  }

  // In the multi-line form: Enter starts a new line and no key submits or
  // cancels (a text kept by buttons of its own): Escape leaves the text and
  // the focus as they are.
  void SetEnterForNewLine() { enter_new_line_ = true; }

  // The single-line form's limit in characters (0: only the byte limit).
  void SetMaxChars(std::size_t max_chars) { max_chars_ = max_chars; }
  // Shows every character as "•"; the text cannot be copied out, and every
  // copy of it the field replaces or drops is wiped first.
  void SetMasked(bool masked) { masked_ = masked; }
  // The text's font (the small one, 14 sp, unless set).
  void SetFont(FontRole role) { font_ = role; }
  // Wipes the text from every buffer that holds it (the toolkit's edit
  // state included while the field has the focus) and empties it.
  void Wipe();

  // What happened to the field in one draw.
  struct Events {
    bool Changed = false;    // the user changed the text
    bool Submitted = false;  // Enter was pressed in the field
  };

  // Draws the editor at the cursor, `width` px wide, showing `hint` in the
  // muted colour while empty. With `input_enabled` false the field is
  // drawn but takes no keys, clicks or focus. Applies a pending insertion or
  // select-all first. Inside an ImGui frame; in a measuring pass it only
  // takes its room and keeps every request for the real draw.
  Events Draw(std::string_view id, float width, std::string_view hint, bool input_enabled);
  // The multi-line form's draw: `size` px, the hint drawn over the empty
  // field.
  Events DrawLines(std::string_view id, ImVec2 size, std::string_view hint, bool input_enabled);

  const std::string& Text() const { return text_; }
  // Replaces the text; the caret goes to its end. Longer texts are cut at a
  // character boundary at max_bytes.
  void SetText(std::string_view text);

  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool read_only) { read_only_ = read_only; }

  // Held the keyboard focus at its last draw.
  bool Focused() const { return focused_; }
  // Gives the focus up at the next draw (input captured for the remote
  // computer).
  void DropFocus() { drop_focus_ = true; }
  // Takes the keyboard focus at the next draw.
  void TakeFocus() { take_focus_ = true; }

  // Inserts `text` at the caret at the next draw, replacing the selection;
  // nothing happens when the field no longer holds the focus then or is
  // read-only.
  void Insert(std::string text) { insert_ = std::move(text); }
  // Selects the whole text (caret at its end) at the next draw.
  void SelectAll() { select_all_ = true; }

 private:
  Events draw(std::string_view id, ImVec2 size, std::string_view hint, bool input_enabled);
  // Overwrites the toolkit's edit state while it belongs to this field.
  void wipeEditState();
  // ImGui holds characters in 16 bits: one beyond U+FFFF (an emoji) would
  // become U+FFFD once the field takes the focus. In ImGui's buffer each
  // such character stands as a private-use character of its own, never one
  // the text holds besides; `beside` is more text whose characters are not
  // handed out (the rest of the buffer an insertion goes into).
  std::string toBuffer(std::string_view text, std::string_view beside = {});
  // A text of ImGui's buffer with the characters it stands for.
  std::string fromBuffer(std::string_view buffer) const;
  // A stand-in keeps its meaning for the field's life (ImGui may hold it in
  // a copy of its own), until a wipe.
  void forgetStandIns();

  std::size_t max_bytes_;
  bool multiline_ = false;
  bool enter_new_line_ = false;
  bool masked_ = false;
  FontRole font_ = FontRole::kSmall;
  std::size_t max_chars_ = 0;
  // The item of the last draw, for wiping the toolkit's edit state.
  ImGuiID item_ = 0;
  // The masked form's font, remade from the current font at every draw.
  std::shared_ptr<ImFont> mask_font_;
  bool take_focus_ = false;
  std::string text_;
  bool read_only_ = false;
  bool focused_ = false;
  bool drop_focus_ = false;
  bool select_all_ = false;
  // Set by SetText: the toolkit's own copy of the text is replaced at the
  // next draw.
  bool reload_ = false;
  std::optional<std::string> insert_;
  // The toolkit's edit buffer: the capacity and a terminating zero.
  std::string buffer_;
  // Stand-in in ImGui's buffer → the character it stands for, and back.
  std::unordered_map<char32_t, char32_t> stand_ins_;
  std::unordered_map<char32_t, char32_t> stands_for_;
  char32_t next_stand_in_ = 0;

  static int callback(ImGuiInputTextCallbackData* data);
  // ImGui's copy and paste while the field is drawn: the buffer's stand-ins
  // go out as the characters they stand for, and come in as stand-ins.
  static void copyOut(void* user, const char* text);
  static const char* pasteIn(void* user);
};

}  // namespace quarn::toolkit
