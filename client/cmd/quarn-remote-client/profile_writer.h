// The system profiles that connected agents send, kept for later: one
// writer per process batches them and stores them from its own thread, so a
// session's control reader never waits for the database; and the page-side
// view that lays newer relay reports over the stored profiles.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/computers/store.h"
#include "internal/discovery/service.h"
#include "internal/preferences/window_store.h"
#include "internal/profile/profile.h"

namespace quarn::remote_client {

// The first IPv4 address of the profile's networks; else the first IPv6
// address that is not link-local, without its zone; else empty.
std::string ProfileIP(const profile::Profile& p);

class ProfileWriter {
 public:
  // `invalidate` redraws every window after a batch.
  ProfileWriter(std::shared_ptr<computers::Store> store,
                std::shared_ptr<preferences::WindowStore> settings,
                std::function<void()> invalidate);
  ~ProfileWriter();
  ProfileWriter(const ProfileWriter&) = delete;
  ProfileWriter& operator=(const ProfileWriter&) = delete;

  // Starts the writer thread; once.
  void Start();
  // Called on a session's control reader: keeps the newest profile per
  // "key:" identity and wakes the writer; other identities, and anything
  // once Close has begun, are ignored.
  void Receive(std::string_view identity, const profile::Profile& p);
  // The last address a key's profile reported; empty when none.
  std::string IP(std::string_view key) const;
  // Writes what is pending and returns after the thread has ended.
  void Close();
  // Profiles stored successfully since start.
  std::uint64_t Revision() const { return revision_.load(); }

 private:
  void run();
  void writeBatch();

  const std::shared_ptr<computers::Store> store_;
  const std::shared_ptr<preferences::WindowStore> settings_;
  const std::function<void()> invalidate_;

  mutable std::mutex mu_;  // never held during a store call or invalidate_
  std::condition_variable wake_;
  std::map<std::string, computers::ProfileRecord> pending_;
  std::map<std::string, std::string, std::less<>> ips_;
  bool signalled_ = false;
  bool stop_ = false;
  std::atomic<std::uint64_t> revision_{0};
  std::thread thread_;
};

// The stored records with the listed entries' relay reports: a report
// without a stored record shows with Key "relay"; one newer than the stored
// profile is laid over it, keeping its Key. A report at the zero time counts
// as `now`. `saved` is not changed.
std::map<std::string, computers::ProfileRecord> WithReports(
    const std::map<std::string, computers::ProfileRecord>& saved,
    const std::vector<discovery::Service>& listed, computers::Time now);

// What a page's saved profiles belong to: the listed store identities in
// order, each followed by a zero byte, then the writer's revision.
std::string ProfileSignature(const std::vector<discovery::Service>& listed, std::uint64_t revision);

}  // namespace quarn::remote_client
