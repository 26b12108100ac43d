// Names for the naming plugin's test: every line marked "bad" holds one name
// that breaks the rule of the root .clang-tidy; no other line does.
#pragma once

#include <cstddef>
#include <utility>

#include "internal/demo/demo-protocol.h"
#include "vendor/outside.h"

namespace quarn::demo {

namespace Bad_Space {  // bad
int Inside();
}  // namespace Bad_Space

using Number = int;
using number_t = int;  // bad
typedef int IntType;
typedef int int_type;  // bad

constexpr int kTop = 1;
constexpr int top = 1;  // bad
const int kGlobal = 2;
const int global_value = 2;  // bad
const int ErrDemoFailed = 3;
const int ErrDemo_failed = 3;  // bad

enum class Color {
  kRed,
  Green,  // bad
};
enum Plain {
  kPlainOne,
  plain_two,  // bad
};
enum lower_enum {};  // bad

class Widget {
 public:
  int Count = 0;
  int lower = 0;  // bad
  int Size() const;
  int size() const;
  int begin() const;
  int doThing();  // bad
  static constexpr int kLimit = 3;
  static constexpr int Limit = 3;  // bad
  static const int kShared;
  static const int shared_value;  // bad
  virtual void run();             // bad
  bool operator==(const Widget&) const = default;

 protected:
  int guarded_ = 0;
  int Guarded = 0;  // bad
  void helper();

 private:
  int count_ = 0;
  int count = 0;  // bad
  void Helper();
  void bad_helper();  // bad
};

class Gadget : public Widget {
 public:
  void run() override;
};

struct plain_struct {};  // bad
union Value {
  int Whole;
  float fraction;  // bad
};

int Compute(int value);
int compute(int value);
int compute_it(int value);  // bad
int Take(int BadParam);     // bad
int TakeConst(const int ok_const);
extern "C" int zq_open(int fd);
int BM_Read(int n);

template <typename T>
int Twice(T value) {
  int BadLocal = 0;  // bad
  return BadLocal + static_cast<int>(value) * 2;
}

inline int Body() {
  int local_ok = 1;
  int LocalBad = 2;  // bad
  const int also_ok = 3;
  const int AlsoBad = 3;  // bad
  static const int kStatic = 4;
  static const int static_bad = 5;  // bad
  auto [first, second] = std::pair{1, 2};
  auto twice = [](int BadLambdaParam) { return BadLambdaParam * 2; };  // bad
  int NoLintBad = 0;  // NOLINT(readability-identifier-naming)
  return local_ok + LocalBad + also_ok + AlsoBad + kStatic + static_bad + first + second +
         twice(1) + Twice(1) + Twice(2.0) + NoLintBad;
}

}  // namespace quarn::demo
