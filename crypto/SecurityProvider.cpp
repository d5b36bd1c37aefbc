/*
 * Holds the state shared by the encryption providers, three fixed-size texts that start out empty,
 * and the factory that picks a concrete provider from a name. Messages reach the object through
 * one bounded copy, CopyProviderText.
 */
#include "crypto/SecurityProvider.h"

#include "crypto/BlowFish.h"
#include "crypto/GnuPG.h"
#include "crypto/Rijndael.h"

#include <cstring>

void CopyProviderText(char* target, const char* text)
{
    if (!target)
        return;
    if (!text)
        text = "";
    size_t length = strlen(text);
    // A text of 1500 characters is cut to 1023, which leaves the last byte for the NUL.
    if (length > SECURITY_PROVIDER_TEXT_SIZE - 1)
        length = SECURITY_PROVIDER_TEXT_SIZE - 1;
    memcpy(target, text, length);
    target[length] = '\0';
}

CSecurityProvider::CSecurityProvider()
{
    m_LastMessage[0] = '\0';
    m_PublicKeyRing[0] = '\0';
    m_SecretKeyRing[0] = '\0';
}

CSecurityProvider::~CSecurityProvider() {}

void CSecurityProvider::SetLastMessage(const char* text)
{
    CopyProviderText(m_LastMessage, text);
}

namespace {

// ASCII comparison without regard to case: provider names are plain ASCII
// and must not change meaning with the user's locale.
bool SameNameNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
        // Both characters are equal here, so one NUL means that both names ended together.
        if (!x)
            return true;
    }
}

}  // namespace

CSecurityProvider* NewSecurityProvider(const char* name)
{
    if (!name)
        name = "";
    if (SameNameNoCase(name, "BLOWFISH"))
        return new CBlowFishProvider();
    if (SameNameNoCase(name, "AES"))
        return new CRijndaelProvider();
    return new CGnuPG();
}
