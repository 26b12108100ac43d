/*
 * Exercises the registry with pointers to local windows as handles, following aliases as they are
 * reserved, moved to another window and released. Owner serves as the probe: after each step it
 * shows which window an alias leads to, or that it is free.
 */
#include "internal/windowstate/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::windowstate {
namespace {

struct Window {
  std::string Name;
};

using Reg = Registry<Window*>;

TEST(RegistryTest, ReserveRefusesAnyHeldAliasAndNeverStoresAnEmptyOne) {
  Window a{"a"}, b{"b"};
  Reg r;
  EXPECT_EQ(r.Reserve(&a, {"address:h:4771", "", "service:h"}), std::make_pair(&a, true));
  EXPECT_FALSE(r.Owner("").second);

  // The first held alias in list order decides, even after free ones.
  EXPECT_EQ(r.Reserve(&b, {"address:x:1", "service:h"}), std::make_pair(&a, false));
  // Reserve looks up the whole list before it stores anything, so the free alias ahead of the held
  // one is not taken.
  EXPECT_FALSE(r.Owner("address:x:1").second) << "a refused reservation stores nothing";
  EXPECT_EQ(r.Reserve(&b, {"", "address:x:1"}), std::make_pair(&b, true));
}

TEST(RegistryTest, BindMovesTheLoserToTheOwnerOfTheKey) {
  Window a{"a"}, b{"b"}, stranger{"s"};
  Reg r;
  ASSERT_TRUE(r.Reserve(&a, {"address:one:4771"}).second);
  ASSERT_TRUE(r.Reserve(&b, {"address:two:4771", "service:two"}).second);

  EXPECT_EQ(r.Bind(&a, "key:k"), std::make_pair(&a, true));
  EXPECT_EQ(r.Bind(&a, "key:k"), std::make_pair(&a, true)) << "binding twice is harmless";
  // Only Reserve creates an entry, and Bind gives up before storing when the window has none.
  EXPECT_EQ(r.Bind(&stranger, "key:z"), std::make_pair(&stranger, false));
  EXPECT_FALSE(r.Owner("key:z").second);

  // b reaches the same agent: its aliases now lead to a.
  EXPECT_EQ(r.Bind(&b, "key:k"), std::make_pair(&a, false));
  EXPECT_EQ(r.Owner("address:two:4771"), std::make_pair(&a, true));
  EXPECT_EQ(r.Owner("service:two"), std::make_pair(&a, true));
  EXPECT_EQ(r.Bind(&b, "key:other"), std::make_pair(&b, false)) << "b has no entry any more";

  // Removing the loser frees nothing; removing the owner frees everything.
  r.Remove(&b);
  // The move ended b's entry, so Remove returned early and the moved aliases stayed with a.
  EXPECT_EQ(r.Owner("address:two:4771"), std::make_pair(&a, true));
  r.Remove(&a);
  for (const char* alias : {"address:one:4771", "address:two:4771", "service:two", "key:k"}) {
    EXPECT_FALSE(r.Owner(alias).second) << alias;
  }
  // With its old alias free again, b can start over with a new reservation.
  EXPECT_TRUE(r.Reserve(&b, {"address:two:4771"}).second);
}

TEST(RegistryTest, RemoveLeavesAliasesAnotherWindowOwns) {
  Window a{"a"}, b{"b"};
  Reg r;
  ASSERT_TRUE(r.Reserve(&a, {"address:h:4771"}).second);
  r.Remove(&a);
  // The first Remove freed the alias for b and ended a's entry, so the second one finds no entry
  // and never looks at the alias.
  ASSERT_TRUE(r.Reserve(&b, {"address:h:4771"}).second);
  r.Remove(&a);  // a second close of a: b keeps its alias
  EXPECT_EQ(r.Owner("address:h:4771"), std::make_pair(&b, true));
}

TEST(RegistryTest, ASecondReservationKeepsTheFirstAliasesRemovable) {
  Window a{"a"};
  Reg r;
  ASSERT_TRUE(r.Reserve(&a, {"address:h:4771"}).second);
  // The second call has to name a new alias, since Reserve refuses a held one even to its own
  // holder. It adds to the window's existing set; replacing that set would leave "address:h:4771"
  // held after Remove.
  ASSERT_TRUE(r.Reserve(&a, {"service:h"}).second);
  r.Remove(&a);
  EXPECT_FALSE(r.Owner("address:h:4771").second);
  EXPECT_FALSE(r.Owner("service:h").second);
}

}  // namespace
}  // namespace quarn::windowstate
