// The fixtures of fixtures.h that only the project's tests use. The others are the test kit's
// (testkit/src), declared in zdtest by fixtures.h.
#include "fixtures.h"

namespace zdtest {}  // namespace zdtest
