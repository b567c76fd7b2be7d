#pragma once
// End-to-end helpers: a published sample release and an installation of the
// sample client in a sandbox that stands for a user's machine (its own
// temporary folder, home, configuration folder and client start log), in which the
// built updater is run as a separate process.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace vm3test {

// The sample trees (version 1 and 2) and the image of version 2 published
// over version 1 with the demo key.
struct SampleRelease {
    QString trees; // holds v1/ and v2/, each with the client bundle
    QString image; // serve this folder at the channel base URL
    QString key;   // the private key file it was signed with
    QString tree(int version) const;
    QString contents(int version) const; // the installation directory
};

// Runs the built vm3publish; its exit code (-1 when it did not run or end),
// stdout and stderr in *output.
int runVm3publish(const QStringList &arguments, QString *output = nullptr);

// Publishes version 2 ("3.1.0") of the sample trees the build made (those
// of trees, by default builtSampleTrees()) over version 1 into dir/image,
// with extraArguments added to the command.
bool publishSampleRelease(const QString &dir, SampleRelease &release, QString *error,
                          const QStringList &extraArguments = {}, const QString &trees = QString());

// The release of publishSampleRelease, published at kSampleReleasePublished
// once for all the test processes that ask for it while the build's vm3publish
// and sample trees stay the same: the first publishes it in the build tree
// under a lock, the others wait for it. Such tests only read it.
bool sharedSampleRelease(SampleRelease &release, QString *error);
// The same for publishSampleRelease of the build's trees in `trees` with extraArguments.
bool sharedRelease(const QString &trees, const QStringList &extraArguments, SampleRelease &release, QString *error);
extern const char kSampleReleasePublished[];

// What an installation holds beyond the sample trees: the installation's own
// state and the library links the window adds to the updater bundle after a
// client step.
extern const QStringList kNotInTrees;

class UpdateSandbox
{
public:
    explicit UpdateSandbox(const QString &root);

    // Copies a tree (the folder holding the client bundle) to installTree().
    bool install(const QString &tree);
    // The channel of the installation: the alpha URL (the image's base URL)
    // and alphaRevno in the installation's update.ini.
    bool setAlphaChannel(const QString &baseUrl, int version);

    QString installTree() const; // holds "Velmorine 3 Client.app"
    QString contents() const;    // the installation directory
    QString installedUpdater() const;
    QString tempDir() const; // the system temporary folder of the updater (TMPDIR)
    // Another folder as TMPDIR (made, with the log marker); false on failure.
    bool setTempDir(const QString &dir);
    QString homeDir() const; // HOME, its cache folder the updater's second place
    // The updaters' working areas in tempDir() and homeDir()'s cache folder.
    QStringList workingAreas() const;
    QString configDir() const; // VM3_CONFIG_DIR, empty
    QString clientLog() const; // one line per start of the sample client
    QStringList clientStarts() const;
    // The staged updater of a first step (in the update's temporary directory).
    QString stagedUpdater() const;
    // What the updater logged (logging is switched on in the sandbox).
    QString updaterLog() const;

    QProcessEnvironment environment() const;

    struct Run {
        bool ended = false; // false: killed after the time limit
        int exitCode = -1;
        QString output;
    };
    // Runs program with the sandbox's environment and waits for it to end.
    Run run(const QString &program, const QStringList &arguments = {}, int timeoutMs = 180000) const;

    // Waits until the sample client has been started `count` times in all.
    bool waitForClientStarts(int count, int timeoutMs = 180000) const;
    // Ends (by process id) every process whose program lies in the sandbox,
    // such as a second-step updater left waiting with an error box; returns
    // how many there were. The destructor does it too.
    int endStrayProcesses() const;
    // Waits until no program of the sandbox runs any more (the last updater
    // closes after it has started the client); ends and counts those still
    // running when the limit passes.
    int waitForProcessesToEnd(int timeoutMs = 120000) const;
    // Processes whose program lies in the sandbox (the updaters, also when
    // their file is already deleted).
    QList<qint64> runningProcesses() const;
    ~UpdateSandbox();

private:
    QString m_Root;
    QString m_TempDir;
};

} // namespace vm3test
