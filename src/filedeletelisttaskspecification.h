#pragma once
// Deletes the paths of the deletion list one after the other; a path that
// cannot be deleted is not an error.
#include "composedtaskspecification.h"
#include "updatelists.h"

class Configuration;

class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileDeleteListTaskSpecification(const QList<DeleteEntry> *entries, Configuration *config, QObject *parent,
                                    qreal weight);

    void execute() override;

private:
    const QList<DeleteEntry> *m_Entries; // not owned
    Configuration *m_Config;             // not owned
};
