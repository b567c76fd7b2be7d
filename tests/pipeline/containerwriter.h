#pragma once
// Writes compressed containers of the plain kind (the file LZMA2-compressed
// as a whole), the form the image server delivers the product ini in.
#include <QByteArray>

namespace vm3test {

// The container bytes for content; empty on an encoder failure.
QByteArray plainContainer(const QByteArray &content);

} // namespace vm3test
