/*
 * Checks error values end to end: the text that wrapping and joining build, how identity and typed
 * details are found again beneath those layers, how errno values are worded, and how the two
 * macros pass a failure up. The identity tests share one sentinel, and two small functions feed
 * the macro test.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

const Error kSentinel{"sentinel failure"};

struct Refusal {
  int Code;
  std::string Message() const { return fmt::format("refused ({})", Code); }
};

TEST(ErrorTest, WrapBuildsTextAndKeepsIdentityAtAnyDepth) {
  // The innermost call runs first and each further one puts its prefix in front, so the text reads
  // from the outside in.
  Error e = Wrap(Wrap(Wrap(kSentinel, "inner"), "middle"), "outer");
  EXPECT_EQ(e.Message(), "outer: middle: inner: sentinel failure");
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_FALSE(Is(e, Error("sentinel failure")));  // same text, other identity
  // The search runs from the first argument towards its causes, so the relation is not symmetric.
  EXPECT_FALSE(Is(kSentinel, e));
}

TEST(ErrorTest, TypedDetailFoundThroughJoinAndWrap) {
  Error typed = Error::Typed(Refusal{3});
  EXPECT_EQ(typed.Message(), "refused (3)");
  Error joined = Join({Error("first"), Wrap(typed, "second")});
  Error e = Wrap(joined, "dial");
  EXPECT_EQ(e.Message(), "dial: first\nsecond: refused (3)");
  ASSERT_NE(e.As<Refusal>(), nullptr);
  EXPECT_EQ(e.As<Refusal>()->Code, 3);
  EXPECT_EQ(As<int>(e), nullptr);
  EXPECT_TRUE(Is(e, typed));
}

TEST(ErrorTest, WrapAsKeepsWholeTextAndCause) {
  Error e = WrapAs("invalid store x: bad", kSentinel);
  EXPECT_EQ(e.Message(), "invalid store x: bad");
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_EQ(Join({kSentinel}).Message(), "sentinel failure");
  EXPECT_TRUE(Is(Join({kSentinel}), kSentinel));
}

TEST(ErrorTest, ErrnoErrorsReadLikeTheSystem) {
  Error e = ErrnoError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(Wrap(e, "load")));
  EXPECT_FALSE(IsExist(e));
  // An empty path leaves out the path and its space.
  EXPECT_EQ(ErrnoError("read", "", EACCES).Message(), "read: permission denied");
}

Result<int> half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

Result<int> quarter(int v) {
  QUARN_ASSIGN_OR_RETURN(int h, half(v));
  QUARN_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, and the second step fails on 3, so the message names 3.
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "odd value 3");
  auto st = []() -> Status {
    QUARN_RETURN_IF_ERROR(half(1));
    return Ok();
  }();
  EXPECT_EQ(st.error().Message(), "odd value 1");
}

}  // namespace
}  // namespace quarn::base
