#include "gui/console/RestoreDialog.h"

#include "console/Console.h"

int RunGtkRestoreDialog(CDirInfo*, CBackedFilesTree*, const int64_t*, int, KString*, CDynamicMemoryBlock&, KString&,
                        int64_t&)
{
    // Never fall back to the text console here: it would wait on standard
    // input, which the graphical program does not read.
    if (g_Console)
        g_Console->ShowMessage("%s", "Restoring from the graphical program is not available in this version. "
                                     "Use backup-console -r with the backup set file.");
    return 1;
}
