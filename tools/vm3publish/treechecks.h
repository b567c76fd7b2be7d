#pragma once
// What the new tree must not hold, because the product ini or the updater
// cannot carry it, and where the updater would install a file differently
// from the tree.
#include <QString>

// Empty when the updater gives the file the execute permission exactly when
// the tree does; otherwise the warning to show.
QString executeBitWarning(const QString &path, bool executable);
