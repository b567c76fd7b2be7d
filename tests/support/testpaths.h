#pragma once
// Where the tests find the source tree and the build tree (set by CTest).
#include <QString>

namespace vm3test {
QString sourceDir();
QString binaryDir();
}
