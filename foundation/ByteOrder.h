// Integers in an explicit byte order, for every stored file and wire format
// (archives, deltas, ownership records, packed copies, cipher blocks): fields
// are put into and taken from byte buffers one byte at a time, so the result
// never depends on the machine's own order, alignment or the width of long.
//
// Pure functions on caller-owned buffers; any thread.
#pragma once

#include <cstdint>

// Stores the low n bytes (0 to 8) of value, least significant first.
inline void PutLittleEndian(unsigned char* buffer, uint64_t value, int n)
{
    for (int i = 0; i < n; i++) {
        buffer[i] = (unsigned char)(value & 0xFF);
        value >>= 8;
    }
}

// Assembles n bytes (0 to 8) stored least significant first.
inline uint64_t GetLittleEndian(const unsigned char* buffer, int n)
{
    uint64_t value = 0;
    for (int i = n - 1; i >= 0; i--)
        value = (value << 8) | buffer[i];
    return value;
}

inline void PutLittleEndian16(unsigned char* buffer, uint16_t value) { PutLittleEndian(buffer, value, 2); }
inline void PutLittleEndian32(unsigned char* buffer, uint32_t value) { PutLittleEndian(buffer, value, 4); }
inline void PutLittleEndian64(unsigned char* buffer, uint64_t value) { PutLittleEndian(buffer, value, 8); }
inline uint16_t GetLittleEndian16(const unsigned char* buffer) { return (uint16_t)GetLittleEndian(buffer, 2); }
inline uint32_t GetLittleEndian32(const unsigned char* buffer) { return (uint32_t)GetLittleEndian(buffer, 4); }
inline uint64_t GetLittleEndian64(const unsigned char* buffer) { return GetLittleEndian(buffer, 8); }

// Stores the low n bytes (0 to 8) of value, most significant first.
inline void PutBigEndian(unsigned char* buffer, uint64_t value, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        buffer[i] = (unsigned char)(value & 0xFF);
        value >>= 8;
    }
}

// Assembles n bytes (0 to 8) stored most significant first.
inline uint64_t GetBigEndian(const unsigned char* buffer, int n)
{
    uint64_t value = 0;
    for (int i = 0; i < n; i++)
        value = (value << 8) | buffer[i];
    return value;
}

inline void PutBigEndian16(unsigned char* buffer, uint16_t value) { PutBigEndian(buffer, value, 2); }
inline void PutBigEndian32(unsigned char* buffer, uint32_t value) { PutBigEndian(buffer, value, 4); }
inline void PutBigEndian64(unsigned char* buffer, uint64_t value) { PutBigEndian(buffer, value, 8); }
inline uint16_t GetBigEndian16(const unsigned char* buffer) { return (uint16_t)GetBigEndian(buffer, 2); }
inline uint32_t GetBigEndian32(const unsigned char* buffer) { return (uint32_t)GetBigEndian(buffer, 4); }
inline uint64_t GetBigEndian64(const unsigned char* buffer) { return GetBigEndian(buffer, 8); }
