#pragma once
// The demo key pair and the signing tool, for tests that need signed files.
#include "demokeys.h"
#include "testfiles.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vm3test {

// Runs the built vm3sign with the arguments; returns its exit code (-1 when it
// could not be run or crashed). output and errors receive what it printed on
// its standard output and error, if given.
int runVm3sign(const QStringList &arguments, QByteArray *output = nullptr, QByteArray *errors = nullptr);

// Signs file with the demo private key (writes file + ".sig"); true on success.
bool signWithDemoKey(const QString &file);

} // namespace vm3test
