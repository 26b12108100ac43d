/*
 * Checks the life of a ticket file: creation, single use, the age window, refusal of bad names and
 * file types, and the sweep of old files. Most cases call the internal functions with a fixed time
 * and files whose modification times are set by hand, so the limits can be hit to the second. The
 * public functions run on the real clock and are tested with fresh tickets or with one already
 * past its age.
 */
#include "internal/viewerpin/ticket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/viewerpin/viewerpin_internal.h"

namespace quarn::viewerpin {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Well-formed: 64 characters, each a lower-case hexadecimal digit.
const std::string kTicket(64, 'a');

class TicketTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& ticket) const {
    return dir_.Path() / (std::string(kTicketPrefix) + ticket);
  }
  // An empty file whose modification time is `at`.
  fs::path make(const std::string& name, base::WallTime at) const {
    fs::path p = dir_.Path() / name;
    std::ofstream{p};
    // utimensat wants whole seconds and a remainder from 0 to 999999999, access time first and
    // modification time second. A time before 1970 must therefore be a whole second here, or the
    // remainder would be negative.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    struct timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                                {ns / 1000000000, ns % 1000000000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
  }

  testkit::TempDir dir_;
  base::WallTime now_ = base::WallTime(seconds(1767225600));
};

TEST_F(TicketTest, NewTicketIsAPrivateEmptyFileUsedOnce) {
  auto ticket = NewTicket(dir_.Path());
  ASSERT_TRUE(ticket) << ticket.error().Message();
  ASSERT_EQ(ticket->size(), 64u);
  EXPECT_EQ(ticket->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(file(*ticket)));
  EXPECT_EQ(fs::file_size(file(*ticket)), 0u);
  EXPECT_EQ(base::files::Mode(file(*ticket)).value(), 0600u);
  // Issuing another ticket gives a different name and leaves the first one usable, as the next
  // step shows.
  EXPECT_NE(*NewTicket(dir_.Path()), *ticket);

  EXPECT_TRUE(UseTicket(dir_.Path(), *ticket));
  EXPECT_FALSE(fs::exists(file(*ticket)));
  EXPECT_FALSE(UseTicket(dir_.Path(), *ticket));
}

TEST_F(TicketTest, NewTicketFailsWithoutItsDirectory) {
  EXPECT_FALSE(NewTicket(dir_.Path() / "missing"));
}

TEST_F(TicketTest, AgeWindow) {
  struct {
    seconds Offset;  // modification time relative to now
    // The last offset puts the file beyond the 2^32 s limit of modified(). Clamped to 4294967296
    // it is still 2527741696 s ahead of now_, far over the 60 s allowed.
    bool Accepted;
  } cases[] = {{seconds(0), true},          {seconds(-119), true}, {seconds(-120), false},
               {seconds(60), true},         {seconds(61), false},  {seconds(-5000000000), false},
               {seconds(5000000000), false}};
  for (const auto& c : cases) {
    // The name can be reused in each round because the round before consumed its file.
    fs::path p = make(std::string(kTicketPrefix) + kTicket, now_ + c.Offset);
    EXPECT_EQ(internal::useTicketAt(dir_.Path(), kTicket, now_), c.Accepted) << c.Offset.count();
    EXPECT_FALSE(fs::exists(p)) << "consumed even when too old or too new";
  }
}

TEST_F(TicketTest, RefusesMalformedTicketsAndFilesThatAreNotRegular) {
  std::string upper(64, 'A');
  // Upper case, 63 digits, 65 digits and nothing at all. Each gets a fresh file of that name, so
  // the refusal comes from the form and not from a missing file.
  std::string names[] = {upper, kTicket.substr(1), kTicket + "0", ""};
  for (const auto& t : names) {
    make(std::string(kTicketPrefix) + t, now_);
    EXPECT_FALSE(internal::useTicketAt(dir_.Path(), t, now_)) << t;
  }
  // Three characters replace three digits, so the length is still 64 and only the character rule
  // can refuse it.
  EXPECT_FALSE(internal::useTicketAt(dir_.Path(), "../" + kTicket.substr(3), now_));
  EXPECT_TRUE(fs::exists(file(upper))) << "a refused ticket is left alone";

  // The target alone would pass as a fresh regular file; the link is refused because the link
  // itself is examined.
  fs::path target = make("target", now_);
  fs::create_symlink(target, file(kTicket));
  EXPECT_FALSE(internal::useTicketAt(dir_.Path(), kTicket, now_));
  EXPECT_TRUE(fs::exists(target));
  // Frees the name for the directory below.
  fs::remove(file(kTicket));

  fs::create_directory(file(kTicket));
  EXPECT_FALSE(internal::useTicketAt(dir_.Path(), kTicket, now_));
}

TEST_F(TicketTest, CleanRemovesOnlyOldTickets) {
  // The sweep goes by prefix and age, so these names need not be valid tickets. At 119 s a file
  // stays and at 120 s it goes, matching the limit for redeeming.
  fs::path young = make("pin-ticket-young", now_ - seconds(119));
  fs::path old = make("pin-ticket-old", now_ - seconds(120));
  fs::path other = make("other-ticket", now_ - seconds(100000));
  // Lacks the final hyphen of the prefix and so is not taken for a ticket.
  fs::path prefix = make("pin-ticket", now_ - seconds(100000));
  internal::cleanTickets(dir_.Path(), now_);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(prefix));

  // NewTicket runs the clean-up on the real clock.
  fs::path stale =
      make(std::string(kTicketPrefix) + kTicket, std::chrono::system_clock::now() - seconds(120));
  ASSERT_TRUE(NewTicket(dir_.Path()));
  EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace quarn::viewerpin
