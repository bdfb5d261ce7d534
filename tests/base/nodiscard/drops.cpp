// Compiled, never linked, by compile.cmake: each call below drops a Result, which must not
// compile once unused results are errors; with SAY_WHY the drops are said out loud and must.
#include "base/error.hpp"

namespace {

kestrane::base::Result<int> count() { return 1; }
kestrane::base::Result<void> save() { return kestrane::base::ok(); }

struct Box {
  kestrane::base::Result<int> take() { return kestrane::base::fail("empty"); }
};

}  // namespace

int main() {
  Box box;
#ifdef SAY_WHY
  (void)count();     // only the call's effect matters
  (void)save();      // best effort
  (void)box.take();  // emptiness is fine here
#else
  count();
  save();
  box.take();
#endif
  return 0;
}
