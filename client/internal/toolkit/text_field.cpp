#include "client/internal/toolkit/text_field.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "client/internal/toolkit/deferred.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/palette.h"
#include "internal/base/wipe.h"

namespace quarn::toolkit {

namespace {

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// character boundary.
std::size_t utf8Cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t cut = max_bytes;
  // Back over continuation bytes to the start of the character that does
  // not fit.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// A pasted text made fit for a single line: line breaks and tabs become one
// space each (CR LF counts as one), other control characters go.
std::string singleLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\r' || c == '\n' || c == '\t') {
      out += ' ';
    } else if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A pasted text for the multi-line form: line breaks stay (CR LF as one),
// tabs become spaces, other control characters go.
std::string keptLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\r' || c == '\n') {
      out += '\n';
    } else if (c == '\t') {
      out += ' ';
    } else if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The byte length of the first `max_chars` characters of `text`.
std::size_t charCut(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; pos < text.size() && n < max_chars; ++n) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

// The number of characters of `text`.
std::size_t charCount(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Where the `n` characters that end at byte `end` of `text` begin (the
// text's start when fewer are there).
std::size_t charsBefore(std::string_view text, std::size_t end, std::size_t n) {
  std::size_t pos = end;
  for (std::size_t k = 0; k < n && pos > 0; ++k) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  }
  return pos;
}

// The text in ImGui's callback buffer replaced by `text` (already fitted).
void replaceAll(ImGuiInputTextCallbackData* data, std::string_view text) {
  data->DeleteChars(0, data->BufTextLen);
  data->InsertChars(0, text.data(), text.data() + text.size());
}

}  // namespace

int TextField::callback(ImGuiInputTextCallbackData* data) {
  auto* self = static_cast<TextField*>(data->UserData);
  // Runs only while an editable field is active: the toolkit keeps its own
  // copy of the text then, so the window's edits go through it. (A read-only
  // field's callback buffer is not kept up to date: it gets none.)
  if (self->reload_) {
    replaceAll(data, self->text_);
    data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
    self->reload_ = false;
  }
  if (self->insert_) {
    if (data->HasSelection()) {
      const int from = std::min(data->SelectionStart, data->SelectionEnd);
      const int to = std::max(data->SelectionStart, data->SelectionEnd);
      data->DeleteChars(from, to - from);
      data->CursorPos = from;
    }
    const std::string line =
        self->multiline_ ? keptLines(*self->insert_) : singleLine(*self->insert_);
    const std::size_t room = self->max_bytes_ > static_cast<std::size_t>(data->BufTextLen)
                                 ? self->max_bytes_ - static_cast<std::size_t>(data->BufTextLen)
                                 : 0;
    std::size_t n = utf8Cut(line, room);
    if (self->max_chars_ > 0) {
      const std::size_t held =
          charCount(std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen)));
      n = std::min(n, charCut(line, held < self->max_chars_ ? self->max_chars_ - held : 0));
    }
    if (n > 0) data->InsertChars(data->CursorPos, line.data(), line.data() + n);
    data->SelectionStart = data->SelectionEnd = data->CursorPos;
  }
  self->insert_.reset();
  if (self->select_all_) {
    data->SelectionStart = 0;
    data->CursorPos = data->SelectionEnd = data->BufTextLen;
    self->select_all_ = false;
  }
  // ImGui's buffer counts bytes; a limit in characters holds whether typed
  // or pasted. What goes over it is what was just typed, before the caret.
  if (self->max_chars_ > 0) {
    const std::string_view buf(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    const std::size_t chars = charCount(buf);
    if (chars > self->max_chars_) {
      const std::size_t excess = chars - self->max_chars_;
      const std::size_t caret =
          static_cast<std::size_t>(std::clamp(data->CursorPos, 0, data->BufTextLen));
      const std::size_t from = charsBefore(buf, caret, excess);
      if (caret - from > 0 && charCount(buf.substr(from, caret - from)) == excess) {
        data->DeleteChars(static_cast<int>(from), static_cast<int>(caret - from));
        data->CursorPos = static_cast<int>(from);
      } else {
        const std::size_t keep = charCut(buf, self->max_chars_);
        data->DeleteChars(static_cast<int>(keep), data->BufTextLen - static_cast<int>(keep));
        data->CursorPos = std::min(data->CursorPos, data->BufTextLen);
      }
      data->SelectionStart = data->SelectionEnd = data->CursorPos;
    }
  }
  return 0;
}

TextField::Events TextField::Draw(std::string_view id, float width, std::string_view hint,
                                  bool input_enabled) {
  return draw(id, ImVec2(width, 0), hint, input_enabled);
}

TextField::Events TextField::DrawLines(std::string_view id, ImVec2 size, std::string_view hint,
                                       bool input_enabled) {
  return draw(id, size, hint, input_enabled);
}

TextField::Events TextField::draw(std::string_view id, ImVec2 size, std::string_view hint,
                                  bool input_enabled) {
  Events events;
  if (Measuring()) {
    // Only the room the field takes: its state and requests wait for the
    // draw that counts.
    const float height = size.y > 0 ? size.y : FontFor(font_)->FontSize;
    ImGui::Dummy(ImVec2(size.x, height));
    return events;
  }
  const std::string label = "##" + std::string(id);
  const std::string hint_text(hint);
  const ImGuiID item = ImGui::GetID(label.c_str());
  item_ = item;
  const bool was_active = ImGui::GetActiveID() == item;
  // A read-only field whose text changes under the focus lets go of it:
  // its caret and selection belong to the old text.
  if (was_active && (drop_focus_ || !input_enabled || (read_only_ && reload_))) {
    ImGui::ClearActiveID();
  }
  drop_focus_ = false;
  const bool active = ImGui::GetActiveID() == item;
  if (active && read_only_) {
    insert_.reset();
    if (select_all_) {
      if (ImGuiInputTextState* state = ImGui::GetInputTextState(item)) state->SelectAll();
      select_all_ = false;
    }
  }

  // ImGui edits a fixed buffer of the field's capacity; it holds the text
  // the window set while the field is idle, and the toolkit's copy is
  // reloaded through the callback while it is active.
  buffer_.assign(max_bytes_ + 1, '\0');
  std::memcpy(buffer_.data(), text_.data(), text_.size());
  if (!active) {
    reload_ = false;
    insert_.reset();
    // A select-all for a field that holds no focus has nothing to select.
    select_all_ = false;
  }

  const Palette& palette = CurrentPalette();
  Color selection = palette.Accent;
  selection.A = 96;
  ImGui::PushFont(FontFor(font_));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, ToImVec4(palette.Text));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, ToImVec4(palette.MutedText));
  ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, ToImVec4(selection));
  ImGui::BeginDisabled(!input_enabled);
  if (take_focus_ && input_enabled) ImGui::SetKeyboardFocusHere();
  take_focus_ = false;
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_NoUndoRedo;
  flags |= read_only_ ? ImGuiInputTextFlags_ReadOnly : ImGuiInputTextFlags_CallbackAlways;
  if (multiline_ && enter_new_line_) {
    // ImGui breaks the line on Enter without the flag; Ctrl+Enter would
    // end the editing, so Ctrl is not reported to the one widget while
    // Enter is down.
    ImGuiIO& io = ImGui::GetIO();
    const bool ctrl = io.KeyCtrl;
    const ImGuiKeyModFlags mods = io.KeyMods;
    const int enter = io.KeyMap[ImGuiKey_Enter];
    const int pad_enter = io.KeyMap[ImGuiKey_KeyPadEnter];
    const auto down = [&](int key) {
      return key >= 0 && key < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[key];
    };
    if (down(enter) || down(pad_enter)) {
      io.KeyCtrl = false;
      io.KeyMods &= ~ImGuiKeyModFlags_Ctrl;
    }
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::InputTextMultiline(label.c_str(), buffer_.data(), buffer_.size(), size,
                              flags & ~ImGuiInputTextFlags_EnterReturnsTrue, &TextField::callback,
                              this);
    io.KeyCtrl = ctrl;
    io.KeyMods = mods;
    if (buffer_[0] == '\0' && !hint_text.empty()) {
      ImGui::GetWindowDrawList()->AddText(at, ToImColor(palette.MutedText), hint_text.c_str());
    }
  } else if (multiline_) {
    // ImGui breaks the line on Ctrl+Enter in this mode; Shift+Enter is ours,
    // so Ctrl is reported held for the one widget while Shift is.
    ImGuiIO& io = ImGui::GetIO();
    const bool ctrl = io.KeyCtrl;
    const ImGuiKeyModFlags mods = io.KeyMods;
    if (io.KeyShift) {
      io.KeyCtrl = true;
      io.KeyMods |= ImGuiKeyModFlags_Ctrl;
    }
    const ImVec2 at = ImGui::GetCursorScreenPos();
    events.Submitted = ImGui::InputTextMultiline(
        label.c_str(), buffer_.data(), buffer_.size(), size,
        flags | ImGuiInputTextFlags_CtrlEnterForNewLine, &TextField::callback, this);
    io.KeyCtrl = ctrl;
    io.KeyMods = mods;
    if (buffer_[0] == '\0' && !hint_text.empty()) {
      ImGui::GetWindowDrawList()->AddText(at, ToImColor(palette.MutedText), hint_text.c_str());
    }
  } else if (masked_) {
    // The toolkit masks with the font's "*": drawn from a copy of the font
    // whose "*" is the bullet.
    ImFont* font = ImGui::GetFont();
    if (!mask_font_) mask_font_ = std::make_shared<ImFont>();
    ImFont& mask = *mask_font_;
    mask = *font;
    const ImFontGlyph* bullet = font->FindGlyphNoFallback(0x2022);
    if (bullet != nullptr && '*' < mask.IndexLookup.Size && '*' < mask.IndexAdvanceX.Size) {
      mask.IndexLookup['*'] = static_cast<ImWchar>(bullet - font->Glyphs.Data);
      mask.IndexAdvanceX['*'] = bullet->AdvanceX;
    }
    ImGui::PushFont(&mask);
    ImGui::SetNextItemWidth(size.x);
    events.Submitted =
        ImGui::InputTextWithHint(label.c_str(), hint_text.c_str(), buffer_.data(), buffer_.size(),
                                 flags | ImGuiInputTextFlags_Password, &TextField::callback, this);
    ImGui::PopFont();
  } else {
    ImGui::SetNextItemWidth(size.x);
    events.Submitted = ImGui::InputTextWithHint(label.c_str(), hint_text.c_str(), buffer_.data(),
                                                buffer_.size(), flags, &TextField::callback, this);
  }
  const bool had_focus = focused_;
  focused_ = ImGui::IsItemActive();
  // The toolkit keeps the edit state after the focus went, until another
  // field takes it over.
  if (masked_ && had_focus && !focused_) wipeEditState();
  ImGui::EndDisabled();
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(3);
  ImGui::PopFont();

  if (reload_ || read_only_) {
    // The field let go without running the callback (Escape restores the
    // text it had when focused), or the user cannot edit it: the window's
    // text stays.
    reload_ = false;
    insert_.reset();
    select_all_ = false;
    return events;
  }
  const std::string_view now(buffer_.data(), strnlen(buffer_.data(), buffer_.size()));
  events.Changed = now != text_;
  if (events.Changed) {
    // A password's old copy is overwritten, not handed back to the heap.
    if (masked_) base::Wipe(text_);
    text_.assign(now);
  }
  return events;
}

void TextField::Wipe() {
  OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
  OPENSSL_cleanse(buffer_.data(), buffer_.size());
  if (insert_) OPENSSL_cleanse(insert_->data(), insert_->size());
  insert_.reset();
  wipeEditState();
  if (ImGui::GetCurrentContext() != nullptr && item_ != 0 && ImGui::GetActiveID() == item_) {
    ImGui::ClearActiveID();
  }
  reload_ = true;
}

void TextField::wipeEditState() {
  // The toolkit keeps copies of an active field's text (and of the text it
  // had when focused, restored by Escape).
  if (ImGui::GetCurrentContext() == nullptr || item_ == 0) return;
  ImGuiInputTextState* state = ImGui::GetInputTextState(item_);
  if (state == nullptr) return;
  if (!state->TextW.empty()) {
    OPENSSL_cleanse(state->TextW.Data,
                    static_cast<std::size_t>(state->TextW.Size) * sizeof(ImWchar));
  }
  if (!state->TextA.empty()) OPENSSL_cleanse(state->TextA.Data, state->TextA.Size);
  if (!state->InitialTextA.empty()) {
    OPENSSL_cleanse(state->InitialTextA.Data, state->InitialTextA.Size);
  }
}

TextField::~TextField() {
  if (!masked_) return;
  base::Wipe(text_);
  OPENSSL_cleanse(buffer_.data(), buffer_.size());
  if (insert_) base::Wipe(*insert_);
}

void TextField::SetText(std::string_view text) {
  if (masked_) base::Wipe(text_);
  text_.assign(text.substr(0, utf8Cut(text, max_bytes_)));
  reload_ = true;
}

}  // namespace quarn::toolkit
