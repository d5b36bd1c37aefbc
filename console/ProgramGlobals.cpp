/*
 * Holds the program-wide language manager, mode flags and product name, and builds texts from them
 * and from the branding data. Each text is put together anew on every call, so it follows what the
 * globals hold at that moment. A null language manager or branding pointer is tolerated throughout
 * and leads to an empty or fallback text.
 */
#include "console/ProgramGlobals.h"

#include "backupset/OEMInfo.h"
#include "foundation/LangManager.h"

CLangManager* g_LangManager = nullptr;
int g_IsOemBuild = 0;
int g_GuiMode = 0;
KString g_ProductName;

namespace {

// The product family word that stands for the program name when the
// branding file names none.
const char kProductFamily[] = "Corbrin";

KString BrandingText(OEMText which)
{
    return g_OEMInfo ? g_OEMInfo->GetText(which) : KString();
}

// Missing branding data reads as "0", just like a stored zero; any other number, 1 or 5 alike,
// becomes "1".
KString BrandingFlag(OEMNumber which)
{
    return (g_OEMInfo && g_OEMInfo->GetNumber(which) != 0) ? "1" : "0";
}

KString LanguageMessage(int id)
{
    return g_LangManager ? g_LangManager->GetMessage(id) : KString();
}

}  // namespace

// One id range serves two sources: ids from 0 up are language messages, while the negative ids
// listed below select branding values or the language version text.
KString TextByIdCallback(int id)
{
    if (id >= 0)
        return LanguageMessage(id);
    switch (id) {
    case -1:
        return BrandingText(OEM_COMPANY);
    case -2:
        return g_OEMInfo ? g_OEMInfo->GetProgramName() : KString();
    case -4:
        return g_LangManager ? g_LangManager->GetVersionText() : KString();
    case -5:
        return BrandingText(OEM_CHECK_OEM_USERS_URL);
    case -6:
        return BrandingFlag(OEM_IS_GLOBAL_VERSION_CONTROL);
    case -7:
        return BrandingText(OEM_ENCRYPTION_PROVIDER);
    case -10:
        return BrandingText(OEM_FTP_USERNAME_TEMPLATE);
    case -11:
        // The branded name counts only if the branding data itself says OEM and the name is not
        // empty; g_IsOemBuild plays no part here.
        if (g_OEMInfo && g_OEMInfo->IsOem() && !g_OEMInfo->GetProgramName().IsEmpty())
            return g_OEMInfo->GetProgramName();
        return kProductFamily;
    case -12:
        return BrandingText(OEM_CUSTOM_MAIL_SUBJECT);
    case -13:
        return BrandingText(OEM_DEFAULT_SCHEDULE_BACKUP_TYPES);
    case -14:
        return BrandingText(OEM_DEFAULT_SCHEDULE_TIME);
    case -15:
        return BrandingFlag(OEM_DEFAULT_BACKUP_OPEN_FILES);
    // Negative ids without a case, such as -3 or -8, are still passed to the language manager.
    default:
        return LanguageMessage(id);
    }
}

KString GetNoticeText()
{
    if (g_IsOemBuild && g_OEMInfo) {
        KString text;
        text.Format("Copyright (C) %s. All rights reserved.", g_OEMInfo->GetText(OEM_COMPANY).GetText());
        return text;
    }
    return "Copyright (C) Dorvane. All rights reserved.\n"
           "This program comes with ABSOLUTELY NO WARRANTY; see the documentation for details.";
}

KString GetTermsText()
{
    KString text;
    if (g_IsOemBuild && g_OEMInfo) {
        text.Format("%s is provided by %s under the terms of its licence agreement.",
                    g_OEMInfo->GetProgramName().GetText(), g_OEMInfo->GetText(OEM_COMPANY).GetText());
    } else {
        // g_ProductName starts out empty, so it has to be set before this text is asked for.
        text.Format("%s is provided under the terms of its licence agreement. "
                    "It comes with ABSOLUTELY NO WARRANTY, to the extent permitted by law.",
                    g_ProductName.GetText());
    }
    return text;
}
