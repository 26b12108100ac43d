// Shared pieces of the updater's tests: a signed release on the loopback
// feed, run options that reach it, fake installed programs and fake
// installations.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quarn-remote-updater/run.h"
#include "internal/base/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/updater/fake_feed.h"

namespace quarn::remote_updater::testing {

// A loopback feed serving signed releases of a Linux package.
class TestFeed {
 public:
  TestFeed() { Publish("0.71.0", "the linux package"); }

  void Publish(const std::string& version, const std::string& package) {
    Server.ServeRelease(
        updater::testing::MakeRelease(Keys, Server.BaseURL(), version, {{"linux-amd64", package}}));
  }

  // Options whose feed is this one, trusted through its CA in the client.
  RunOptions Options() const {
    RunOptions o;
    o.Feed = {Server.BaseURL(), Keys.Fingerprint()};
    o.Client = updater::NewHTTPClient({.ExtraRootCAs = Server.CAPEM()});
    return o;
  }

  const updater::testing::ReleaseKeys& Keys = updater::testing::ReleaseKeys::Shared();
  updater::testing::FakeFeed Server;
};

// Writes an executable shell script.
inline void WriteScript(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(base::files::WriteAtomic(path, "#!/bin/sh\n" + body + "\n", 0755));
}

// A program that prints `line` for --version.
inline void WriteVersionProgram(const std::filesystem::path& path, const std::string& line) {
  WriteScript(path, "echo '" + line + "'");
}

// What a fake installation was asked, shared with the test after the run
// has dropped the installation.
struct FakeInstallState {
  LocalRelease Local{"0.70.1", false};
  std::vector<std::string> Calls;
  std::filesystem::path Root;
  std::string HistoryFile;
  base::Status ApplyResult = base::Ok();
  // Seen inside Apply: the package and its folder.
  std::filesystem::path Package;
  bool StagingPrivateDuringApply = false;
  std::string PackageContent;
  // Whether the staging directory was gone when the lock was released.
  bool StagingGoneAtUnlock = false;
  std::filesystem::path Staging;
};

class FakeInstallation final : public Installation {
 public:
  explicit FakeInstallation(std::shared_ptr<FakeInstallState> s) : s_(std::move(s)) {}

  base::Status Apply(const base::Context&, const std::filesystem::path& package,
                     const std::string& installed_version, const std::string& release_version,
                     const std::function<void()>& installed) override {
    s_->Calls.push_back("Apply " + installed_version + " " + release_version);
    s_->Package = package;
    struct stat st {};
    s_->StagingPrivateDuringApply =
        ::stat(package.parent_path().c_str(), &st) == 0 && (st.st_mode & 07777) == 0700;
    s_->PackageContent = base::files::ReadFile(package).value_or("");
    installed();
    return s_->ApplyResult;
  }
  base::Result<updater::History> History() override {
    s_->Calls.push_back("History");
    return updater::History{s_->HistoryFile, ""};
  }
  base::Result<std::function<void()>> Lock() override {
    s_->Calls.push_back("Lock");
    auto s = s_;
    return std::function<void()>([s] {
      s->StagingGoneAtUnlock = s->Staging.empty() || !std::filesystem::exists(s->Staging);
      s->Calls.push_back("Unlock");
    });
  }
  base::Status RecoverUpdate() override {
    s_->Calls.push_back("RecoverUpdate");
    return base::Ok();
  }
  base::Result<std::filesystem::path> StagingDirectory() override {
    s_->Calls.push_back("StagingDirectory");
    s_->Staging = s_->Root / ".quarn-remote-update-1";
    std::filesystem::create_directory(s_->Staging);
    std::filesystem::permissions(s_->Staging, std::filesystem::perms::owner_all);
    return s_->Staging;
  }
  base::Result<LocalRelease> Version() override {
    s_->Calls.push_back("Version");
    return s_->Local;
  }

 private:
  std::shared_ptr<FakeInstallState> s_;
};

}  // namespace quarn::remote_updater::testing
