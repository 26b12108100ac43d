#include "client/internal/toolkit/text_field.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <string>

#include "client/internal/toolkit/deferred.h"
#include "client/internal/toolkit/imgui_test_util.h"

namespace quarn::toolkit {
namespace {

// A field 300 px wide at the window's top-left corner, clicked and typed
// into through ImGui's input queue.
class TextFieldTest : public ::testing::Test {
 protected:
  // ImGui finds the window under the pointer from the frame before: one
  // frame first, so that the first click lands.
  TextFieldTest() : ui_(ImVec2(400, 100)) {
    if (ui_.Ready()) ui_.Frame([] {});
  }

  TextField::Events Draw(TextField& field, bool input_enabled = true) {
    TextField::Events events;
    ui_.Frame([&] { events = field.Draw("field", 300, "hint", input_enabled); });
    return events;
  }
  // Presses and releases the mouse at (x, y), one frame each.
  void Click(TextField& field, float x) {
    ui_.Pointer(x, 5, true);
    Draw(field);
    ui_.Pointer(x, 5, false);
    Draw(field);
  }
  TextField::Events Type(TextField& field, const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    return Draw(field);
  }

  testing::HeadlessImGui ui_;
};

TEST_F(TextFieldTest, TypingChangesTheTextAndEnterSubmits) {
  ASSERT_TRUE(ui_.Ready());
  TextField field;
  EXPECT_FALSE(Draw(field).Changed);
  Click(field, 10);
  EXPECT_TRUE(field.Focused());
  const TextField::Events typed = Type(field, "pc-1");
  EXPECT_TRUE(typed.Changed);
  EXPECT_EQ(field.Text(), "pc-1");

  ImGuiIO& io = ImGui::GetIO();
  const int enter = 40;  // any free key slot stands for Enter
  io.KeyMap[ImGuiKey_Enter] = enter;
  io.KeysDown[enter] = true;
  EXPECT_TRUE(Draw(field).Submitted);
  io.KeysDown[enter] = false;
  EXPECT_EQ(field.Text(), "pc-1");
}

TEST_F(TextFieldTest, SetTextIsNoUserChangeAndReachesAFocusedField) {
  ASSERT_TRUE(ui_.Ready());
  TextField field;
  Click(field, 10);
  Type(field, "abc");
  field.SetText("host.example");
  EXPECT_FALSE(Draw(field).Changed);
  EXPECT_EQ(field.Text(), "host.example");
  // The toolkit's own copy was replaced too: typing goes on after the new
  // text.
  Type(field, "x");
  EXPECT_EQ(field.Text(), "host.examplex");
}

TEST_F(TextFieldTest, SelectAllThenTypingReplacesTheText) {
  ASSERT_TRUE(ui_.Ready());
  TextField field;
  field.SetText("10.0.0.5");
  Draw(field);
  Click(field, 10);
  field.SelectAll();
  Draw(field);
  Type(field, "z");
  EXPECT_EQ(field.Text(), "z");
}

TEST_F(TextFieldTest, InsertReplacesTheSelectionAsOneLine) {
  ASSERT_TRUE(ui_.Ready());
  TextField field;
  field.SetText("old");
  Draw(field);
  Click(field, 10);
  field.SelectAll();
  Draw(field);
  field.Insert("a\r\nb\tc\x01");
  EXPECT_TRUE(Draw(field).Changed);
  EXPECT_EQ(field.Text(), "a b c");
}

TEST_F(TextFieldTest, EditsThatNeedTheFocusAreDroppedWithoutIt) {
  ASSERT_TRUE(ui_.Ready());
  TextField field;
  field.SetText("kept");
  field.Insert("lost");
  EXPECT_FALSE(Draw(field).Changed);
  EXPECT_EQ(field.Text(), "kept");
  // Nor is the insertion kept for when the field gets the focus.
  Click(field, 10);
  Draw(field);
  EXPECT_EQ(field.Text(), "kept");
}

TEST_F(TextFieldTest, ReadOnlyTakesFocusButNoEdits) {
  ASSERT_TRUE(ui_.Ready());
  TextField field;
  field.SetReadOnly(true);
  field.SetText("relay · pc");
  Draw(field);
  Click(field, 10);
  EXPECT_TRUE(field.Focused());
  field.SelectAll();
  Draw(field);
  field.Insert("pasted");
  EXPECT_FALSE(Type(field, "typed").Changed);
  EXPECT_EQ(field.Text(), "relay · pc");
  // A new label under the focus is shown; the field lets go.
  field.SetText("relay · other");
  Draw(field);
  EXPECT_EQ(field.Text(), "relay · other");
  EXPECT_FALSE(field.Focused());
}

TEST_F(TextFieldTest, DropFocusAndDisabledInputLetGo) {
  ASSERT_TRUE(ui_.Ready());
  TextField field;
  Click(field, 10);
  ASSERT_TRUE(field.Focused());
  field.DropFocus();
  Draw(field);
  EXPECT_FALSE(field.Focused());

  Click(field, 10);
  ASSERT_TRUE(field.Focused());
  Draw(field, false);
  EXPECT_FALSE(field.Focused());
  // Without input a click does not focus it either.
  ui_.Pointer(10, 5, true);
  Draw(field, false);
  ui_.Pointer(10, 5, false);
  Draw(field, false);
  EXPECT_FALSE(field.Focused());
}

TEST_F(TextFieldTest, TextsAreCutAtACharacterBoundary) {
  ASSERT_TRUE(ui_.Ready());
  // "é" is two bytes: a 6-byte field takes "abcd" and not half of "é".
  TextField field(6);
  field.SetText("abcdéf");
  EXPECT_EQ(field.Text(), "abcdé");
  field.SetText("abcdeé");
  EXPECT_EQ(field.Text(), "abcde");
  Draw(field);
  Click(field, 290);
  Type(field, "xyz");
  EXPECT_EQ(field.Text(), "abcdex");
  // A paste that does not fit is cut too.
  field.SetText("ab");
  Draw(field);
  field.Insert("ééé");
  Draw(field);
  EXPECT_EQ(field.Text(), "abéé");
}

// The multi-line form: Shift+Enter breaks the line, Enter submits, and the
// limit counts characters, not the bytes ImGui's buffer counts.
TEST_F(TextFieldTest, TheMultiLineFormBreaksOnShiftEnterAndCountsCharacters) {
  ASSERT_TRUE(ui_.Ready());
  TextField field(480);
  field.SetMultiline(5);
  const auto draw = [&] {
    TextField::Events events;
    ui_.Frame([&] { events = field.DrawLines("lines", ImVec2(300, 40), "hint", true); });
    return events;
  };
  // ImGui hands the focus over in the frame after the request.
  field.TakeFocus();
  draw();
  draw();
  ASSERT_TRUE(field.Focused());
  ImGui::GetIO().AddInputCharactersUTF8("ab");
  draw();
  ImGuiIO& io = ImGui::GetIO();
  const int enter = 40;
  io.KeyMap[ImGuiKey_Enter] = enter;
  io.KeysDown[enter] = true;
  io.KeyShift = true;
  EXPECT_FALSE(draw().Submitted);
  io.KeysDown[enter] = false;
  io.KeyShift = false;
  draw();
  EXPECT_EQ(field.Text(), "ab\n");
  // Three-byte characters: two fit of the five characters' room.
  ImGui::GetIO().AddInputCharactersUTF8("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac");
  draw();
  EXPECT_EQ(field.Text(), "ab\n\xe2\x82\xac\xe2\x82\xac");
  io.KeysDown[enter] = true;
  EXPECT_TRUE(draw().Submitted);
  io.KeysDown[enter] = false;
  EXPECT_EQ(field.Text(), "ab\n\xe2\x82\xac\xe2\x82\xac");
}

// The form of a note kept by its own buttons: Enter starts a new line and
// submits nothing; a character over the limit is refused where it was
// typed, and a field in a measuring pass keeps its focus request.
TEST_F(TextFieldTest, EnterForNewLineAndTheCharacterLimitOfANote) {
  ASSERT_TRUE(ui_.Ready());
  TextField field(2000);
  field.SetMultiline(500);
  field.SetEnterForNewLine();
  const auto draw = [&] {
    TextField::Events events;
    ui_.Frame([&] { events = field.DrawLines("note", ImVec2(300, 80), "hint", true); });
    return events;
  };
  field.TakeFocus();
  ImVec2 room;
  ui_.Frame([&] {
    room = Measure([&] {
      field.DrawLines("note", ImVec2(300, 80), "hint", true);
      return ImGui::GetItemRectSize();
    });
  });
  EXPECT_EQ(room.y, 80);
  draw();
  draw();
  ASSERT_TRUE(field.Focused()) << "the request waited for the real draw";

  std::string umlauts;
  for (int i = 0; i < 500; ++i) umlauts += "\xc3\xa4";
  ImGui::GetIO().AddInputCharactersUTF8(umlauts.c_str());
  draw();
  EXPECT_EQ(field.Text(), umlauts) << "500 characters of 1000 bytes fit";
  ImGui::GetIO().AddInputCharactersUTF8("b");
  draw();
  EXPECT_EQ(field.Text(), umlauts) << "the 501st is refused";

  field.SetText("ab");
  draw();
  ImGuiIO& io = ImGui::GetIO();
  const int enter = 40;
  io.KeyMap[ImGuiKey_Enter] = enter;
  io.KeysDown[enter] = true;
  EXPECT_FALSE(draw().Submitted);
  io.KeysDown[enter] = false;
  draw();
  io.KeyCtrl = true;
  io.KeysDown[enter] = true;
  EXPECT_FALSE(draw().Submitted);
  io.KeysDown[enter] = false;
  io.KeyCtrl = false;
  ImGui::GetIO().AddInputCharactersUTF8("c");
  draw();
  EXPECT_EQ(field.Text(), "ab\n\nc");
  EXPECT_TRUE(field.Focused());
}

// Escape in a note: the typed text stays, and so does the focus (ImGui
// would put back the text the field had when it took the focus).
TEST_F(TextFieldTest, EscapeKeepsTheTextOfANote) {
  ASSERT_TRUE(ui_.Ready());
  TextField field(2000);
  field.SetMultiline(500);
  field.SetEnterForNewLine();
  const auto draw = [&] {
    ui_.Frame([&] { field.DrawLines("note", ImVec2(300, 80), "hint", true); });
  };
  field.TakeFocus();
  draw();
  draw();
  ASSERT_TRUE(field.Focused());
  field.SetText("old");  // the caret at its end
  draw();
  ImGuiIO& io = ImGui::GetIO();
  io.AddInputCharactersUTF8(" and new");
  draw();
  ASSERT_EQ(field.Text(), "old and new");

  const int escape = 41;  // any free key slot stands for Escape
  io.KeyMap[ImGuiKey_Escape] = escape;
  io.KeysDown[escape] = true;
  draw();
  io.KeysDown[escape] = false;
  draw();
  EXPECT_EQ(field.Text(), "old and new");
  EXPECT_TRUE(field.Focused());
  EXPECT_EQ(io.KeyMap[ImGuiKey_Escape], escape) << "the key is hidden from the one widget only";
  io.AddInputCharactersUTF8("!");
  draw();
  EXPECT_EQ(field.Text(), "old and new!");
}

// ImGui holds 16-bit characters: an emoji would turn into U+FFFD as soon as
// the field takes the focus. It stands in ImGui's buffer as a private-use
// character, distinct from one the text holds itself, and comes back out
// when the text is read, typed beside, inserted or copied.
TEST_F(TextFieldTest, CharactersBeyondTheBasicPlaneSurviveTheFocus) {
  ASSERT_TRUE(ui_.Ready());
  TextField field(2000);
  field.SetMultiline(500);
  field.SetEnterForNewLine();
  const std::string note = "Backup \xf0\x9f\x99\x82 ok \xee\x80\x80";  // 🙂, U+E000
  field.SetText(note);
  const auto draw = [&] {
    TextField::Events events;
    ui_.Frame([&] { events = field.DrawLines("note", ImVec2(300, 80), "hint", true); });
    return events;
  };
  field.TakeFocus();
  draw();
  EXPECT_FALSE(draw().Changed);
  ASSERT_TRUE(field.Focused());
  EXPECT_EQ(field.Text(), note);

  // The caret is at the start.
  ImGui::GetIO().AddInputCharactersUTF8("!");
  draw();
  EXPECT_EQ(field.Text(), "!" + note);
  field.Insert("\xf0\x9f\x98\x80\xf0\x9f\x99\x82");  // 😀🙂
  draw();
  draw();
  EXPECT_EQ(field.Text(), "!\xf0\x9f\x98\x80\xf0\x9f\x99\x82" + note);

  // The byte limit counts the characters, not their stand-ins.
  TextField small(8);
  small.TakeFocus();
  ui_.Frame([&] { small.Draw("small", 300, "", true); });
  ui_.Frame([&] { small.Draw("small", 300, "", true); });
  ASSERT_TRUE(small.Focused());
  small.SetText("\xf0\x9f\x99\x82\xf0\x9f\x98\x80");  // 8 bytes, 6 as stand-ins
  ui_.Frame([&] { small.Draw("small", 300, "", true); });
  ImGui::GetIO().AddInputCharactersUTF8("x");
  ui_.Frame([&] { small.Draw("small", 300, "", true); });
  ui_.Frame([&] { small.Draw("small", 300, "", true); });
  EXPECT_EQ(small.Text(), "\xf0\x9f\x99\x82\xf0\x9f\x98\x80");
}

// A copy out of a read-only text (the details panel) gives the characters
// themselves, not their stand-ins.
TEST_F(TextFieldTest, ACopyFromAReadOnlyTextKeepsAnEmoji) {
  ASSERT_TRUE(ui_.Ready());
  static std::string copied;
  copied.clear();
  ImGuiIO& io = ImGui::GetIO();
  io.SetClipboardTextFn = [](void*, const char* text) { copied = text; };
  TextField field;
  field.SetMultiline(1000);
  field.SetReadOnly(true);
  const std::string text = "Host \xf0\x9f\x96\xa5 \xee\x80\x80\nOS";  // 🖥, U+E000
  field.SetText(text);
  const auto draw = [&] {
    ui_.Frame([&] { field.DrawLines("details", ImVec2(300, 80), "", true); });
  };
  field.TakeFocus();
  draw();
  draw();
  ASSERT_TRUE(field.Focused());
  field.SelectAll();
  const int c_key = 42;
  io.KeyMap[ImGuiKey_C] = c_key;
  io.KeyCtrl = true;
  io.KeysDown[c_key] = true;
  draw();
  io.KeysDown[c_key] = false;
  io.KeyCtrl = false;
  draw();
  EXPECT_EQ(copied, text);
  EXPECT_EQ(field.Text(), text);
}

// A masked field with a limit in characters (a password): typed text stays
// within the limit, and a wipe empties every copy, the toolkit's edit state
// included, and lets the focus go.
TEST_F(TextFieldTest, AMaskedFieldIsWipedFromTheEditState) {
  ASSERT_TRUE(ui_.Ready());
  TextField field;
  field.SetMasked(true);
  field.SetMaxChars(4);
  Click(field, 10);
  ASSERT_TRUE(field.Focused());
  // Two-byte characters count once each.
  EXPECT_TRUE(Type(field,
                   "s\xc3\xa9"
                   "cr\xc3\xa9"
                   "t")
                  .Changed);
  EXPECT_EQ(field.Text(),
            "s\xc3\xa9"
            "cr");
  ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetActiveID());
  ASSERT_NE(state, nullptr);
  ASSERT_GT(state->TextW.Size, 0);

  field.Wipe();
  EXPECT_EQ(field.Text(), "");
  for (int i = 0; i < state->TextW.Size; ++i) EXPECT_EQ(state->TextW[i], 0) << i;
  for (int i = 0; i < state->InitialTextA.Size; ++i) EXPECT_EQ(state->InitialTextA[i], 0) << i;
  EXPECT_FALSE(Draw(field).Changed);
  EXPECT_FALSE(field.Focused());
  EXPECT_EQ(field.Text(), "");
}

// A masked field that loses the focus leaves no copy in the toolkit's edit
// state; a field set in the body font is as high as that font.
TEST_F(TextFieldTest, AMaskedFieldThatLetsGoWipesTheEditState) {
  ASSERT_TRUE(ui_.Ready());
  TextField field;
  field.SetMasked(true);
  Click(field, 10);
  ASSERT_TRUE(Type(field, "hunter2").Changed);
  const ImGuiID item = ImGui::GetActiveID();
  ImGuiInputTextState* state = ImGui::GetInputTextState(item);
  ASSERT_NE(state, nullptr);
  // A click beside the field.
  ui_.Pointer(350, 50, true);
  Draw(field);
  ui_.Pointer(350, 50, false);
  Draw(field);
  EXPECT_FALSE(field.Focused());
  EXPECT_EQ(field.Text(), "hunter2");
  ASSERT_EQ(ImGui::GetInputTextState(item), state);
  for (int i = 0; i < state->TextW.Size; ++i) EXPECT_EQ(state->TextW[i], 0) << i;
  for (int i = 0; i < state->InitialTextA.Size; ++i) EXPECT_EQ(state->InitialTextA[i], 0) << i;
}

TEST_F(TextFieldTest, TheFontSetsTheFieldsHeight) {
  ASSERT_TRUE(ui_.Ready());
  for (const FontRole role : {FontRole::kSmall, FontRole::kBody}) {
    TextField field;
    field.SetFont(role);
    float height = 0;
    ui_.Frame([&] {
      field.Draw("sized", 300, "hint", true);
      height = ImGui::GetItemRectSize().y;
    });
    EXPECT_FLOAT_EQ(height, FontFor(role)->FontSize) << static_cast<int>(role);
  }
}

}  // namespace
}  // namespace quarn::toolkit
