/*
 * Collects section, key and value lines, then makes the ini text by letting QSettings write them
 * to a scratch file and reading that file back, with the release statement placed before it as the
 * first line. readsBack() opens a written ini with QSettings and checks that it holds the same
 * number of keys and, for every line, the same value, comparing string lists as lists and other
 * values as strings.
 */
#include "productini.h"

#include <QFile>
#include <QSettings>

void ProductIni::addLine(const QString &section, const QString &key, const QVariant &value)
{
    m_Lines.append({section, key, value});
}

bool ProductIni::render(const QString &statement, const QString &scratchDir, QByteArray &text, QString *error) const
{
    const QString path = scratchDir + "/ini-render.ini";
    // A leftover file from an earlier render would have its keys merged into this one, so it is
    // removed first.
    QFile::remove(path);
    {
        // The inner scope destroys the settings object before the file is read back; sync() has
        // already written it and set the status checked below.
        QSettings settings(path, QSettings::IniFormat);
        for (const Line &line : m_Lines)
            settings.setValue(line.section + "/" + line.key, line.value);
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            *error = path + ": cannot be written";
            return false;
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + ": cannot be read back";
        return false;
    }
    text = statement.toUtf8() + "\n" + file.readAll();
    file.close();
    QFile::remove(path);
    return true;
}

bool ProductIni::readsBack(const QString &path, QString *problem) const
{
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        *problem = "unreadable";
        return false;
    }
    // A key added twice is one key to QSettings but two lines here, so such an ini fails this
    // count check.
    if (settings.allKeys().size() != m_Lines.size()) {
        *problem = QString("%1 keys instead of %2").arg(settings.allKeys().size()).arg(m_Lines.size());
        return false;
    }
    for (const Line &line : m_Lines) {
        const QVariant value = settings.value(line.section + "/" + line.key);
        // Other value types are compared by their string form, which is also what the reader
        // returns for them.
        const bool same = line.value.type() == QVariant::StringList ? value.toStringList() == line.value.toStringList()
                                                                    : value.toString() == line.value.toString();
        if (!same) {
            *problem = "[" + line.section + "] " + line.key;
            return false;
        }
    }
    return true;
}
