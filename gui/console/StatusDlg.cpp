/*
 * Shows the progress of a running job in a dialog that does not block it. Texts and the sending
 * percentage go straight to their widgets, while counters and the time text are first stored and
 * then drawn by a timer, which lets another thread deliver them. Both sides of that exchange
 * depend on g_StatusDialogLock. Cancel opens a question that does not wait either; a yes sets the
 * job's cancel flag, and the job has to read it and stop by itself.
 */
#include "gui/console/StatusDlg.h"

#include "console/ProgramGlobals.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "gui/GTKToolkit.h"
#include "gui/MainWindow.h"

CLockSemaphore g_StatusDialogLock;

namespace {

// The counters are redrawn twice a second, however often new values are stored.
const int kRefreshMs = 500;

GtkWidget* NewWrappingLabel()
{
    GtkWidget* label = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    return label;
}

KString Thousands(uint64_t value)
{
    KString text;
    text.FormatThousands((unsigned long long)value);
    return text;
}

void Attach(GtkWidget* table, GtkWidget* child, int column, int row)
{
    // GTK wants the edges of a cell, not its number: column 2, row 1 spans the edges 2 to 3 across
    // and 1 to 2 down.
    gtk_table_attach_defaults(GTK_TABLE(table), child, column, column + 1, row, row + 1);
}

// The bar filled to percent with the figure on it; empty and blank at 0.
void ShowPercent(GtkProgressBar* bar, int percent)
{
    // At 45 the bar reads "45 %" and is filled to 0.45. Negative values are treated like 0.
    if (percent > 0) {
        KString text;
        text.Format("%d %%", percent);
        gtk_progress_bar_set_text(bar, text);
        gtk_progress_bar_set_fraction(bar, percent / 100.0);
    } else {
        gtk_progress_bar_set_text(bar, nullptr);
        gtk_progress_bar_set_fraction(bar, 0.0);
    }
}

}  // namespace

// Returns the padded box inside the new frame, not the frame, so callers pack their widgets
// straight into the result.
GtkWidget* AddStatusFrame(GtkBox* box, const char* title)
{
    GtkWidget* frame = gtk_frame_new(title);
    gtk_frame_set_label_align(GTK_FRAME(frame), 0.5, 0.0);
    gtk_box_pack_start(box, frame, FALSE, TRUE, 0);
    GtkWidget* inner = gtk_vbox_new(FALSE, 5);
    gtk_container_set_border_width(GTK_CONTAINER(inner), 10);
    gtk_container_add(GTK_CONTAINER(frame), inner);
    return inner;
}

int CStatusDlgWidget::StorageSendsArchives(int storageType)
{
    // Types 0, 7 and 8 give 0 and every other type gives 1. The result decides whether the sending
    // frame exists, and so who owns its two widgets.
    return (storageType == 0 || storageType == 7 || storageType == 8) ? 0 : 1;
}

CStatusDlgWidget::CStatusDlgWidget(const char* title, int storageType, std::atomic<int>* cancelFlag)
    : m_sending(StorageSendsArchives(storageType)), m_refreshTimer(0), m_cancelFlag(cancelFlag),
      m_cancelQuestion(nullptr)
{
    m_dialog = CreateDialog(g_MainWindow, title, "Cancel", nullptr);
    // The dialog is shown but never run here, so the button and the window's close box need
    // handlers of their own.
    g_signal_connect(GetDialogButton(m_dialog, 0), "clicked", G_CALLBACK(OnStatusCancel), this);
    g_signal_connect(m_dialog, "delete_event", G_CALLBACK(OnStatusDeleteEvent), this);

    m_timeLabel = NewWrappingLabel();
    m_mainLabel = NewWrappingLabel();
    m_sendingLabel = NewWrappingLabel();
    gtk_widget_set_size_request(m_mainLabel, 300, 50);
    m_progressBar = gtk_progress_bar_new();
    gtk_progress_bar_set_orientation(GTK_PROGRESS_BAR(m_progressBar), GTK_PROGRESS_LEFT_TO_RIGHT);

    GtkBox* box = GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(m_dialog)));
    gtk_box_pack_start(box, m_mainLabel, TRUE, TRUE, 0);
    BuildStatistics(AddStatusFrame(box, "Backup statistics"));
    if (m_sending) {
        GtkWidget* sending = AddStatusFrame(box, "Sending statistics");
        gtk_box_pack_start(GTK_BOX(sending), m_sendingLabel, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(sending), m_progressBar, TRUE, TRUE, 0);
    } else {
        // Never packed: keep them alive for the texts that still arrive.
        g_object_ref_sink(m_sendingLabel);
        g_object_ref_sink(m_progressBar);
    }
    gtk_box_pack_start(GTK_BOX(AddStatusFrame(box, "Time statistics")), m_timeLabel, TRUE, TRUE, 0);

    gtk_window_set_default_size(GTK_WINDOW(m_dialog), 350, m_sending ? 300 : 250);
    gtk_widget_show_all(m_dialog);
    // The first refresh comes after 500 ms; until then the figures and the time stay blank.
    m_refreshTimer = g_timeout_add(kRefreshMs, RefreshStatusLabels, this);
}

CStatusDlgWidget::~CStatusDlgWidget()
{
    // The refresh belongs to this dialog: it ends here, before the labels go.
    if (m_refreshTimer)
        g_source_remove(m_refreshTimer);
    // An unanswered cancel question goes with the job (no answer is given).
    if (m_cancelQuestion)
        gtk_widget_destroy(m_cancelQuestion);
    // Must mirror the constructor: packed widgets belong to the dialog and go with it, so just the
    // unpacked pair is released here.
    if (!m_sending) {
        g_object_unref(m_sendingLabel);
        g_object_unref(m_progressBar);
    }
    gtk_widget_destroy(m_dialog);
}

void CStatusDlgWidget::BuildStatistics(GtkWidget* box)
{
    // The equal-sized grid has captions in column 0, files in column 1 and bytes in column 2,
    // below a heading row.
    GtkWidget* table = gtk_table_new(3, 3, TRUE);
    m_processedFiles = NewWrappingLabel();
    m_totalFiles = NewWrappingLabel();
    m_processedBytes = NewWrappingLabel();
    m_totalBytes = NewWrappingLabel();
    Attach(table, gtk_label_new(""), 0, 0);
    Attach(table, gtk_label_new("Files"), 1, 0);
    Attach(table, gtk_label_new("Bytes"), 2, 0);
    Attach(table, gtk_label_new("Processed:"), 0, 1);
    Attach(table, m_processedFiles, 1, 1);
    Attach(table, m_processedBytes, 2, 1);
    Attach(table, gtk_label_new("Total:"), 0, 2);
    Attach(table, m_totalFiles, 1, 2);
    Attach(table, m_totalBytes, 2, 2);
    gtk_box_pack_start(GTK_BOX(box), table, TRUE, TRUE, 0);
    // The bytes processed of the total, once the job knows its total.
    m_countersBar = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(box), m_countersBar, FALSE, TRUE, 0);
}

void CStatusDlgWidget::SetMainText(const char* text)
{
    gtk_label_set_text(GTK_LABEL(m_mainLabel), ToDisplayText(text));
}

void CStatusDlgWidget::SetSendingText(const char* text)
{
    gtk_label_set_text(GTK_LABEL(m_sendingLabel), ToDisplayText(text));
}

void CStatusDlgWidget::SetPercent(int percent)
{
    ShowPercent(GTK_PROGRESS_BAR(m_progressBar), percent);
}

// Takes no lock itself, so the caller must hold g_StatusDialogLock; otherwise a refresh could copy
// half-written values. No widget is touched, which is why a worker thread may get here.
void CStatusDlgWidget::StoreCounters(const CProgressCounters& counters, const char* timeText)
{
    m_counters = counters;
    m_timeText = timeText;
}

gboolean CStatusDlgWidget::RefreshStatusLabels(gpointer self)
{
    CStatusDlgWidget* dialog = static_cast<CStatusDlgWidget*>(self);
    CProgressCounters counters;
    KString timeText;
    {
        // The lock is held just for the copies, so a worker storing counters does not wait for GTK
        // to draw.
        CAutoLock hold(g_StatusDialogLock);
        counters = dialog->m_counters;
        timeText = dialog->m_timeText;
        // Done under the lock, so that the text used after it shares nothing with m_timeText,
        // which may be replaced at any moment.
        timeText.MakeOwnCopy();
    }
    gtk_label_set_text(GTK_LABEL(dialog->m_processedFiles), Thousands(counters.filesDone));
    gtk_label_set_text(GTK_LABEL(dialog->m_processedBytes), Thousands(counters.bytesDone));
    gtk_label_set_text(GTK_LABEL(dialog->m_totalFiles), Thousands(counters.filesTotal));
    gtk_label_set_text(GTK_LABEL(dialog->m_totalBytes), Thousands(counters.bytesTotal));
    gtk_label_set_text(GTK_LABEL(dialog->m_timeLabel), ToDisplayText(timeText));
    int percent = 0;
    // A total of 0 means it is not known yet; the bar stays blank and the division by zero is
    // avoided.
    if (counters.bytesTotal != 0) {
        // The product is formed in long double because a large byte count times 100 could overflow
        // an integer. The cast cuts off the fraction: 1999 of 2000 bytes is 99.95 and shows 99.
        // More bytes done than the total are held at 100.
        percent = (int)((long double)counters.bytesDone * 100 / (long double)counters.bytesTotal);
        if (percent > 100)
            percent = 100;
    }
    ShowPercent(GTK_PROGRESS_BAR(dialog->m_countersBar), percent);
    // TRUE keeps the timer running, so its id stays valid until the destructor removes it.
    return TRUE;
}

// The question does not wait for its answer: the job goes on while it is
// open and stops at its next step once the answer is yes.
void CStatusDlgWidget::OnStatusCancel(GtkWidget*, gpointer self)
{
    CStatusDlgWidget* dialog = static_cast<CStatusDlgWidget*>(self);
    // One question at a time: another click on Cancel brings the open box to the front.
    if (dialog->m_cancelQuestion) {
        gtk_window_present(GTK_WINDOW(dialog->m_cancelQuestion));
        return;
    }
    KString question = g_LangManager ? g_LangManager->GetMessage(TXT_GUI_CANCEL_JOB_QUESTION) : KString();
    dialog->m_cancelQuestion = CreateMessageBox(dialog->m_dialog, question, "info", "OK", "Cancel", nullptr);
    ShowDialogWithoutWaiting(dialog->m_cancelQuestion, OnCancelAnswer, dialog);
}

void CStatusDlgWidget::OnCancelAnswer(int result, gpointer self)
{
    CStatusDlgWidget* dialog = static_cast<CStatusDlgWidget*>(self);
    // Cleared for either answer, so that a later Cancel can ask again and the destructor does not
    // destroy the box a second time.
    dialog->m_cancelQuestion = nullptr;
    // Result 0 is the first label, "OK". Any other result lets the job go on.
    if (result == 0 && dialog->m_cancelFlag)
        dialog->m_cancelFlag->store(1);
}

gboolean CStatusDlgWidget::OnStatusDeleteEvent(GtkWidget* window, GdkEvent*, gpointer self)
{
    OnStatusCancel(window, self);
    // TRUE tells GTK that the event is handled; otherwise it would destroy the window while the
    // job still writes to its labels.
    return TRUE;
}
