/*
 * Keeps the latest profile received per identity and writes it to the stores on a thread of its
 * own. Receive puts a profile in a pending map and wakes the thread, which takes the whole map at
 * once and writes it without holding the lock; Close ends the thread after a last batch. The free
 * functions merge saved profiles with listed reports and give a text for noticing changes.
 */
#include "client/cmd/quarn-remote-client/profile_writer.h"

#include <arpa/inet.h>

#include <array>
#include <utility>

#include "internal/base/log.h"
#include "internal/relay/merge.h"

namespace quarn::remote_client {

namespace {

const base::Logger kProfileWriterLog{"PROFILE"};
const base::Logger kProfileSettingsLog{"SETTINGS"};

}  // namespace

// The first IPv4 address of any network wins, even after an IPv6 one; otherwise the first IPv6
// address that is not link-local, and empty when there is neither.
std::string ProfileIP(const profile::Profile& p) {
  std::string v6;
  for (const profile::Network& n : p.Networks) {
    for (const std::string& text : n.IPs) {
      std::array<unsigned char, 16> bytes{};
      if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return text;
      if (!v6.empty()) continue;
      // inet_pton rejects a zone suffix: "fe80::1%eth0" is parsed as "fe80::1", then skipped below
      // as link-local (fe80::/10).
      const std::string bare = text.substr(0, text.find('%'));
      if (inet_pton(AF_INET6, bare.c_str(), bytes.data()) != 1) continue;
      const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
      if (!link_local) v6 = bare;
    }
  }
  return v6;
}

ProfileWriter::ProfileWriter(std::shared_ptr<computers::Store> store,
                             std::shared_ptr<preferences::WindowStore> settings,
                             std::function<void()> invalidate)
    : store_(std::move(store)),
      settings_(std::move(settings)),
      invalidate_(std::move(invalidate)) {}

ProfileWriter::~ProfileWriter() { Close(); }

void ProfileWriter::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void ProfileWriter::Receive(std::string_view identity, const profile::Profile& p) {
  if (!identity.starts_with("key:")) return;
  computers::ProfileRecord record{p, std::chrono::system_clock::now(), std::string(identity)};
  const std::string ip = ProfileIP(p);
  {
    const std::lock_guard lock(mu_);
    // After Close nothing is written again, nor a window redrawn: the
    // application may be going away.
    if (stop_) return;
    // A newer profile replaces one not yet written, so a burst for one identity costs one write.
    pending_.insert_or_assign(std::string(identity), std::move(record));
    // A profile without a usable address leaves the earlier one in place.
    if (!ip.empty()) ips_.insert_or_assign(std::string(identity), ip);
    signalled_ = true;
  }
  wake_.notify_one();
}

std::string ProfileWriter::IP(std::string_view key) const {
  const std::lock_guard lock(mu_);
  const auto it = ips_.find(key);
  return it == ips_.end() ? std::string() : it->second;
}

// Can be called again: the second call finds no thread to join and an empty batch.
void ProfileWriter::Close() {
  {
    const std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    writeBatch();  // never started: still keep what arrived
  }
}

void ProfileWriter::run() {
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return signalled_ || stop_; });
      signalled_ = false;
      // Read before the batch is taken: Receive adds nothing once stop_ is set, so the batch
      // written after seeing it is the last.
      stopping = stop_;
    }
    writeBatch();
    if (stopping) return;
  }
}

void ProfileWriter::writeBatch() {
  std::map<std::string, computers::ProfileRecord> batch;
  {
    const std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  if (batch.empty()) return;
  for (const auto& [key, record] : batch) {
    if (store_) {
      if (auto saved = store_->SetProfile(key, record.Received, record.Profile); !saved) {
        kProfileWriterLog.Printf("save: {}", saved.error());
      } else {
        revision_.fetch_add(1);
      }
    }
    if (settings_) {
      if (auto stored = settings_->RecentIP(key, ProfileIP(record.Profile)); !stored) {
        kProfileSettingsLog.Printf("recent address: {}", stored.error());
      }
    }
  }
  if (invalidate_) invalidate_();
}

std::map<std::string, computers::ProfileRecord> WithReports(
    const std::map<std::string, computers::ProfileRecord>& saved,
    const std::vector<discovery::Service>& listed, computers::Time now) {
  std::map<std::string, computers::ProfileRecord> out = saved;
  for (const discovery::Service& s : listed) {
    if (!s.Report) continue;
    const std::string identity = computers::Identity(s.Name);
    // A report without a time counts as received now.
    const computers::Time at = s.ReportedAt == base::WallTime{} ? now : s.ReportedAt;
    computers::ProfileRecord& record = out[identity];
    // An empty Key marks the entry that operator[] has just created.
    if (record.Key.empty()) {
      record = computers::ProfileRecord{*s.Report, at, "relay"};
    } else if (at > record.Received) {
      record.Profile = relay::Overlay(record.Profile, *s.Report);
      record.Received = at;
    }
  }
  return out;
}

std::string ProfileSignature(const std::vector<discovery::Service>& listed,
                             std::uint64_t revision) {
  std::string out;
  for (const discovery::Service& s : listed) {
    out += computers::Identity(s.Name);
    // Ends each identity, so that "ab", "c" and "a", "bc" give different texts.
    out += '\0';
  }
  out += std::to_string(revision);
  return out;
}

}  // namespace quarn::remote_client
