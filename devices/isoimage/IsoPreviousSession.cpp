#include "devices/isoimage/IsoBuilder.h"
void CIsoImageBuilder::FindPreviousSession() {}
void CIsoImageBuilder::MergePreviousSession() {}
