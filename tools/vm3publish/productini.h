#pragma once
// Writing a product ini: file sections, "delete", "preinstall" and
// "postinstall", read back by the updater with Qt's INI reader. The text is
// written by that same settings class, so escaping of keys (folders, blanks,
// other characters) and values matches the reader exactly. The first line
// is the release statement (releasestatement.h), an INI comment; the values
// are the lines of productinilines.h.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

class ProductIni
{
public:
    void addLine(const QString &section, const QString &key, const QVariant &value);

    // The whole ini: statement line, then the sections in the reader's order.
    // False when the settings class cannot write its temporary file.
    bool render(const QString &statement, const QString &scratchDir, QByteArray &text, QString *error) const;

    // Reads the file at path with the settings class, as the updater does;
    // true when it holds exactly these lines.
    bool readsBack(const QString &path, QString *problem) const;

private:
    struct Line {
        QString section;
        QString key;
        QVariant value;
    };
    QList<Line> m_Lines;
};
