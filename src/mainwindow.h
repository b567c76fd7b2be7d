#pragma once
// The updater's only window and the conductor of a run: creates the engine,
// starts the update once the configuration is ready, shows header, progress,
// details and errors, asks before an abort or a reboot, and hands over to the
// new updater or the updated client when the update has finished.
#include "downloadfigures.h"

#include <QMessageBox>
#include <QString>
#include <QWidget>

class Configuration;
class QLabel;
class UpdateEngine;

namespace Ui {
class MainWindow;
}

class MainWindow : public QWidget
{
    Q_OBJECT

public:
    explicit MainWindow(Configuration *config);
    ~MainWindow() override;

    // The window of this process, null when there is none.
    static MainWindow *instance();

    void updateHeader();
    void write_force_update_file(const QString &name);
    void delete_force_update_files();

    UpdateEngine *engine() const { return m_Engine; }

    static const char *const kForceUpdateFile;
    static const char *const kForceUpdateCheckFile;

public slots:
    void onRebootWithConfirmation();
    void onStartUpdate();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

    // Modal boxes and the end of the event loop, overridable so that a run can
    // be driven without a user.
    virtual void showMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text);
    virtual QMessageBox::StandardButton askQuestion(const QString &title, const QString &text,
                                                    QMessageBox::StandardButton defaultButton);
    virtual void exitEventLoop(int exitCode);
    virtual void beep();

private slots:
    void onFatalError(QString errorMessage);
    void onStartNewUpdater();
    void onAppendText(QString text);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onDownloadProgress(qulonglong done, qulonglong total, qulonglong speed, bool downloading);

private:
    void reportHandOverFailure(const QString &text);
    // Renders an SVG resource for the label at its size on this screen.
    void showPicture(QLabel *label, const QString &resource, const QSize &size);

    Ui::MainWindow *m_Ui;
    Configuration *m_Config; // not owned
    UpdateEngine *m_Engine;
    bool m_UpdateFinished;
    bool m_AbortRequested;
    bool m_UpdateStarted;
    bool m_RebootRequested;
    DownloadFigures m_Figures;
};
