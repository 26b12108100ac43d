/*
 * Runs the warning against real pin files in a temporary state directory. Most tests put a change
 * on the page, record clicks directly, call the update once as a frame would, and then check both
 * the page's fields and the stored pin. The last test draws the card without a display and presses
 * its buttons by position, which covers the step from pointer to recorded click.
 */
#include "client/cmd/quarn-remote-client/identity_warning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Three distinct 64-character keys: A is the pinned one, B the one on the card, and C one trusted
// elsewhere in the meantime.
const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');
const std::string kKeyC(64, 'c');
constexpr std::string_view kIdentity = "service:office-pc";

// Key A is the previous key and key B the received one; the closing false makes it a changed key,
// not a first use.
transport::IdentityChangedError changedKey() {
  return {std::string(kIdentity), kKeyA, kKeyB, kKeyB, std::string(64, 'e'), false};
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A page of an application whose state directory is a temporary one; the
// pins are real files in its "fingerprints" folder.
class IdentityWarningTest : public ::testing::Test {
 protected:
  // The expected strings are English, so the language is fixed before each test.
  IdentityWarningTest() { i18n::Set("en"); }

  void show(const transport::IdentityChangedError& change) {
    // Stored as a typed error, since the page finds the change again through As().
    page_.IdentityChange = base::Error::Typed(change);
    page_.ChangedAddress = "office-pc.local";
  }
  fs::path pinPath() const { return pins_.PinPath(kIdentity); }
  fs::path lockPath() const { return fs::path(pinPath().string() + ".lock"); }
  // Pins key A as a first connection does.
  void pinA() { ASSERT_TRUE(pins_.Check(kIdentity, kKeyA, std::string(64, 'd'), false)); }
  // One click and one update stand for one frame; clicks recorded before the call are handled in
  // that same update.
  void trust() {
    page_.TrustNew.Click();
    UpdateIdentityWarning(page_);
  }

  // Order matters here: the application is built from the fixture, the page points to the
  // application, and pins_ opens the folder below the fixture's directory.
  testing::AppFixture fx_;
  ViewerApplication app_{fx_.Services(), fx_.Runner};
  DiscoveryUI page_{&app_};
  transport::Pins pins_{fx_.Dir.Path() / "fingerprints"};
};

TEST_F(IdentityWarningTest, TheTextsOfAFirstUseAndOfAChangedKey) {
  transport::IdentityChangedError first{"outside:pc", "", kKeyB, kKeyB, "", true};
  const WarningTexts f = IdentityWarningTexts(first);
  EXPECT_EQ(f.Title, "Not in your home group");
  EXPECT_EQ(f.Body, "Verify this computer’s fingerprint before connecting.\nFingerprint: " + kKeyB);
  EXPECT_EQ(f.Trust, "Trust and connect");
  const WarningTexts c = IdentityWarningTexts(changedKey());
  EXPECT_EQ(c.Title, "This computer’s identity changed");
  EXPECT_THAT(c.Body, HasSubstr("\nPrevious: " + kKeyA + "\nNew: " + kKeyB));
  EXPECT_EQ(c.Trust, "Trust new identity");
}

TEST_F(IdentityWarningTest, TrustingAFirstUsePinsTheKeyAndAsksForTheReconnect) {
  const std::string identity = "outside:office-pc";
  show({identity, "", kKeyB, kKeyB, std::string(64, 'e'), true});
  // A leftover error from something else shows that success clears the line, whatever put it
  // there.
  page_.Notes.StoreError = "Could not save the computer view.";
  trust();
  EXPECT_FALSE(page_.IdentityChange) << "the card goes";
  EXPECT_TRUE(page_.TrustAccepted);
  EXPECT_EQ(page_.SelectedAddress, "office-pc.local");
  EXPECT_EQ(page_.SelectedIdentity, identity);
  EXPECT_EQ(page_.Notes.StoreError, "");
  struct stat st {};
  ASSERT_EQ(::stat(pins_.PinPath(identity).c_str(), &st), 0);
  // The pin file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Checking the same key again succeeds only if the trust really stored it.
  EXPECT_TRUE(pins_.Check(identity, kKeyB, std::string(64, 'e'), true)) << "pinned";
}

TEST_F(IdentityWarningTest, ALockYoungerThanAMinuteKeepsTheCardAndAnOlderOneIsTakenOver) {
  ASSERT_NO_FATAL_FAILURE(pinA());
  show(changedKey());
  // An empty file is enough to act as the lock; having just been written, it counts as held by
  // another window.
  std::ofstream(lockPath()) << "";
  trust();
  ASSERT_TRUE(page_.IdentityChange) << "the card stays";
  EXPECT_FALSE(page_.TrustAccepted);
  // Only the start is compared, as the rest of the message varies.
  EXPECT_THAT(page_.Notes.StoreError, StartsWith("another identity update may be in progress: "));
  EXPECT_TRUE(pins_.Check(kIdentity, kKeyA, "", false)) << "the pin is as it was";

  // Backdating the lock by 120 s puts it past the one-minute limit without waiting, and the click
  // on the card that stayed now succeeds.
  fs::last_write_time(lockPath(), fs::file_time_type::clock::now() - std::chrono::seconds(120));
  trust();
  EXPECT_FALSE(page_.IdentityChange);
  EXPECT_TRUE(page_.TrustAccepted);
  EXPECT_EQ(page_.Notes.StoreError, "");
  EXPECT_FALSE(fs::exists(lockPath()));
  EXPECT_TRUE(pins_.Check(kIdentity, kKeyB, "", false));
}

TEST_F(IdentityWarningTest, APinChangedSinceTheWarningIsNotReplaced) {
  ASSERT_NO_FATAL_FAILURE(pinA());
  // The card still says that A is replaced by B.
  show(changedKey());
  // Another window trusted key C meanwhile.
  ASSERT_TRUE(pins_.TrustReplacement({std::string(kIdentity), kKeyA, kKeyC, kKeyC, "", false}));
  // Taken after key C is stored, so the comparison below would show any write by the refused
  // trust.
  const std::string pinned = readFile(pinPath());
  trust();
  EXPECT_EQ(page_.Notes.StoreError, "identity changed again; reconnect and review the new warning");
  EXPECT_TRUE(page_.IdentityChange);
  EXPECT_FALSE(page_.TrustAccepted);
  EXPECT_EQ(readFile(pinPath()), pinned) << "nothing written";

  // Cancel drops the card and its error line.
  page_.CancelTrust.Click();
  // Cancel has to work after a failed trust too, or the card could not be dismissed.
  UpdateIdentityWarning(page_);
  EXPECT_FALSE(page_.IdentityChange);
  EXPECT_EQ(page_.Notes.StoreError, "");
}

TEST_F(IdentityWarningTest, CancelAndTrustInOneFrameTrustNothing) {
  ASSERT_NO_FATAL_FAILURE(pinA());
  show(changedKey());
  page_.CancelTrust.Click();
  // The helper adds the trust click to the waiting Cancel, so the one update inside it sees both.
  trust();
  EXPECT_FALSE(page_.IdentityChange);
  EXPECT_FALSE(page_.TrustAccepted);
  EXPECT_TRUE(pins_.Check(kIdentity, kKeyA, "", false)) << "still key A";
}

// The card's buttons in a frame: Cancel, 10 dp, the trust button, at the
// bottom of the card; no card, no room.
TEST_F(IdentityWarningTest, TheCardsButtonsRecordTheirClicks) {
  toolkit::testing::HeadlessImGui ui(ImVec2(800, 600));
  ASSERT_TRUE(ui.Ready());
  ImVec2 size;
  const auto frame = [&] {
    ui.Frame([&] {
      ImGui::SetCursorScreenPos(ImVec2(0, 0));
      size = IdentityWarning(page_, ui.Scale(), 600);
    });
  };
  // Without a change the card must take no height.
  frame();
  EXPECT_EQ(size.y, 0);
  show(changedKey());
  frame();
  ASSERT_GT(size.y, 0);
  // A button is as wide as its label plus 28 px, 14 on each side at scale 1.
  const auto width = [](std::string_view t) {
    ImFont* f = toolkit::FontFor(toolkit::FontRole::kSmall);
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, t.data(), t.data() + t.size()).x + 28;
  };
  // Counted up from the returned height: the 18 px gap below the card, the 18 px padding, then 18
  // px to the middle of the button row.
  const float row = size.y - 18 - 18 - 18;  // margin, inset, half a button
  // Padding, the Cancel button and the 10 px gap lead to the trust button's edge; 20 more lands
  // inside it.
  const float trust_x = 18 + width("Cancel") + 10 + 20;
  for (const float x : {18.0f + 10, trust_x}) {
    // ImGui reports a button click on release, so press and release each need a frame of their
    // own.
    ui.Pointer(x, row, true);
    frame();
    ui.Pointer(x, row, false);
    frame();
  }
  // Both clicks are still waiting because this test never calls UpdateIdentityWarning.
  EXPECT_EQ(page_.CancelTrust.Pending, 1);
  EXPECT_EQ(page_.TrustNew.Pending, 1);
}

}  // namespace
}  // namespace quarn::remote_client
