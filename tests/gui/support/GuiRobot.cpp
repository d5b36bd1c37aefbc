/*
 * Answers GTK dialogs from a timer inside the test process, so a test can make a blocking dialog
 * call and still get past it. Expect queues steps, and Run works through them one window at a time
 * with m_next as its position; the free functions find, press, fill and select widgets for the
 * steps. Once m_failure is set no further step runs, and later ticks only close modal dialogs. The
 * timer holds a plain pointer to the robot, so the robot must outlive each loop it serves, until
 * its destructor removes the timer.
 */
#include "support/GuiRobot.h"

namespace guitest {

namespace {

const int kTickMs = 20;

void Collect(GtkWidget* widget, GType type, std::vector<GtkWidget*>* out)
{
    // The widget passed in is tested as well, before its children, so a search can return its own
    // root.
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
        out->push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c; c = c->next)
            Collect(GTK_WIDGET(c->data), type, out);
        // The caller owns the list but not the widgets in it, so only the list is freed.
        g_list_free(children);
    }
}

// "Save _as" becomes "Save as"; null gives an empty string.
std::string WithoutMnemonics(const char* text)
{
    std::string s(text ? text : "");
    std::string out;
    for (char c : s)
        if (c != '_')
            out += c;
    return out;
}

// The label text of a button: its own label, else the first label inside.
std::string ButtonLabel(GtkWidget* button)
{
    const char* own = gtk_button_get_label(GTK_BUTTON(button));
    if (own)
        return WithoutMnemonics(own);
    std::vector<GtkWidget*> labels = FindWidgets(button, GTK_TYPE_LABEL);
    return labels.empty() ? std::string() : WithoutMnemonics(gtk_label_get_label(GTK_LABEL(labels[0])));
}

// A null parent means the top level. Each row is written before its children, so a row at depth 2
// follows its parent and starts with 4 blanks. The column must hold strings, because its value is
// read as a gchar pointer.
void AppendRows(GtkTreeModel* model, GtkTreeIter* parent, int column, int depth, std::vector<std::string>* out)
{
    GtkTreeIter iter;
    if (!gtk_tree_model_iter_children(model, &iter, parent))
        return;
    do {
        gchar* text = nullptr;
        gtk_tree_model_get(model, &iter, column, &text, -1);
        out->push_back(std::string(2 * depth, ' ') + (text ? text : ""));
        // gtk_tree_model_get hands out a copy of the string, which has to be freed for every row.
        g_free(text);
        AppendRows(model, &iter, column, depth + 1, out);
    } while (gtk_tree_model_iter_next(model, &iter));
}

}  // namespace

CGuiRobot::CGuiRobot(int stepSeconds) : m_stepSeconds(stepSeconds)
{
    m_timer = g_timeout_add(kTickMs, Tick, this);
    // The robot must also act inside the nested loop of a dialog that one
    // of its own clicks opened.
    g_source_set_can_recurse(g_main_context_find_source_by_id(nullptr, m_timer), TRUE);
}

CGuiRobot::~CGuiRobot()
{
    if (m_timer)
        g_source_remove(m_timer);
}

CGuiRobot& CGuiRobot::Expect(const std::string& title, Action action)
{
    m_steps.push_back({title, std::move(action)});
    return *this;
}

CGuiRobot& CGuiRobot::Press(const std::string& title, const std::string& label)
{
    // The label is captured by value because the action runs on a later tick, when the caller's
    // string may be gone. PressButton returns false for a missing or insensitive button, which
    // makes Run try the step again.
    return Expect(title, [label](GtkWidget* w) { return PressButton(w, label); });
}

CGuiRobot& CGuiRobot::Close(const std::string& title)
{
    return Expect(title, [](GtkWidget* w) {
        SendDeleteEvent(w);
        return true;
    });
}

gboolean CGuiRobot::Tick(gpointer self)
{
    static_cast<CGuiRobot*>(self)->Run();
    // TRUE keeps the timer installed, so m_timer stays valid for the destructor and Run can go on
    // watching after the last step.
    return TRUE;
}

void CGuiRobot::Run()
{
    // This comes before Done because a stray dialog can set the failure after all steps are done.
    // Repeating GiveUp on each tick also catches dialogs that open only after an earlier one was
    // closed.
    if (!m_failure.empty()) {
        GiveUp();
        return;
    }
    gint64 now = g_get_monotonic_time();
    if (Done()) {
        WatchForStrayDialogs(now);
        return;
    }
    // Zero means the clock is not running. The wait counts from the first tick that looks for this
    // window, not from the call to Expect.
    if (m_stepStart == 0)
        m_stepStart = now;
    Step& step = m_steps[m_next];
    GtkWidget* window = FindWindow(step.title);
    if (window) {
        // The step counts as done before its action runs: a click may open
        // a dialog whose nested loop runs the next steps from in here.
        const size_t index = m_next++;
        m_stepStart = 0;
        m_seen.push_back(step.title);
        // If m_next is still index + 1, no later step was completed in a nested loop while the
        // action ran. Only then can the step be put back, with its title still the last one in
        // m_seen; otherwise later progress would be undone.
        if (!step.action(window) && m_next == index + 1) {
            // Not ready (nothing was clicked): try again on the next tick.
            m_next = index;
            m_seen.pop_back();
        }
        return;
    }
    // The cast keeps the product in 64 bits: 20 s gives 20000000 microseconds, but an int would
    // overflow from 2148 s on.
    if (now - m_stepStart > (gint64)m_stepSeconds * 1000000) {
        m_failure = "robot: no window \"" + step.title + "\" within " + std::to_string(m_stepSeconds) + " s";
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            GtkWidget* shown = GTK_WIDGET(w->data);
            const char* title = gtk_window_get_title(GTK_WINDOW(shown));
            if (gtk_widget_get_visible(shown) && GTK_IS_DIALOG(shown))
                m_failure += std::string("; shown: \"") + (title ? title : "") + "\": " + AllLabelTexts(shown);
        }
        g_list_free(windows);
        GiveUp();
    }
}

// After the last step no dialog may wait for an answer for long: one that
// nobody expected would hold the test for ever.
void CGuiRobot::WatchForStrayDialogs(gint64 now)
{
    GtkWidget* stray = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* window = GTK_WIDGET(w->data);
        if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(window) && gtk_window_get_modal(GTK_WINDOW(window)))
            stray = window;
    }
    g_list_free(windows);
    if (!stray) {
        // A tick that finds no modal dialog resets the clock, so a dialog that is gone after 3 s
        // does not shorten the time of the next one.
        m_strayStart = 0;
        return;
    }
    if (m_strayStart == 0)
        m_strayStart = now;
    if (now - m_strayStart > (gint64)8 * 1000000) {
        const char* title = gtk_window_get_title(GTK_WINDOW(stray));
        std::string texts = AllLabelTexts(stray);
        m_failure = std::string("robot: unexpected window \"") + (title ? title : "") + "\": " + texts;
        GiveUp();
    }
}

void CGuiRobot::GiveUp()
{
    // Close the innermost dialogs so the code under test returns.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* window = GTK_WIDGET(w->data);
        if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(window) && gtk_window_get_modal(GTK_WINDOW(window)))
            SendDeleteEvent(window);
    }
    g_list_free(windows);
}

// The condition is asked before the clock, so it runs at least once even with seconds 0. A timeout
// is not reported; the caller has to check the condition again.
void RunUntil(const std::function<bool()>& done, int seconds)
{
    gint64 end = g_get_monotonic_time() + (gint64)seconds * 1000000;
    while (!done() && g_get_monotonic_time() < end)
        gtk_main_iteration_do(FALSE) || (g_usleep(2000), true);
}

GtkWidget* FindWindow(const std::string& title)
{
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* window = GTK_WIDGET(w->data);
        const char* t = gtk_window_get_title(GTK_WINDOW(window));
        // The title must match in full, and a window without one is passed over. The loop does not
        // stop at a match, so the last one in GTK's list wins.
        if (t && title == t && gtk_widget_get_visible(window) && gtk_widget_get_mapped(window))
            found = window;
    }
    g_list_free(windows);
    return found;
}

std::vector<GtkWidget*> FindWidgets(GtkWidget* root, GType type)
{
    std::vector<GtkWidget*> out;
    if (root)
        Collect(root, type, &out);
    return out;
}

// GTK_TYPE_BUTTON takes in toggle, check and radio buttons too. Underscores are dropped on both
// sides, so "_OK" and "OK" find the same button, and the first match in container order is
// returned.
GtkWidget* FindButton(GtkWidget* root, const std::string& label)
{
    for (GtkWidget* button : FindWidgets(root, GTK_TYPE_BUTTON))
        if (ButtonLabel(button) == WithoutMnemonics(label.c_str()))
            return button;
    return nullptr;
}

bool PressButton(GtkWidget* root, const std::string& label)
{
    GtkWidget* button = FindButton(root, label);
    // Sensitivity is tested here because gtk_button_clicked emits the signal without looking at
    // it.
    if (!button || !gtk_widget_is_sensitive(button))
        return false;
    gtk_button_clicked(GTK_BUTTON(button));
    return true;
}

bool SetEntryText(GtkWidget* root, int index, const std::string& text)
{
    std::vector<GtkWidget*> entries = FindWidgets(root, GTK_TYPE_ENTRY);
    if (index < 0 || index >= (int)entries.size())
        return false;
    gtk_entry_set_text(GTK_ENTRY(entries[index]), text.c_str());
    return true;
}

std::string GetEntryText(GtkWidget* root, int index)
{
    std::vector<GtkWidget*> entries = FindWidgets(root, GTK_TYPE_ENTRY);
    // An empty result can mean an empty entry or an index out of range.
    if (index < 0 || index >= (int)entries.size())
        return std::string();
    return gtk_entry_get_text(GTK_ENTRY(entries[index]));
}

void SendDeleteEvent(GtkWidget* window)
{
    // A window that is not realized has no GdkWindow to address, so nothing is sent.
    if (!gtk_widget_get_window(window))
        return;
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // gdk_event_free drops a reference to the event's window, so the event needs one of its own.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

std::string AllLabelTexts(GtkWidget* root)
{
    std::string text;
    for (GtkWidget* label : FindWidgets(root, GTK_TYPE_LABEL)) {
        if (!text.empty())
            text += "\n";
        text += gtk_label_get_text(GTK_LABEL(label));
    }
    return text;
}

bool SetToggle(GtkWidget* root, const std::string& label, bool active)
{
    for (GtkWidget* button : FindWidgets(root, GTK_TYPE_TOGGLE_BUTTON)) {
        // Only the button's text loses its underscores here, so label has to be passed without
        // them.
        if (ButtonLabel(button) == label) {
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), active);
            return true;
        }
    }
    return false;
}

bool SelectRowByText(GtkWidget* root, int viewIndex, const std::string& text)
{
    std::vector<GtkWidget*> views = FindWidgets(root, GTK_TYPE_TREE_VIEW);
    if (viewIndex < 0 || viewIndex >= (int)views.size())
        return false;
    GtkTreeView* view = GTK_TREE_VIEW(views[viewIndex]);
    GtkTreeModel* model = gtk_tree_view_get_model(view);
    if (!model)
        return false;
    // Depth first over the rows that are there (expanded or not).
    std::vector<GtkTreeIter> stack;
    GtkTreeIter iter;
    if (!gtk_tree_model_get_iter_first(model, &iter))
        return false;
    stack.push_back(iter);
    while (!stack.empty()) {
        GtkTreeIter at = stack.back();
        stack.pop_back();
        gchar* value = nullptr;
        gtk_tree_model_get(model, &at, 0, &value, -1);
        bool match = value && text == value;
        g_free(value);
        if (match) {
            GtkTreePath* path = gtk_tree_model_get_path(model, &at);
            gtk_tree_view_expand_to_path(view, path);
            gtk_tree_view_set_cursor(view, path, nullptr, FALSE);
            gtk_tree_path_free(path);
            return true;
        }
        // Stepping a copy leaves at valid for the child lookup below, since a failed
        // gtk_tree_model_iter_next invalidates its iterator.
        GtkTreeIter next = at;
        // The sibling goes on the stack before the child, so the child is taken first. With A
        // holding A1 and followed by B, the order is A, A1, B, and the first row with the text
        // wins.
        if (gtk_tree_model_iter_next(model, &next))
            stack.push_back(next);
        GtkTreeIter child;
        if (gtk_tree_model_iter_children(model, &child, &at))
            stack.push_back(child);
    }
    return false;
}

std::vector<std::string> TreeViewRows(GtkWidget* view, int column)
{
    std::vector<std::string> rows;
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
    if (model)
        AppendRows(model, nullptr, column, 0, &rows);
    return rows;
}

}  // namespace guitest
