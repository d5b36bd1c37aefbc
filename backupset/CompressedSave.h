// Saving a compressed data file (set store, defaults, hints) without ever
// leaving a broken one: the plain text is compressed into a CSafeFileWriter's
// temporary file beside the target (mode 0600, or the existing target's
// permission bits), flushed to the disk and renamed over the target. A
// failure leaves the target as it was. Any thread, own files.
#pragma once

#include <cstddef>

// Compresses the file plainPath into targetPath as above. 1, or 0 (errno set).
int SaveCompressedFile(const char* plainPath, const char* targetPath);

// Writes text to a private temporary file and saves it compressed into
// targetPath; the temporary file is removed. 1 or 0.
int SaveCompressedText(const char* targetPath, const char* text, size_t length);
