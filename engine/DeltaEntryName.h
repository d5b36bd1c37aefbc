// Which archive entries are deltas: the rule shared by the archive run that
// writes them and by every reader of archives and catalogs.
//
// A changed file stored as a delta in patch mode, and each continuation
// piece of a file split across volumes, is an entry named "<name>.dvpatch"
// (the suffix in any case, after at least one character). A file of the
// user's whose own name ends so is stored under that name all the same, and
// its entry's internal attributes carry the bit ENTRY_NAME_NOT_DELTA beside
// the entry's kind (ENTRY_KIND_*, bits 0 to 2): readers take such an entry
// for the file of that name, and a delta of it is "<name>.dvpatch.dvpatch".
// Catalogs copy the internal attributes into their kind field, the mark
// with them.
//
// Zip tools pay no heed to the bit (the format leaves bits 3 to 15 of the
// field unused) and extract the file under its own name. A reader written
// before the mark takes such an entry for a delta, as it did every entry of
// that name.
//
// Pure functions, for any thread.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    ENTRY_NAME_NOT_DELTA = 0x8,
};

// The suffix of a delta entry's name, and its length.
constexpr char kDeltaSuffix[] = ".dvpatch";
constexpr size_t kDeltaSuffixLength = sizeof kDeltaSuffix - 1;

// 1 when name (length bytes) ends in ".dvpatch", any case, after at least
// one character: the name of a delta entry unless the entry carries the mark.
int IsDeltaEntryName(const char* name, size_t length);
int IsDeltaEntryName(const char* name);

// 1 when an entry of that name and internal attributes is a delta or a
// continuation piece.
inline int IsDeltaEntry(const char* name, uint32_t internalAttributes)
{
    return !(internalAttributes & ENTRY_NAME_NOT_DELTA) && IsDeltaEntryName(name);
}

// The entry's kind (ENTRY_KIND_*), without the mark.
inline uint32_t GetEntryKind(uint32_t internalAttributes)
{
    return internalAttributes & ~(uint32_t)ENTRY_NAME_NOT_DELTA;
}

// The internal attributes of an entry of kind that holds a file of the
// user's named name (not a delta): the kind, with the mark when the name
// would pass for a delta's.
inline uint16_t GetUserEntryAttributes(const char* name, uint16_t kind)
{
    return IsDeltaEntryName(name) ? (uint16_t)(kind | ENTRY_NAME_NOT_DELTA) : kind;
}
