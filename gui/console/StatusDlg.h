// CStatusDlgWidget: the window of a running job in the graphical program:
// the current step, files and bytes processed and in total with a bar of
// the bytes (a restore's as well as a backup's), the sending of
// the archive to its storage with a percentage bar, elapsed and remaining
// time, and a "Cancel" button that asks before it sets the job's cancel
// flag.
//
// The window is not modal: the job's status callback processes the pending
// GTK events, so it is redrawn and its button works while the job runs.
// The counters and the time text may be stored from any thread (under
// g_StatusDialogLock); a 500 ms timeout of the dialog shows them. The
// timeout belongs to the dialog and is removed with it.
//
// Threads: construction, destruction and the handlers on the GTK thread;
// StoreCounters on any thread.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>

#include "console/Console.h"
#include "foundation/KString.h"
#include "foundation/Lock.h"

// Guards the counters and time texts of the progress dialog, and the
// console's pointer to it.
extern CLockSemaphore g_StatusDialogLock;

class CStatusDlgWidget {
public:
    // Builds and shows the dialog. Storage types 0, 7 and 8 send nothing
    // after the backup: no "Sending statistics" frame then.
    CStatusDlgWidget(const char* title, int storageType, std::atomic<int>* cancelFlag);
    virtual ~CStatusDlgWidget();
    CStatusDlgWidget(const CStatusDlgWidget&) = delete;
    CStatusDlgWidget& operator=(const CStatusDlgWidget&) = delete;

    void SetMainText(const char* text);
    void SetSendingText(const char* text);
    // percent > 0 shows the bar with its "n %" text; 0 or less an empty bar.
    void SetPercent(int percent);
    // Caller holds g_StatusDialogLock.
    void StoreCounters(const CProgressCounters& counters, const char* timeText);

    GtkWidget* GetDialog() const { return m_dialog; }
    int HasSendingFrame() const { return m_sending; }

    static int StorageSendsArchives(int storageType);

private:
    static gboolean RefreshStatusLabels(gpointer self);
    static void OnStatusCancel(GtkWidget* button, gpointer self);
    static gboolean OnStatusDeleteEvent(GtkWidget* window, GdkEvent* event, gpointer self);
    static void OnCancelAnswer(int result, gpointer self);
    void BuildStatistics(GtkWidget* box);

    GtkWidget* m_dialog;
    GtkWidget* m_mainLabel;
    GtkWidget* m_sendingLabel;
    GtkWidget* m_progressBar;
    GtkWidget* m_timeLabel;
    GtkWidget* m_processedFiles;
    GtkWidget* m_totalFiles;
    GtkWidget* m_processedBytes;
    GtkWidget* m_totalBytes;
    GtkWidget* m_countersBar;  // bytes processed of the total
    KString m_timeText;
    CProgressCounters m_counters;
    int m_sending;
    guint m_refreshTimer;
    std::atomic<int>* m_cancelFlag;
    GtkWidget* m_cancelQuestion;  // the open cancel question, or null
};

// A titled frame packed into box; returns the box inside it.
GtkWidget* AddStatusFrame(GtkBox* box, const char* title);
