// An in-process robot for the GTK front end. It is set up before the code
// under test runs a dialog; a GTK timeout (which also fires inside the
// dialogs' nested main loops) then works through its steps in order: each
// step waits for a shown window with the given title and acts on it (fills
// entries, picks rows, toggles buttons, presses a button or closes the
// window with a delete event, takes a screenshot).
//
// Each step has a deadline. When a window does not come in time, or after
// the last step a dialog waits that nobody expected, the robot records the
// failure and closes every dialog it can see until the code under test
// returns, so a test fails instead of hanging.
//
// Threads: GTK thread only (Expect may be called before the loop runs).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace guitest {

class CGuiRobot {
public:
    // An action on the found window; false keeps the step waiting (and it
    // is tried again on the next tick).
    typedef std::function<bool(GtkWidget* window)> Action;

    explicit CGuiRobot(int stepSeconds = 20);
    ~CGuiRobot();
    CGuiRobot(const CGuiRobot&) = delete;
    CGuiRobot& operator=(const CGuiRobot&) = delete;

    // Appends a step for the window titled title.
    CGuiRobot& Expect(const std::string& title, Action action);
    // Shorthands: press the button labelled label / close the window.
    CGuiRobot& Press(const std::string& title, const std::string& label);
    CGuiRobot& Close(const std::string& title);

    // Every step was done.
    bool Done() const { return m_next >= m_steps.size(); }
    // The failure text ("" when none).
    const std::string& Failure() const { return m_failure; }
    // The titles of the windows each step acted on, in order.
    const std::vector<std::string>& Seen() const { return m_seen; }

private:
    struct Step {
        std::string title;
        Action action;
    };
    static gboolean Tick(gpointer self);
    void Run();
    void GiveUp();
    void WatchForStrayDialogs(gint64 now);

    std::vector<Step> m_steps;
    size_t m_next = 0;
    int m_stepSeconds;
    gint64 m_stepStart = 0;
    gint64 m_strayStart = 0;
    guint m_timer = 0;
    std::string m_failure;
    std::vector<std::string> m_seen;
};

// Runs the main loop until done() (checked between events); at most
// seconds.
void RunUntil(const std::function<bool()>& done, int seconds = 60);

// Window and widget helpers for actions and checks.
// The shown top-level window with that title that was mapped last, or null.
GtkWidget* FindWindow(const std::string& title);
// Every widget of a type below root, in container order.
std::vector<GtkWidget*> FindWidgets(GtkWidget* root, GType type);
// The button below root whose label is label (mnemonic marks ignored).
GtkWidget* FindButton(GtkWidget* root, const std::string& label);
// Clicks it; false when there is no such (sensitive) button.
bool PressButton(GtkWidget* root, const std::string& label);
// Sets the text of the index-th entry below root.
bool SetEntryText(GtkWidget* root, int index, const std::string& text);
std::string GetEntryText(GtkWidget* root, int index);
// Sends the window a delete event, as a window manager's close does.
void SendDeleteEvent(GtkWidget* window);
// The texts of every label below root, joined by '\n'.
std::string AllLabelTexts(GtkWidget* root);
// Activates the radio or check button labelled label.
bool SetToggle(GtkWidget* root, const std::string& label, bool active);
// Selects the row whose column-0 text is text in the index-th tree view.
bool SelectRowByText(GtkWidget* root, int viewIndex, const std::string& text);
// The column texts of a tree view's rows, depth first, children indented
// by two blanks per level.
std::vector<std::string> TreeViewRows(GtkWidget* view, int column = 0);

}  // namespace guitest
