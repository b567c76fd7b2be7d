#include "protobufhelper.h"

#include <gtest/gtest.h>

// The check runs first thing in main; on the runtime we build and ship with
// it must pass (a failing check aborts the process, failing this test).
TEST(ProtobufHelper, VersionCheckAcceptsTheRuntimeWeBuildWith)
{
    ProtobufHelper::checkVersion();
    SUCCEED();
}
