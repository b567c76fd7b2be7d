/*
 * Compresses a byte array into one gzip member in a single deflate call, for tests that need
 * packed input.
 */
#include "gzipwriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace vm3test {

QByteArray gzipped(const QByteArray &data)
{
    z_stream stream{};
    // 15 + 16 selects the gzip wrapper with the largest window.
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound plus a margin lets Z_FINISH end the stream in one call.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

} // namespace vm3test
