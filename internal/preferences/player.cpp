// The media player panel's settings and playlist.
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/computers/sqlite.h"
#include "internal/preferences/window_store.h"

namespace quarn::preferences {

namespace {

constexpr const char* kPlaylist = "playlist";

// Keeps the order and drops songs that fail ValidSong. The limit counts the songs kept, so invalid
// ones use up no places.
std::vector<std::string> validSongs(const std::vector<std::string>& songs) {
  std::vector<std::string> out;
  for (const std::string& s : songs) {
    if (out.size() >= kMaxSongs) break;
    if (ValidSong(s)) out.push_back(s);
  }
  return out;
}

}  // namespace

// The length is counted in bytes, so a song with accented letters reaches the limit with fewer
// characters.
bool ValidSong(std::string_view song) {
  return !song.empty() && song.size() <= kMaxSongBytes && base::text::ValidUTF8(song);
}

// The record comes back even beside an error: with defaults if the integers cannot be read, with
// the integer settings already filled in if only the playlist fails.
std::pair<Player, base::Status> WindowStore::Player() {
  // Qualified because inside WindowStore the plain name Player means this method.
  preferences::Player p;
  auto ints = db_->Settings(kPlayerScope);
  if (!ints) return {p, base::Fail(ints.error())};
  // A missing name and a number other than 1 both read as false, without an error.
  auto flag = [&](const char* name) {
    auto it = ints->find(name);
    return it != ints->end() && it->second == 1;
  };
  p.MusicLoop = flag("music_loop");
  p.SlideshowLoop = flag("slideshow_loop");
  p.Fade = flag("slideshow_fade");
  // Both ends are allowed; a stored 31 is passed over and the interval keeps its default.
  if (auto it = ints->find("slideshow_interval");
      it != ints->end() && it->second >= 5 && it->second <= 30) {
    p.Interval = it->second;
  }

  // The playlist alone may be longer than the usual read bound: as long as
  // the longest list SavePlayer writes.
  auto texts = db_->TextSettings(kPlayerScope, computers::WideText{kPlaylist, kMaxPlaylistBytes});
  if (!texts) return {p, base::Fail(texts.error())};
  auto it = texts->find(kPlaylist);
  if (it == texts->end() || it->second.empty()) return {p, base::Ok()};
  auto songs = base::json::Decode<std::vector<std::string>>(it->second);
  if (!songs) return {p, base::Fail(ErrInvalidPlaylist)};
  p.Songs = validSongs(*songs);
  return {p, base::Ok()};
}

// Singles out errors about the content of the stored text, among them the one Player returns when
// the playlist does not decode.
bool WindowStore::DamagedPlayer(const base::Error& err) {
  return err.Is(ErrInvalidPlaylist) || computers::sqlite::DamagedText(err);
}

base::Status WindowStore::SavePlayer(const std::vector<std::string>& songs, bool music_loop,
                                     bool slideshow_loop, int interval, bool fade) {
  base::json::Value list = base::json::Value::array();  // "[]" when empty
  // The filter returns a fresh vector, so its strings can be moved without touching the caller's
  // songs. Player applies the same filter when it reads the list back.
  for (std::string& s : validSongs(songs)) list.push_back(std::move(s));
  return db_->SetPreferences(kPlayerScope,
                             {
                                 {"music_loop", music_loop ? 1 : 0},
                                 {"slideshow_loop", slideshow_loop ? 1 : 0},
                                 {"slideshow_interval", interval},
                                 {"slideshow_fade", fade ? 1 : 0},
                             },
                             {{kPlaylist, base::json::Dump(list)}});
}

}  // namespace quarn::preferences
