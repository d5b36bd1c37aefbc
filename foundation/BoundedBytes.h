// Bounded reading and writing of fixed-width fields in a byte buffer, for
// records that come from untrusted places (archive headers, directory
// records) and for the records written in their place. Every step is given
// the end of the buffer (limit, one past the last usable byte) and returns
// the position after the field, or nullptr when the field does not fit, so
// that a short or damaged record is reported instead of read past its end:
//
//   p = GetLittleEndianPtr(p, limit, &signature);
//   p = GetLittleEndianPtr(p, limit, sizeWidth, &size);
//   if (!p) ... the record is too short
//
// A null p gives null again and touches nothing, so a chain of steps is
// checked once, at its end. A reader that fails stores 0 in its value.
// The byte order itself comes from foundation/ByteOrder.h.
//
// Pure functions on caller-owned buffers; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/ByteOrder.h"

namespace bounded_bytes {

// True when n bytes (n >= 0) fit between p and limit.
template <typename Byte>
inline bool Fits(const Byte* p, const Byte* limit, size_t n)
{
    static_assert(sizeof(Byte) == 1, "byte buffers only");
    return p != nullptr && limit != nullptr && p <= limit && n <= (size_t)(limit - p);
}

template <typename Byte>
inline const unsigned char* Bytes(const Byte* p)
{
    return reinterpret_cast<const unsigned char*>(p);
}

template <typename Byte>
inline unsigned char* Bytes(Byte* p)
{
    return reinterpret_cast<unsigned char*>(p);
}

typedef uint64_t (*Assembler)(const unsigned char* buffer, int n);
typedef void (*Storer)(unsigned char* buffer, uint64_t value, int n);

// An n-byte field (0 to 8) in either byte order.
template <typename Byte>
inline const Byte* GetField(const Byte* p, const Byte* limit, int n, uint64_t* value, Assembler assemble)
{
    *value = 0;
    if (n < 0 || n > 8 || !Fits(p, limit, (size_t)n))
        return nullptr;
    *value = assemble(Bytes(p), n);
    return p + n;
}

// A field as wide as the value's type.
template <typename Byte, typename T>
inline const Byte* GetTypedField(const Byte* p, const Byte* limit, T* value, Assembler assemble)
{
    static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value && sizeof(T) <= 8,
                  "integer fields only");
    uint64_t raw = 0;
    p = GetField(p, limit, (int)sizeof(T), &raw, assemble);
    *value = (T)(typename std::make_unsigned<T>::type)raw;
    return p;
}

template <typename Byte>
inline Byte* PutField(Byte* p, const Byte* limit, int n, uint64_t value, Storer store)
{
    if (n < 0 || n > 8 || !Fits<Byte>(p, limit, (size_t)n))
        return nullptr;
    store(Bytes(p), value, n);
    return p + n;
}

}  // namespace bounded_bytes

// ---- Readers ----

// Reads an n-byte (0 to 8) field stored least significant first.
template <typename Byte>
inline const Byte* GetLittleEndianPtr(const Byte* p, const Byte* limit, int n, uint64_t* value)
{
    return bounded_bytes::GetField(p, limit, n, value, GetLittleEndian);
}

// Reads an n-byte (0 to 8) field stored most significant first.
template <typename Byte>
inline const Byte* GetBigEndianPtr(const Byte* p, const Byte* limit, int n, uint64_t* value)
{
    return bounded_bytes::GetField(p, limit, n, value, GetBigEndian);
}

// Reads a field as wide as the value's type (a uint16_t takes 2 bytes, an
// int32_t 4, with its sign taken from the top bit).
template <typename Byte, typename T>
inline const Byte* GetLittleEndianPtr(const Byte* p, const Byte* limit, T* value)
{
    return bounded_bytes::GetTypedField(p, limit, value, GetLittleEndian);
}

template <typename Byte, typename T>
inline const Byte* GetBigEndianPtr(const Byte* p, const Byte* limit, T* value)
{
    return bounded_bytes::GetTypedField(p, limit, value, GetBigEndian);
}

// Copies n raw bytes into out (a name, a signature).
template <typename Byte>
inline const Byte* GetBytesPtr(const Byte* p, const Byte* limit, void* out, size_t n)
{
    if (!bounded_bytes::Fits(p, limit, n))
        return nullptr;
    if (n > 0)
        std::memcpy(out, p, n);
    return p + n;
}

// Steps over n bytes whose contents do not matter here.
template <typename Byte>
inline const Byte* SkipBytesPtr(const Byte* p, const Byte* limit, size_t n)
{
    if (!bounded_bytes::Fits(p, limit, n))
        return nullptr;
    return p + n;
}

// ---- Writers ----

// Stores the low n bytes (0 to 8) of value, least significant first.
template <typename Byte>
inline Byte* PutLittleEndianPtr(Byte* p, const Byte* limit, int n, uint64_t value)
{
    return bounded_bytes::PutField(p, limit, n, value, PutLittleEndian);
}

// Stores the low n bytes (0 to 8) of value, most significant first.
template <typename Byte>
inline Byte* PutBigEndianPtr(Byte* p, const Byte* limit, int n, uint64_t value)
{
    return bounded_bytes::PutField(p, limit, n, value, PutBigEndian);
}

// Copies n raw bytes from data.
template <typename Byte>
inline Byte* PutBytesPtr(Byte* p, const Byte* limit, const void* data, size_t n)
{
    if (!bounded_bytes::Fits<Byte>(p, limit, n))
        return nullptr;
    if (n > 0)
        std::memcpy(p, data, n);
    return p + n;
}
