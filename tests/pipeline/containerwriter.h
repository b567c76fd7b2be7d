#pragma once
// Writes compressed containers of the plain kind (the file LZMA2-compressed
// as a whole), the form the image server delivers the product ini in, and
// the LZMA2 blocks they and patches are made of.
#include <QByteArray>

namespace vm3test {

// The container bytes for content; empty on an encoder failure.
QByteArray plainContainer(const QByteArray &content);

// A whole LZMA2 block as the patching code reads it: properties byte,
// varint32 unpacked size, raw stream. Empty on an encoder failure.
QByteArray lzma2Block(const QByteArray &content);

void appendVarint32(QByteArray &out, quint32 value);

} // namespace vm3test
