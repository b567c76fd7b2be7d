#include "testpaths.h"
#include <QtGlobal>

namespace vm3test {
QString sourceDir() { return qEnvironmentVariable("VM3_TEST_SOURCE_DIR"); }
QString binaryDir() { return qEnvironmentVariable("VM3_TEST_BINARY_DIR"); }
}
