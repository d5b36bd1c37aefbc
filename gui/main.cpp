// Entry of the graphical program: the console program's commands, and the
// GTK front end when it is started without arguments on a display.
#include <cstdlib>

#include "console/CommandLine.h"
#include "gui/MainWindow.h"

// A display is there to try whenever DISPLAY is set (even to ""): whether it
// can be opened is found out when GTK starts.
int IsGuiAvailable()
{
    return getenv("DISPLAY") ? 1 : 0;
}

int RunGuiEntry(int argc, char** argv, CProgrammManager& manager)
{
    return StartGui(argc, argv, manager);
}

int main(int argc, char** argv)
{
    return ProgramMain(argc, argv);
}
