// The five most recent computers: the address list decides membership and
// order; the details are matched to it by the addresses' normal form.
#include "internal/preferences/recent_computers.h"

#include <map>

#include "internal/base/text.h"
#include "internal/computers/sqlite.h"
#include "internal/preferences/window_store.h"
#include "internal/windowstate/address.h"

namespace quarn::preferences {

namespace {

const char* const kSlots[kMaxRecentComputers] = {"0", "1", "2", "3", "4"};

std::vector<RecentComputer> named(const std::vector<RecentComputer>& list) {
  std::vector<RecentComputer> out;
  for (const RecentComputer& c : list) {
    if (c.Named()) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string RecentComputer::QuarnID() const {
  if (base::text::RuneCount(Key) < 6) return "";
  std::string_view first = base::text::TruncateRunes(Key, 3);
  std::string_view second =
      base::text::TruncateRunes(std::string_view(Key).substr(first.size()), 3);
  return std::string(first) + "-" + std::string(second);
}

base::Result<std::vector<std::string>> WindowStore::readRecent() {
  QUARN_ASSIGN_OR_RETURN(computers::TextMap texts, db_->TextSettings(kAddressesScope));
  std::vector<std::string> out;
  for (const char* slot : kSlots) {
    auto it = texts.find(slot);
    if (it != texts.end() && !it->second.empty()) out.push_back(it->second);
  }
  return out;
}

base::Result<std::vector<RecentComputer>> WindowStore::readRecentComputers() {
  QUARN_ASSIGN_OR_RETURN(std::vector<std::string> addresses, readRecent());
  auto read = db_->TextSettings(kRecentComputersScope);
  // Details that do not read (a text longer than the store reads back) count
  // as none: membership and order come from the addresses, and the next save
  // writes all five again.
  if (!read && !computers::sqlite::DamagedText(read.error())) return base::Fail(read.error());
  const computers::TextMap texts = read ? std::move(*read) : computers::TextMap{};
  std::map<std::string, RecentComputer> by_address;
  for (const auto& [slot, value] : texts) {
    // A detail that does not decode is skipped; its address then has no name.
    auto c = base::json::Decode<RecentComputer>(value);
    if (!c || c->Address.empty()) continue;
    by_address.emplace(windowstate::Address(c->Address), std::move(*c));
  }
  std::vector<RecentComputer> out;
  for (const std::string& address : addresses) {
    auto it = by_address.find(windowstate::Address(address));
    RecentComputer c = it == by_address.end() ? RecentComputer{} : it->second;
    c.Address = address;
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::vector<RecentComputer>> WindowStore::RecentComputers() {
  std::lock_guard lock(recent_mu_);
  if (!computers_loaded_) {
    QUARN_ASSIGN_OR_RETURN(std::vector<RecentComputer> all, readRecentComputers());
    computers_ = named(all);
    computers_loaded_ = true;
  }
  return computers_;
}

base::Status WindowStore::Connected(std::string_view address) {
  std::lock_guard lock(mu_);
  QUARN_ASSIGN_OR_RETURN(std::vector<std::string> list, readRecent());
  std::vector<std::string> next = windowstate::SuccessfulAddress(list, address, true);
  computers::TextMap texts;
  for (std::size_t i = 0; i < next.size() && i < kMaxRecentComputers; ++i) {
    texts[kSlots[i]] = next[i];
  }
  QUARN_RETURN_IF_ERROR(db_->SetPreferences(kAddressesScope, {}, texts));
  std::lock_guard recent(recent_mu_);
  computers_loaded_ = false;  // the next RecentComputers reads both lists again
  return base::Ok();
}

base::Status WindowStore::ConnectedComputer(std::string_view address, std::string_view name,
                                            bool relay, bool helvo, std::string_view ip,
                                            std::string_view key) {
  if (address.empty() || name.empty()) return base::Ok();
  std::lock_guard lock(mu_);
  QUARN_ASSIGN_OR_RETURN(std::vector<RecentComputer> current, readRecentComputers());
  std::vector<RecentComputer> next = {RecentComputer{
      .Address = std::string(address),
      .Name = std::string(name),
      .Relay = relay,
      .Helvo = helvo,
      .IP = std::string(ip),
      .Key = std::string(key),
  }};
  const std::string normal = windowstate::Address(address);
  for (RecentComputer& c : current) {
    if (next.size() >= kMaxRecentComputers) break;
    // Entries without a name leave both lists here.
    if (c.Named() && windowstate::Address(c.Address) != normal) next.push_back(std::move(c));
  }
  return saveRecentComputers(next);
}

base::Status WindowStore::RecentIP(std::string_view key_alias, std::string_view ip) {
  constexpr std::size_t kPrefix = 4;  // "key:"
  if (key_alias.size() <= kPrefix || ip.empty()) return base::Ok();
  std::string_view key = key_alias.substr(kPrefix);
  std::lock_guard lock(mu_);
  QUARN_ASSIGN_OR_RETURN(std::vector<RecentComputer> current, readRecentComputers());
  std::vector<RecentComputer> kept = named(current);
  bool changed = false;
  for (RecentComputer& c : kept) {
    if (c.Relay && c.Key == key && c.IP != ip) {
      c.IP = std::string(ip);
      changed = true;
    }
  }
  if (!changed) return base::Ok();
  return saveRecentComputers(kept);
}

base::Status WindowStore::saveRecentComputers(std::vector<RecentComputer> list) {
  computers::TextMap details, addresses;
  for (std::size_t i = 0; i < kMaxRecentComputers; ++i) {
    bool used = i < list.size();
    addresses[kSlots[i]] = used ? list[i].Address : "";
    std::string detail = used ? base::json::Encode(list[i]) : "";
    if (detail.size() > computers::sqlite::kMaxText) {
      // More than a read takes back (an agent's host name of many kilobytes)
      // would fail every later read of the list: the entry keeps its address
      // without a name, and so leaves the list.
      list[i].Name.clear();
      detail.clear();
    }
    details[kSlots[i]] = std::move(detail);
  }
  // Two transactions: should the second fail, membership and order still come
  // from the old address list, and details are matched by normal form.
  QUARN_RETURN_IF_ERROR(db_->SetPreferences(kRecentComputersScope, {}, details));
  QUARN_RETURN_IF_ERROR(db_->SetPreferences(kAddressesScope, {}, addresses));
  std::lock_guard recent(recent_mu_);
  computers_ = named(list);
  computers_loaded_ = true;
  return base::Ok();
}

}  // namespace quarn::preferences
