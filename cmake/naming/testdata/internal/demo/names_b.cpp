// A second source of the batch.
#include "internal/demo/names.h"

namespace quarn::demo {
int compute(int value) { return value + Body(); }
int compute_it(int value) { return value; }
int Take(int BadParam) { return BadParam; }  // bad
int TakeConst(const int ok_const) { return ok_const; }
extern "C" int zq_open(int fd) { return fd; }
int BM_Read(int n) { return n; }
}  // namespace quarn::demo
