// Test support of the graphical program: a private X server, a fixture
// that runs the GTK front end in the test process, and screenshots.
//
// Every test process starts its own Xvfb on a free display number (Xvfb
// picks it and reports it through -displayfd) and stops it with its process
// group at exit. A test that cannot get a display fails: GUI tests are never
// skipped.
//
// GuiTest gives each test its own HOME (SandboxTest), the program's texts
// (lang/english.txt), GTK started on the test's display and the GTK console
// as g_Console, and an empty emulated SCSI bus (BACKUP_SCSI_EMULATION). A
// test that hangs in a dialog is stopped by an alarm.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "support/TestEnv.h"

class CLangManager;

namespace guitest {

// Puts the system's program folders first on PATH: every tool these tests
// run (Xvfb, xdotool, import, unzip, the shell) is a Debian package there,
// and a version manager's shims earlier on PATH would cost seconds per
// test process.
void UseSystemTools();

// The display of this test process (":N"), started on first use; empty
// when Xvfb could not be started.
std::string Display();

// Saves a PNG of the whole screen (ImageMagick's import) after drawing
// what is pending. 1 when the file was written.
int Screenshot(const std::string& path);

// Where the screenshots of a run go (BACKUP_GUI_SHOTS when set, else the
// test's scratch folder): a developer looks at them.
std::string ShotPath(const std::string& scratch, const std::string& name);

// LSAN_OPTIONS for a child process (backup-gui under AddressSanitizer) with
// the suppressions of GTK's and fontconfig's own caches.
std::string ChildLsanOptions();

class GuiTest : public testenv::SandboxTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Lets GTK handle what is pending (redraws, timeouts due).
    static void Pump();
    // Runs the main loop for ms milliseconds.
    static void PumpFor(int ms);

private:
    CLangManager* m_lang = nullptr;
};

}  // namespace guitest
