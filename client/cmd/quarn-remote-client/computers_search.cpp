/*
 * Matches typed words against the text of each listed computer. The query and the computer's text
 * are lower-cased the same way, and a computer stays when each word occurs somewhere in its text.
 * ListedSearch fetches a fresh list per call and reduces the matches to one, several or none.
 */
#include "client/cmd/quarn-remote-client/computers_search.h"

#include <algorithm>
#include <string>

#include "internal/base/text.h"

namespace quarn::remote_client {

namespace {

std::vector<std::string> words(std::string_view text) {
  const std::string lower = base::text::ToLowerFull(text);
  std::vector<std::string> out;
  std::string word;
  for (std::size_t pos = 0; pos < lower.size();) {
    const base::text::Rune r = base::text::DecodeRune(lower, pos);
    if (base::text::IsSpace(r.Value)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word.
      word.clear();
    } else {
      word.append(lower, pos, r.Size);
    }
    pos += r.Size;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The newline after each part keeps a match inside one field, since a search word holds no white
// space: host "pc1" and name "anna" are not found by "1a".
std::string searched(const discovery::Service& s) {
  std::string text;
  const auto add = [&text](std::string_view part) {
    if (part.empty()) return;
    text += part;
    text += '\n';
  };
  add(s.Hostname);
  add(s.Name);
  add(s.Username);
  add(s.Description);
  // Prefixed only when there is an ID; otherwise the word "quarn" would match computers without
  // one.
  if (!s.QuarnID.empty()) add("Quarn ID " + s.QuarnID);
  if (!s.Version.empty()) add("v" + s.Version);
  for (const std::string& ip : s.IPs) add(ip);
  add(s.Group);
  add(s.Relay);
  add(s.RelayShort);
  return base::text::ToLowerFull(text);
}

}  // namespace

std::vector<discovery::Service> FilterComputers(const std::vector<discovery::Service>& list,
                                                std::string_view text) {
  const std::vector<std::string> want = words(text);
  if (want.empty()) return list;
  std::vector<discovery::Service> out;
  for (const discovery::Service& s : list) {
    const std::string haystack = searched(s);
    if (std::ranges::all_of(
            want, [&](const std::string& w) { return haystack.find(w) != std::string::npos; })) {
      out.push_back(s);
    }
  }
  return out;
}

SearchHit ListedSearch::SearchTarget(std::string_view text) {
  // Without this check a blank text would match the whole list, and a list of one would yield a
  // hit.
  if (base::text::TrimSpace(text).empty() || !listed_) return {};
  const std::vector<discovery::Service> list = listed_();
  if (list.empty()) return {};
  std::vector<discovery::Service> found = FilterComputers(list, text);
  SearchHit hit;
  if (found.size() == 1) {
    hit.Single = std::move(found.front());
  } else {
    hit.Several = found.size() > 1;
  }
  return hit;
}

}  // namespace quarn::remote_client
