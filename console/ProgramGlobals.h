// The program-wide objects that the entry point creates and deletes, and the
// texts that belong to the whole program: the text-by-id callback through
// which every subsystem reaches the language file and the branding values,
// and the notice printed under the banner.
//
// The globals are set up and torn down by ProgramMain on the main thread;
// TextByIdCallback may be called from any thread while they live.
#pragma once

#include "foundation/KString.h"

class CLangManager;

// The language file "english.lng" (null before start-up and after clean-up).
extern CLangManager* g_LangManager;
// 1 when "oem.ini" was loaded.
extern int g_IsOemBuild;
// 1 once the graphical front end runs (changes the wording of some prompts).
extern int g_GuiMode;
// The product's own name.
extern KString g_ProductName;

// Texts by id: ids >= 0 are language-file messages; negative ids are
// branding values (-1 company, -2 program name, -4 version, -5, -6, -7,
// -10 .. -15 the branding keys; others as a message id).
KString TextByIdCallback(int id);

// The rights notice printed under the banner.
KString GetNoticeText();
// The terms text of the graphical about box.
KString GetTermsText();

