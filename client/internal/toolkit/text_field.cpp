#include "client/internal/toolkit/text_field.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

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

// The private-use characters of the basic plane: the stand-ins.
constexpr char32_t kFirstStandIn = 0xE000;
constexpr char32_t kLastStandIn = 0xF8FF;

// A character of three or four UTF-8 bytes.
struct Wide {
  char32_t Code = 0;
  std::size_t Length = 0;
};

// The character of three or four bytes that starts at byte `at` of `text`;
// none for any other byte or an invalid sequence.
std::optional<Wide> wideAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const auto follows = [&](std::size_t n) {
    if (at + n > text.size()) return false;
    for (std::size_t i = 1; i < n; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return false;
    }
    return true;
  };
  const unsigned char lead = byte(0);
  if ((lead & 0xF0) == 0xE0 && follows(3)) {
    const char32_t c = (static_cast<char32_t>(lead & 0x0F) << 12) |
                       (static_cast<char32_t>(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return Wide{c, 3};
  } else if ((lead & 0xF8) == 0xF0 && follows(4)) {
    const char32_t c = (static_cast<char32_t>(lead & 0x07) << 18) |
                       (static_cast<char32_t>(byte(1) & 0x3F) << 12) |
                       (static_cast<char32_t>(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    if (c >= 0x10000 && c <= 0x10FFFF) return Wide{c, 4};
  }
  return std::nullopt;
}

// Appends `c` (U+0800 or above) in UTF-8.
void appendWide(std::string& out, char32_t c) {
  if (c > 0xFFFF) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
  }
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// Where ImGui's copy and paste go while a field with stand-ins is drawn.
struct ClipboardHook {
  TextField* Field = nullptr;
  void (*Set)(void*, const char*) = nullptr;
  const char* (*Get)(void*) = nullptr;
  void* User = nullptr;
  std::string Pasted;
};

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
    replaceAll(data, self->toBuffer(self->text_));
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
    const std::string_view buf(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    // The limits hold for the text, not for its stand-ins in the buffer.
    const std::size_t held_bytes = self->fromBuffer(buf).size();
    const std::size_t room = self->max_bytes_ > held_bytes ? self->max_bytes_ - held_bytes : 0;
    std::size_t n = utf8Cut(line, room);
    if (self->max_chars_ > 0) {
      const std::size_t held = charCount(buf);
      n = std::min(n, charCut(line, held < self->max_chars_ ? self->max_chars_ - held : 0));
    }
    if (n > 0) {
      const std::string in = self->toBuffer(std::string_view(line).substr(0, n), buf);
      data->InsertChars(data->CursorPos, in.data(), in.data() + in.size());
    }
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
  // A stand-in takes fewer bytes than the character it stands for: the byte
  // limit holds for the text, so what was just typed over it goes.
  if (!self->stand_ins_.empty()) {
    const auto bytes = [&] {
      return self
          ->fromBuffer(std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen)))
          .size();
    };
    while (bytes() > self->max_bytes_ && data->BufTextLen > 0) {
      const std::string_view buf(data->Buf, static_cast<std::size_t>(data->BufTextLen));
      const std::size_t caret =
          static_cast<std::size_t>(std::clamp(data->CursorPos, 0, data->BufTextLen));
      const std::size_t end = caret > 0 ? caret : buf.size();
      const std::size_t from = charsBefore(buf, end, 1);
      data->DeleteChars(static_cast<int>(from), static_cast<int>(end - from));
      data->CursorPos = std::min(data->CursorPos, static_cast<int>(from));
      data->SelectionStart = data->SelectionEnd = data->CursorPos;
    }
  }
  return 0;
}

std::string TextField::toBuffer(std::string_view text, std::string_view beside) {
  const auto needs_stand_in = [&](char32_t c) { return c > 0xFFFF || stand_ins_.contains(c); };
  bool any = false;
  for (std::size_t i = 0; i < text.size() && !any; ++i) {
    const std::optional<Wide> w = wideAt(text, i);
    any = w && needs_stand_in(w->Code);
  }
  if (!any) return std::string(text);
  // Private-use characters the texts hold themselves are not handed out.
  std::unordered_set<char32_t> taken;
  for (const std::string_view t : {text, beside}) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const std::optional<Wide> w = wideAt(t, i);
      if (w && w->Code >= kFirstStandIn && w->Code <= kLastStandIn) taken.insert(w->Code);
    }
  }
  if (next_stand_in_ == 0) next_stand_in_ = kFirstStandIn;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<Wide> w = wideAt(text, i);
    if (!w) {
      out += text[i++];
      continue;
    }
    if (needs_stand_in(w->Code)) {
      const auto known = stands_for_.find(w->Code);
      if (known != stands_for_.end()) {
        appendWide(out, known->second);
        i += w->Length;
        continue;
      }
      while (next_stand_in_ <= kLastStandIn &&
             (taken.contains(next_stand_in_) || stand_ins_.contains(next_stand_in_))) {
        ++next_stand_in_;
      }
      if (next_stand_in_ <= kLastStandIn) {
        stand_ins_[next_stand_in_] = w->Code;
        stands_for_[w->Code] = next_stand_in_;
        appendWide(out, next_stand_in_++);
        i += w->Length;
        continue;
      }
      // Every stand-in is taken (thousands of different characters): this
      // one stays as it is.
    }
    out.append(text.substr(i, w->Length));
    i += w->Length;
  }
  return out;
}

std::string TextField::fromBuffer(std::string_view buffer) const {
  if (stand_ins_.empty()) return std::string(buffer);
  std::string out;
  out.reserve(buffer.size() + buffer.size() / 3);
  for (std::size_t i = 0; i < buffer.size();) {
    const std::optional<Wide> w = wideAt(buffer, i);
    if (!w) {
      out += buffer[i++];
      continue;
    }
    const auto it = stand_ins_.find(w->Code);
    if (it != stand_ins_.end()) {
      appendWide(out, it->second);
    } else {
      out.append(buffer.substr(i, w->Length));
    }
    i += w->Length;
  }
  return out;
}

void TextField::forgetStandIns() {
  stand_ins_.clear();
  stands_for_.clear();
  next_stand_in_ = kFirstStandIn;
}

void TextField::copyOut(void* user, const char* text) {
  auto* hook = static_cast<ClipboardHook*>(user);
  if (hook->Set == nullptr) return;
  const std::string out = hook->Field->fromBuffer(text != nullptr ? text : "");
  hook->Set(hook->User, out.c_str());
}

const char* TextField::pasteIn(void* user) {
  auto* hook = static_cast<ClipboardHook*>(user);
  const char* text = hook->Get != nullptr ? hook->Get(hook->User) : nullptr;
  if (text == nullptr) return nullptr;
  hook->Pasted = hook->Field->toBuffer(text, hook->Field->buffer_.c_str());
  return hook->Pasted.c_str();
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
  std::string in_buffer = toBuffer(text_);
  std::memcpy(buffer_.data(), in_buffer.data(), in_buffer.size());
  if (masked_) base::Wipe(in_buffer);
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
  // ImGui's own copy and paste go through the stand-ins.
  ImGuiIO& clip_io = ImGui::GetIO();
  ClipboardHook hook{
      this, clip_io.SetClipboardTextFn, clip_io.GetClipboardTextFn, clip_io.ClipboardUserData, {}};
  clip_io.SetClipboardTextFn = &TextField::copyOut;
  clip_io.GetClipboardTextFn = &TextField::pasteIn;
  clip_io.ClipboardUserData = &hook;
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_NoUndoRedo;
  flags |= read_only_ ? ImGuiInputTextFlags_ReadOnly : ImGuiInputTextFlags_CallbackAlways;
  if (multiline_ && enter_new_line_) {
    // ImGui breaks the line on Enter without the flag; Ctrl+Enter would
    // end the editing, so Ctrl is not reported to the one widget while
    // Enter is down. Escape would put back the text the field had when it
    // took the focus and let go: no key ends this form's editing, so the
    // widget does not see Escape at all.
    ImGuiIO& io = ImGui::GetIO();
    const bool ctrl = io.KeyCtrl;
    const ImGuiKeyModFlags mods = io.KeyMods;
    const int escape = io.KeyMap[ImGuiKey_Escape];
    io.KeyMap[ImGuiKey_Escape] = -1;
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
    io.KeyMap[ImGuiKey_Escape] = escape;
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
  clip_io.SetClipboardTextFn = hook.Set;
  clip_io.GetClipboardTextFn = hook.Get;
  clip_io.ClipboardUserData = hook.User;
  if (masked_) base::Wipe(hook.Pasted);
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
  std::string now =
      fromBuffer(std::string_view(buffer_.data(), strnlen(buffer_.data(), buffer_.size())));
  events.Changed = now != text_;
  if (events.Changed) {
    // A password's old copy is overwritten, not handed back to the heap.
    if (masked_) base::Wipe(text_);
    text_.assign(now);
  }
  if (masked_) base::Wipe(now);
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
  forgetStandIns();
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
