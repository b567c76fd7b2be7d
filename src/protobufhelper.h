#pragma once
// The protobuf library's lifetime calls: the version check made first thing
// in main, and the shutdown after the event loop has returned.
class ProtobufHelper
{
public:
    // Aborts the process when the protobuf runtime cannot serve the code
    // generated for the headers we were built with.
    static void checkVersion();
    static void shutdown();
};
