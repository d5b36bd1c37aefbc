#include "foundation/FdIO.h"

#include <unistd.h>

#include <cerrno>

namespace {

// Largest piece handed to one call: read() and write() never move more than
// about 2 GiB at once, and a smaller piece keeps the count inside ssize_t.
const uint64_t kMaxPiece = 0x40000000;

size_t Piece(uint64_t left)
{
    return left > kMaxPiece ? (size_t)kMaxPiece : (size_t)left;
}

// The loops behind the public calls: a negative offset means the
// descriptor's own position (read/write), any other pread/pwrite there.
int64_t ReadLoop(int fd, void* buffer, uint64_t length, int64_t offset)
{
    unsigned char* p = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = offset < 0 ? ::read(fd, p + done, Piece(length - done))
                               : ::pread(fd, p + done, Piece(length - done), (off_t)(offset + (int64_t)done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += (uint64_t)n;
    }
    return (int64_t)done;
}

bool WriteLoop(int fd, const void* data, uint64_t length, int64_t offset)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = offset < 0 ? ::write(fd, p + done, Piece(length - done))
                               : ::pwrite(fd, p + done, Piece(length - done), (off_t)(offset + (int64_t)done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += (uint64_t)n;
    }
    return true;
}

}  // namespace

ssize_t ReadSome(int fd, void* buffer, size_t length)
{
    for (;;) {
        ssize_t n = ::read(fd, buffer, length);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

int64_t ReadFully(int fd, void* buffer, uint64_t length)
{
    return ReadLoop(fd, buffer, length, -1);
}

int64_t PReadFully(int fd, void* buffer, uint64_t length, int64_t offset)
{
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return ReadLoop(fd, buffer, length, offset);
}

bool WriteFully(int fd, const void* data, uint64_t length)
{
    return WriteLoop(fd, data, length, -1);
}

bool PWriteFully(int fd, const void* data, uint64_t length, int64_t offset)
{
    if (offset < 0) {
        errno = EINVAL;
        return false;
    }
    return WriteLoop(fd, data, length, offset);
}
