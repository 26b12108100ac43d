/*
 * Runs a membership through its whole life: issued by a group, saved, loaded as an identity,
 * damaged and removed. SetUp leaves a valid file in a fresh directory, and each test then changes
 * one thing, such as the local key, the time, the purpose or the file's content, and checks which
 * error comes back.
 */
#include "internal/homegroup/membership.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "internal/base/files.h"
#include "internal/homegroup/group.h"
#include "internal/homegroup/homegroup_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::homegroup {
namespace {

using namespace homegroup::testing;
using namespace std::chrono_literals;
using base::WallTime;

constexpr const char* kFile = "home-viewer.json";

class MembershipTest : public ::testing::Test {
 protected:
  // The root has one year left, so the member certificate issued here ends with it and not after
  // fifteen years.
  void SetUp() override {
    auto group = ParseGroup(GroupFile(root_), now_);
    ASSERT_TRUE(group);
    auto issued = (*group)->Issue(Purpose::kClientAuth, now_, KeyPairOf(local_));
    ASSERT_TRUE(issued);
    issued_ = *issued;
    ASSERT_TRUE(Save(dir_.Path(), kFile, issued_.RootDER, issued_.MemberDER));
  }

  base::Result<std::shared_ptr<const Identity>> load(const testkit::Cert& local,
                                                     Purpose purpose = Purpose::kClientAuth,
                                                     WallTime now = {}) {
    // A default WallTime stands for now_, so the clock's epoch itself can't be passed as a time.
    return Load(dir_.Path(), kFile, purpose, now == WallTime{} ? now_ : now, KeyPairOf(local));
  }

  WallTime now_ = std::chrono::system_clock::now();
  testkit::Cert root_ = testkit::MakeCert(RootSpec(24h * 365));
  testkit::Cert local_ = LocalIdentity();
  testkit::TempDir dir_;
  Issued issued_;
};

TEST_F(MembershipTest, SavedMembershipLoadsAsIdentity) {
  auto id = load(local_);
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_NE(*id, nullptr);
  EXPECT_EQ((*id)->ID, testkit::Sha256Hex(root_.DER));
  EXPECT_EQ((*id)->ID, (Membership{issued_.RootDER, issued_.MemberDER}.ID()));
  EXPECT_EQ((*id)->Certificate.CertDER(), issued_.MemberDER);
  // Pointer equality: the loaded identity shares the local key object and doesn't hold a copy.
  EXPECT_EQ((*id)->Certificate.Key(), local_.Key.get());
  ASSERT_EQ((*id)->Roots.Certificates().size(), 1u);

  // The file is the record with both certificates in base64.
  auto text = base::files::ReadFile(dir_ / kFile);
  auto parsed = ParseMembership(*text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->RootDER, issued_.RootDER);
  EXPECT_EQ(parsed->LeafDER, issued_.MemberDER);
  // Pins the exact bytes, including field order and the absence of blanks, because another program
  // reads this file too.
  EXPECT_EQ(*text, "{\"RootDER\":\"" + base::Base64Encode(issued_.RootDER) + "\",\"LeafDER\":\"" +
                       base::Base64Encode(issued_.MemberDER) + "\"}");
  EXPECT_EQ(*base::files::Mode(dir_ / kFile), 0600u);
}

TEST_F(MembershipTest, FailedSaveKeepsNoTemporaryFile) {
  // A non-empty directory where the file should go makes the final rename fail.
  std::filesystem::create_directories(dir_ / "taken" / "inside");
  // The write gets as far as the temporary file before the rename fails, so this covers the
  // cleanup after it. Only the file from SetUp and the directory may remain.
  auto st = Save(dir_.Path(), "taken", issued_.RootDER, issued_.MemberDER);
  ASSERT_FALSE(st);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{kFile, "taken"}));
}

TEST_F(MembershipTest, LoadRefusesMembershipsThatNoLongerHold) {
  // A second LocalIdentity has the same name but a new key, so the match must rest on the key.
  auto other_key = load(LocalIdentity());
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().Message(), "the home certificate does not match the local identity");

  // 400 days is past the root's 365, and as the root is checked before the member, the error names
  // the CA.
  auto expired = load(local_, Purpose::kClientAuth, now_ + 24h * 400);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "invalid or expired home CA");

  auto wrong_purpose = load(local_, Purpose::kServerAuth);
  ASSERT_FALSE(wrong_purpose);
  EXPECT_TRUE(base::Is(wrong_purpose.error(), ErrOtherGroup));

  // This root is a valid self-signed CA apart from its key type, so it gets past the other root
  // checks to the one for P-256. The member certificate was issued by another root, but that is
  // never reached.
  testkit::CertSpec ed = RootSpec();
  ed.KeyType = testkit::KeyType::kEd25519;
  testkit::Cert ed_root = testkit::MakeCert(ed);
  auto bad_key = Membership{ed_root.DER, issued_.MemberDER}.Identity(Purpose::kClientAuth,
                                                                     KeyPairOf(local_), now_);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().Message(), "invalid home CA key");
}

TEST_F(MembershipTest, DamagedFilesAreInvalid) {
  // 8193 blanks, one over the limit, are refused for their size before any decoding.
  const std::string too_long(8193, ' ');
  // In turn: no JSON, a value that isn't base64, and a complete record followed by stray text.
  for (const std::string& text : {std::string("not json"), std::string("{\"RootDER\":\"*\"}"),
                                  std::string("{\"RootDER\":\"\",\"LeafDER\":\"\"} x"), too_long}) {
    std::ofstream(dir_ / kFile, std::ios::binary | std::ios::trunc) << text;
    auto got = load(local_);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidMembership)) << got.error().Message();
  }
  // A file that parses but holds no root is an invalid root.
  std::ofstream(dir_ / kFile, std::ios::binary | std::ios::trunc) << "{}";
  auto empty = load(local_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "invalid or expired home CA");
}

TEST_F(MembershipTest, LeaveRemovesAndMissingIsNoMembership) {
  EXPECT_TRUE(Leave(dir_.Path(), kFile));
  // The second call finds no file and must still succeed, so leaving can be repeated.
  EXPECT_TRUE(Leave(dir_.Path(), kFile));
  auto none = load(local_);
  ASSERT_TRUE(none) << none.error().Message();
  // No membership is a success holding a null pointer, so callers must check the pointer as well
  // as the result.
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
}  // namespace quarn::homegroup
