// The viewer's message catalogues. Every user-visible text is an English
// sentence in the code and the key of its translations; the active language
// comes from the user's choice or the environment, and a text is translated
// at the moment it is shown, with named {placeholders} and plural forms.
//
// Threads: T, F, N and Known read the active catalogue with one atomic load
// and may run anywhere; Set installs a fully built catalogue with one atomic
// store, so a reader sees either the old or the new language whole.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace quarn::i18n {

// One language the viewer offers: its two-letter tag and its own name.
struct Language {
  std::string_view Tag;
  std::string_view Name;
};

// The languages in the order of the settings page's choice.
std::span<const Language> Languages();

// True when `tag` is exactly one of the tags of Languages().
bool Supported(std::string_view tag);

// Makes a language active and returns the tag that became active: `tag`
// when it is a table tag (case-sensitive), else the environment's language.
// A catalogue that cannot be loaded leaves English active.
std::string Set(std::string_view tag);

// The tag of the language the environment asks for: QUARN_LANGUAGE when set,
// else LANGUAGE and the locale (LC_ALL, LC_MESSAGES, LANG).
std::string System();

// The tag of the first candidate that names a language of the table
// ("pt_BR.UTF-8" names pt), else "en".
std::string Match(std::span<const std::string> candidates);

// The tag of the active catalogue; "en" when none is active.
std::string Current();

// The translation of an English source text; the source itself when the
// active catalogue has no non-empty translation of it.
std::string T(std::string_view source);

// As T, for a text built at run time (an error's text). Literals it may
// receive stand beside the call in Mark.
std::string Known(std::string_view text);

// Marks a literal as a catalogue key that reaches Known at run time; no
// effect.
constexpr std::string_view Mark(std::string_view literal) { return literal; }

namespace detail {

template <class V>
std::string arg(const V& v) {
  if constexpr (std::is_same_v<V, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<V> || std::is_floating_point_v<V>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    static_assert(
        requires { v.Message(); }, "F takes texts, numbers, flags and errors");
    return std::string(v.Message());
  }
}

// Replaces each {name} of `text` by its value in one left-to-right pass;
// `args` are name, value pairs (a trailing odd one is ignored, the first
// pair of a name wins, placeholders without a pair stay).
std::string fill(std::string_view text, std::span<const std::string> args);

std::string counted(std::int64_t n, std::string_view one, std::string_view other,
                    std::span<const std::string> args);

}  // namespace detail

// T of `source` with each {name} replaced by its value; `args` are name,
// value pairs. A value's own braces are not expanded again.
template <class... Args>
std::string F(std::string_view source, const Args&... args) {
  if constexpr (sizeof...(Args) < 2) {
    return T(source);
  } else {
    const std::array<std::string, sizeof...(Args)> pairs{detail::arg(args)...};
    return detail::fill(T(source), pairs);
  }
}

// As F, for a text built at run time (its literals stand beside it in
// Mark): Known of `text` with each {name} replaced by its value.
template <class... Args>
std::string KnownF(std::string_view text, const Args&... args) {
  if constexpr (sizeof...(Args) < 2) {
    return Known(text);
  } else {
    const std::array<std::string, sizeof...(Args)> pairs{detail::arg(args)...};
    return detail::fill(Known(text), pairs);
  }
}

// The counted text: `one` for exactly 1 and `other` for any other count in
// English, the active language's plural form otherwise (looked up under
// `other`); {n} is the count in decimal, `args` further name, value pairs.
template <class... Args>
std::string N(std::int64_t n, std::string_view one, std::string_view other, const Args&... args) {
  const std::vector<std::string> pairs{"n", std::to_string(n), detail::arg(args)...};
  return detail::counted(n, one, other, pairs);
}

}  // namespace quarn::i18n
