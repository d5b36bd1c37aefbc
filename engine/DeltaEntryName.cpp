/*
 * Compares only the tail of a name; the strict length test means a bare ".dvpatch" (8 characters)
 * fails.
 */
#include "engine/DeltaEntryName.h"

#include <strings.h>

#include <cstring>

int IsDeltaEntryName(const char* name, size_t length)
{
    return name && length > kDeltaSuffixLength &&
           strncasecmp(name + length - kDeltaSuffixLength, kDeltaSuffix, kDeltaSuffixLength) == 0;
}

int IsDeltaEntryName(const char* name)
{
    return name ? IsDeltaEntryName(name, std::strlen(name)) : 0;
}
