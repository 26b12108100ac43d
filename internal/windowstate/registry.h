// One window per computer: the aliases under which a window reaches its
// computer ("address:host:port", "service:name", "key:fingerprint",
// "debug-address:remote"), reserved before it dials and bound once the agent's
// key is known, so a second attempt at the same computer finds its owner.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quarn::windowstate {

// W is a small copyable handle that names a window (a pointer, say) and that
// std::hash accepts. The registry never dereferences it. Every operation
// takes the registry's own mutex and calls nothing outside it.
template <class W>
class Registry {
 public:
  // The first alias already held decides: (its owner, false). Otherwise
  // every non-empty alias becomes the window's: (window, true). An empty
  // alias is looked up but never stored. A window reserved again keeps the
  // aliases it already had, so Remove still finds them all.
  std::pair<W, bool> Reserve(W window, const std::vector<std::string>& aliases) {
    std::lock_guard lock(mu_);
    for (const auto& alias : aliases) {
      if (auto it = aliases_.find(alias); it != aliases_.end()) return {it->second, false};
    }
    auto& set = entries_[window];
    for (const auto& alias : aliases) {
      if (alias.empty()) continue;
      aliases_[alias] = window;
      set.insert(alias);
    }
    return {window, true};
  }

  // Adds one alias to a reserved window: (window, true). A window without an
  // entry gives (window, false). When another window B holds the alias, all
  // of this window's aliases move to B, this window's entry ends, and the
  // result is (B, false).
  std::pair<W, bool> Bind(W window, const std::string& alias) {
    std::lock_guard lock(mu_);
    auto entry = entries_.find(window);
    if (entry == entries_.end()) return {window, false};
    if (auto it = aliases_.find(alias); it != aliases_.end() && it->second != window) {
      W owner = it->second;
      auto moved = std::move(entry->second);
      entries_.erase(entry);
      auto& target = entries_[owner];
      for (const auto& a : moved) {
        aliases_[a] = owner;
        target.insert(a);
      }
      return {owner, false};
    }
    if (alias.empty()) return {window, true};
    aliases_[alias] = window;
    entry->second.insert(alias);
    return {window, true};
  }

  // Forgets the window and those of its aliases it still owns.
  void Remove(W window) {
    std::lock_guard lock(mu_);
    auto entry = entries_.find(window);
    if (entry == entries_.end()) return;
    for (const auto& alias : entry->second) {
      if (auto it = aliases_.find(alias); it != aliases_.end() && it->second == window) {
        aliases_.erase(it);
      }
    }
    entries_.erase(entry);
  }

  // The window holding an alias, and whether one does.
  std::pair<W, bool> Owner(const std::string& alias) {
    std::lock_guard lock(mu_);
    if (auto it = aliases_.find(alias); it != aliases_.end()) return {it->second, true};
    return {W{}, false};
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, W> aliases_;                      // guarded by mu_
  std::unordered_map<W, std::unordered_set<std::string>> entries_;  // guarded by mu_
};

}  // namespace quarn::windowstate
