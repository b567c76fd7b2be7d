#include "commandline.h"

#include "releasenames.h"
#include "workingarea.h"

#include <QDir>

namespace {

const char kArgumentFileName[] = "vm3clientupdateargs";
// Four or five short lines; anything much larger is not an argument file.
const qint64 kMaxArgumentFileSize = 64 * 1024;

bool isStepOption(const QString &argument)
{
    return argument == CommandLine::kNoUserOption || argument == CommandLine::kClientUpdateOption;
}

} // namespace

const char *const CommandLine::kClientUpdateOption = "--clientupdate";
const char *const CommandLine::kNoUserOption = "--nouser";
const char *const CommandLine::kHandOverOption = "--handed-over";
const char *const CommandLine::kNoVersionText = "#";

CommandLine::CommandLine(const QStringList &arguments) : m_Arguments(arguments)
{
    if (m_Arguments.size() <= 1) {
        m_Arguments = readArgumentFile();
        m_FromArgumentFile = true;
    }
    if (m_Arguments.size() < 2)
        m_Form = Form::Empty;
    else if (isStepOption(m_Arguments[1]))
        m_Form = Form::StepOption;
    else if (m_Arguments.size() == 3)
        m_Form = Form::ClientArguments;
    else
        m_Form = Form::Unrecognised;
    m_Step = m_Form == Form::StepOption && m_Arguments[1] == kClientUpdateOption ? UpdateStep::Client
                                                                                 : UpdateStep::Updater;
}

int CommandLine::clientIndex() const
{
    switch (m_Form) {
    case Form::StepOption:
        // One entry after the option names no client: it is ignored.
        return m_Arguments.size() >= 4 ? 2 : -1;
    case Form::ClientArguments:
        return 1;
    case Form::Empty:
    case Form::Unrecognised:
        break;
    }
    return -1;
}

QString CommandLine::versionText() const
{
    if (m_Form != Form::StepOption || m_Arguments.size() < 5 || m_Arguments[4] == kNoVersionText)
        return QString();
    return m_Arguments[4];
}

bool CommandLine::isOwn() const
{
    // The first step says so when its version came from the version server
    // rather than from the person who started it.
    const bool handedOver = m_Form == Form::StepOption && m_Arguments.size() >= 6 && m_Arguments[5] == kHandOverOption;
    return !m_FromArgumentFile && !handedOver;
}

QString CommandLine::defaultClientType(UpdateStep step)
{
    return vm3release::productName(step);
}

QStringList CommandLine::secondStepArguments(int version, const QString &versionText, bool versionFromCommandLine)
{
    QStringList arguments = {kClientUpdateOption, defaultClientType(UpdateStep::Client), QString::number(version),
                             versionText.isEmpty() ? QString(kNoVersionText) : versionText};
    if (!versionFromCommandLine)
        arguments << kHandOverOption;
    return arguments;
}

QString CommandLine::argumentFilePath()
{
    return QDir::tempPath() + "/" + kArgumentFileName;
}

QStringList CommandLine::readArgumentFile()
{
    // Updaters before the working area left it in the shared temporary
    // folder; one that another user planted there (or could have written)
    // is no argument file of ours.
    QByteArray content;
    if (!WorkingArea::readOwnFile(argumentFilePath(), kMaxArgumentFileSize, &content))
        return QStringList();
    const int nul = content.indexOf('\0');
    if (nul >= 0)
        content.truncate(nul);
    // Only "\n" separates entries: a "\r" before it stays part of the entry.
    QStringList arguments = QString::fromLatin1(content).split('\n', Qt::SkipEmptyParts);
    arguments.prepend(QString());
    return arguments;
}
