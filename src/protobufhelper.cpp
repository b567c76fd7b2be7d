#include "protobufhelper.h"

#include <google/protobuf/stubs/common.h>

// The message code needs at least a 3.0.0 runtime.
static_assert(GOOGLE_PROTOBUF_VERSION >= 3000000, "protobuf 3.0.0 or newer is required");

void ProtobufHelper::checkVersion()
{
    // Checked against the headers actually compiled in: a runtime refuses
    // callers that claim an older header version than it supports (3.21
    // rejects a claimed 3.0.0 and aborts), so the claim must be the truth.
    google::protobuf::internal::VerifyVersion(GOOGLE_PROTOBUF_VERSION, GOOGLE_PROTOBUF_MIN_LIBRARY_VERSION, __FILE__);
}

void ProtobufHelper::shutdown()
{
    google::protobuf::ShutdownProtobufLibrary();
}
