#pragma once
// The sample client installations (version 1 and 2) and tree helpers for the
// publishing and end-to-end tests.
#include <QString>
#include <QStringList>

namespace vm3test {

// Name of the client bundle folder and the installation directory inside it.
extern const char kClientBundle[];        // "Velmorine 3 Client.app"
QString contentsDir(const QString &tree); // tree + "/" + kClientBundle + "/Contents"

// The trees the build made (target sample_trees): binaryDir()/sample with v1
// and v2. Read only: tests that change a tree copy it first.
QString builtSampleTrees();
// The same trees with the test build of the updater (update_testbuild) in
// the bundles (target sample_trees_testbuild): binaryDir()/sample-testbuild.
QString builtSampleTreesWithTestUpdater();

// Writes outDir/v1 and outDir/v2 with scripts/make-sample-trees.sh from the
// build tree under test. False, with the script's output in *error, on failure.
bool makeSampleTrees(const QString &outDir, QString *error = nullptr);

// Copies a folder recursively, keeping file modes and symbolic links.
bool copyTree(const QString &from, const QString &to);
// Puts a small program in the place of the updater of an installation's
// Contents folder, for tests where its size does not matter (a sanitizer
// build's updater takes long to pack).
bool useSmallUpdater(const QString &contents);

// Differences between two trees, one line each: paths missing on either side,
// differing content, differing permission bits, differing link targets.
// Paths (relative, "/"-separated) in `ignore` are left out, with everything
// below them.
QStringList treeDifferences(const QString &expected, const QString &actual, const QStringList &ignore = {});

// Relative paths of all files and links below dir, sorted.
QStringList treeEntries(const QString &dir);

} // namespace vm3test
