// A source that a unity batch includes: its names count as the main file's.
#include "internal/demo/names.h"

namespace quarn::demo {
namespace {
int localHelper() { return 1; }
int local_helper() { return 2; }  // bad
#define DEMO_DECLARE(name) int name = 0
}  // namespace

int Widget::Size() const { return count_ + count; }
int Widget::size() const { return Size(); }
int Widget::begin() const { return 0; }
int Widget::doThing() { return localHelper() + local_helper(); }
void Widget::run() {}
void Widget::helper() {}
void Widget::Helper() {}
void Widget::bad_helper() {}
void Gadget::run() {}
int Compute(int value) {
  DEMO_DECLARE(MacroBad);  // bad
  return value + MacroBad;
}
}  // namespace quarn::demo
