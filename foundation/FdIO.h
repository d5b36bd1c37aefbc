// Whole transfers on file descriptors: read() and write() (and their
// positioned forms) may move fewer bytes than asked and may be interrupted by
// a signal; these loops resume until everything is moved, the file ends or a
// real error comes. Every part of the program that reads or writes a
// descriptor in full goes through them.
//
// Stateless; any thread (two threads must not share one descriptor's
// position, as with read() itself).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// One read() that resumes after signals: the count read (0 at the end of
// the file), or -1 with errno.
ssize_t ReadSome(int fd, void* buffer, size_t length);

// Reads until length bytes arrived or the file ended. The count read (less
// than length only at the end of the file), or -1 with errno on an error.
int64_t ReadFully(int fd, void* buffer, uint64_t length);
// The same at file position offset (0 or more; EINVAL otherwise), leaving
// the descriptor's position alone.
int64_t PReadFully(int fd, void* buffer, uint64_t length, int64_t offset);

// Writes all length bytes. false with errno on an error (ENOSPC when the
// system takes no more bytes without saying why).
bool WriteFully(int fd, const void* data, uint64_t length);
// The same at file position offset (0 or more; EINVAL otherwise), leaving
// the descriptor's position alone.
bool PWriteFully(int fd, const void* data, uint64_t length, int64_t offset);
