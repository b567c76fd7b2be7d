#include "testpaths.h"
#include <QtGlobal>

namespace vm3test {

// CTest's environment may not carry every variable (a list-valued test
// property splits at ';'), so the build tree's paths are compiled in as well.
static QString fromEnvironment(const char *name, const char *builtIn)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromUtf8(builtIn) : value;
}

QString sourceDir()
{
    return fromEnvironment("VM3_TEST_SOURCE_DIR", VM3_TEST_DEFAULT_SOURCE_DIR);
}
QString binaryDir()
{
    return fromEnvironment("VM3_TEST_BINARY_DIR", VM3_TEST_DEFAULT_BINARY_DIR);
}

} // namespace vm3test
