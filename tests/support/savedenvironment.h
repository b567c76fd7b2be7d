#pragma once
// Remembers environment variables so that a test can change them and put
// them back as they were (unset ones unset again).
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QtGlobal>

#include <initializer_list>

namespace vm3test {

class SavedEnvironment
{
public:
    void save(std::initializer_list<const char *> names)
    {
        for (const char *name : names)
            m_Saved << qMakePair(QByteArray(name), qgetenv(name));
    }

    void restore() const
    {
        for (const auto &saved : m_Saved) {
            if (saved.second.isNull())
                qunsetenv(saved.first.constData());
            else
                qputenv(saved.first.constData(), saved.second);
        }
    }

private:
    QList<QPair<QByteArray, QByteArray>> m_Saved; // null value: was unset
};

} // namespace vm3test
