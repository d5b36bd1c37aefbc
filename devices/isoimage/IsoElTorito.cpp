#include "devices/isoimage/IsoBuilder.h"
void CIsoImageBuilder::AddBootCatalog() {}
void CIsoImageBuilder::WriteBootRecord() {}
