#pragma once
// Another person on the same machine, for tests of what local users can do
// to each other: a throwaway account made with useradd and removed (after
// its processes, which only the test started, are ended) when the object
// goes. Needs root; unavailableReason() says why the tests must skip.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace vm3test {

class LocalUser
{
public:
    // The account "vm3<role><process id>" with the given home (not made).
    LocalUser(const QString &role, const QString &home);
    ~LocalUser();
    LocalUser(const LocalUser &) = delete;
    LocalUser &operator=(const LocalUser &) = delete;

    // Empty when accounts can be made and processes run as them.
    static QString unavailableReason();

    bool isValid() const { return m_Valid; }
    QString name() const { return m_Name; }
    QString home() const { return m_Home; }
    uid_t uid() const { return m_Uid; }
    gid_t gid() const { return m_Gid; }

    // The command that runs a program (appended to it) as this user, with
    // none of this process's groups.
    QStringList runAs() const;
    // Runs a shell script as this user in `environment` (HOME is the
    // user's); its exit code, -1 when it did not end; output in *output.
    int runScript(const QString &script, const QProcessEnvironment &environment, QString *output = nullptr) const;
    // Gives path and everything below it to this user, except the folders
    // in `skip` and what lies below them.
    bool own(const QString &path, const QStringList &skip = {}) const;

private:
    QString m_Name;
    QString m_Home;
    uid_t m_Uid = 0;
    gid_t m_Gid = 0;
    bool m_Valid = false;
};

} // namespace vm3test
