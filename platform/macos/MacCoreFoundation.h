// Stand-in for the part of macOS CoreFoundation that the keychain store links:
// reference-counted data, strings, arrays, dictionaries and the true boolean.
// The objects of the keychain stand-in (MacSecurity.h) are CoreFoundation
// objects too. On macOS the real framework takes this place.
#pragma once

#include <cstddef>
#include <cstdint>

using CFTypeRef = const void*;
using CFIndex = long;
using CFTypeID = unsigned long;
using UInt8 = uint8_t;
using UniChar = char16_t;

struct MacCFData;
struct MacCFString;
struct MacCFArray;
struct MacCFDictionary;
struct MacCFBoolean;
struct MacCFAllocator;
using CFDataRef = const MacCFData*;
using CFStringRef = const MacCFString*;
using CFArrayRef = const MacCFArray*;
using CFDictionaryRef = const MacCFDictionary*;
using CFBooleanRef = const MacCFBoolean*;
using CFAllocatorRef = const MacCFAllocator*;

struct CFRange {
  CFIndex location;
  CFIndex length;
};

// Every object starts with one reference; the last CFRelease frees it. Nil
// arguments are ignored (CFRelease) or give 0 / nil.
void CFRelease(CFTypeRef object);
CFTypeRef CFRetain(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);

// Data over the caller's bytes: kCFAllocatorNull leaves them to the caller,
// kCFAllocatorMalloc frees them with free() when the data goes.
CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator);
CFIndex CFDataGetLength(CFDataRef data);
const UInt8* CFDataGetBytePtr(CFDataRef data);
// Copies range of the data; a range outside it copies nothing.
void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer);

// Keys and values are retained; keys compare by identity or, for strings, by
// their characters.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values, CFIndex count);

CFIndex CFArrayGetCount(CFArrayRef array);
// Nil for an index outside the array; the array keeps its reference.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// UTF-16 units.
CFIndex CFStringGetLength(CFStringRef string);
void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer);

extern const CFAllocatorRef kCFAllocatorNull;
extern const CFAllocatorRef kCFAllocatorMalloc;
extern const CFBooleanRef kCFBooleanTrue;
