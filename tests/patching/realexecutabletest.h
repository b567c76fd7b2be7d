#pragma once
// Tests over both versions of every kind of real executable the build made.
#include "executablefixtures.h"

#include <gtest/gtest.h>
#include <string>

namespace patchtest {

// SetUp loads both versions of the kind into m_v1 and m_v2, or skips naming
// the missing cross compiler. Instantiate with
// INSTANTIATE_TEST_SUITE_P(AllKinds, Suite, ::testing::ValuesIn(executableKinds()), kindName).
class RealExecutableTest : public ::testing::TestWithParam<ExecutableKind>
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!loadBothVersions(GetParam().name, &m_v1, &m_v2, &why))
            GTEST_SKIP() << why;
    }

    Executable m_v1, m_v2;
};

// The kind's name as the test name's suffix.
inline std::string kindName(const ::testing::TestParamInfo<ExecutableKind> &info)
{
    return info.param.name;
}

} // namespace patchtest
