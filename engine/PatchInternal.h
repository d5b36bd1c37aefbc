// Pieces of the delta code that its sources share (PatchBlockList.cpp,
// PatchFile.cpp, PatchPreviousVersion.cpp, PatchDeltaSearch.cpp,
// PatchAnchors.cpp) and nobody else uses.
#pragma once

#include <cstdint>

#include "engine/Patch.h"

// Reads from the previous version until size bytes or its end; -1 on an error.
int64_t ReadPrevious(CPatchPreviousVersionFile* previous, unsigned char* buffer, uint32_t size);

// By position, then kind: the order in which a delta applies.
bool LessByPosition(const CPatchBlock* a, const CPatchBlock* b);
