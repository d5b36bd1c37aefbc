// Entry of the console program. Everything but the graphical front end is
// shared with the graphical program (console/CommandLine.h).
#include "console/CommandLine.h"
#include "console/ProgrammManager.h"

// The console program has no graphical front end.
int IsGuiAvailable()
{
    return 0;
}

int RunGuiEntry(int argc, char** argv, CProgrammManager& manager)
{
    manager.PrintUsage();
    return 0;
}

int main(int argc, char** argv)
{
    return ProgramMain(argc, argv);
}
