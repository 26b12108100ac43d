// Command-line options in the usual form of this system's programs: "-name"
// or "--name", a value as "-name=value" or as the next argument (a bool only
// with "="), parsing stops at the first argument that is not an option or
// after "--". Errors and the usage go to the set's output.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarn::base {

// "-h", "-help" or "--help" without an option of that name.
inline const Error ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  FlagSet(std::string name, Output output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers an option; the target's current value is its default. The
  // target must outlive the set.
  void Bool(bool* target, std::string name, std::string usage);
  void Int(int* target, std::string name, std::string usage);
  void String(std::string* target, std::string name, std::string usage);

  // Replaces the usage printer (by default "Usage of <name>:" and the listing).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Every option, sorted by name, with its usage text and non-zero default.
  void PrintDefaults() const;
  void Write(std::string_view text) const { output_(text); }

  // Parses `args` (without the program name). An error is written with the
  // usage and returned; a help request prints the usage and returns ErrHelp.
  Status Parse(std::span<const std::string> args);
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  enum class Kind { kBool, kInt, kString };
  struct Flag {
    std::string Name;
    std::string Usage;
    Kind Type;
    void* Target;
    std::string Default;  // in text form; empty for the zero value
  };

  void add(Flag flag);
  Flag* find(std::string_view name);
  Status set(Flag& flag, std::string_view value);
  Status fail(Error err);
  void usage() const;

  std::string name_;
  Output output_;
  std::function<void()> usage_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace quarn::base
