// Linked into every test program: where the built programs and the source tree are, for tests
// started by hand as well as by ctest. Values already in the environment win.
#include <cstdlib>

namespace {

const bool kEnvironmentSet = [] {
  ::setenv("ARDENTIS_BIN", ARDENTIS_TEST_BIN_DIR "/ardentis", 0);
  ::setenv("SONDREL_BIN", ARDENTIS_TEST_BIN_DIR "/sondrel", 0);
  ::setenv("SOURCE_DIR", ARDENTIS_TEST_SOURCE_DIR, 0);
  return true;
}();

}  // namespace
