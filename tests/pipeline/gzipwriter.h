#pragma once
// Writes gzip files (RFC 1952) through zlib, the form packed downloads other
// than containers arrive in.
#include <QByteArray>

namespace vm3test {

QByteArray gzipped(const QByteArray &data);

} // namespace vm3test
