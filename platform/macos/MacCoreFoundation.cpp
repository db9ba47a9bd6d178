// Reference-counted objects of the CoreFoundation stand-in.
#include "macos/MacCoreFoundation.h"

#include <cstdlib>
#include <cstring>

#include "macos/MacObjects.h"

MacCFObject::~MacCFObject() = default;

MacCFData::~MacCFData() {
  if (freeBytes) std::free(const_cast<UInt8*>(bytes));
}

MacCFArray::~MacCFArray() {
  for (CFTypeRef v : values) CFRelease(v);
}

MacCFDictionary::~MacCFDictionary() {
  for (auto& [k, v] : entries) {
    CFRelease(k);
    CFRelease(v);
  }
}

CFTypeRef MacCFDictionary::Find(CFStringRef key) const {
  // The first of two equal keys wins. Identity works for keys of any type, while the text
  // comparison needs two strings. The value returned is borrowed.
  for (auto& [k, v] : entries)
    if (k == key || (MacIs<MacCFString>(k) && key && MacAs<MacCFString>(k)->text == key->text)) return v;
  return nullptr;
}

const MacCFObject* MacObject(CFTypeRef p) { return static_cast<const MacCFObject*>(p); }

void CFRelease(CFTypeRef object) {
  // fetch_sub gives the count before the decrement, so 1 means the last reference. When two
  // threads release a count of 2, only the one that sees 1 deletes.
  if (object && MacObject(object)->refs.fetch_sub(1) == 1) delete MacObject(object);
}

CFTypeRef CFRetain(CFTypeRef object) {
  if (object) MacObject(object)->refs.fetch_add(1);
  return object;
}

CFTypeID CFGetTypeID(CFTypeRef object) { return object ? MacObject(object)->typeId : 0; }

CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator) {
  // On failure the bytes stay with the caller, whatever the deallocator. Nil bytes are accepted
  // with length 0.
  if (length < 0 || (length > 0 && !bytes)) return nullptr;
  auto* data = new MacCFData;
  data->bytes = bytes;
  data->length = length;
  data->freeBytes = bytesDeallocator == kCFAllocatorMalloc;
  return data;
}

CFDataRef MacDataCopy(const TMacBytes& bytes) {
  // malloc(0) may return nil, so empty data asks for one byte.
  auto* copy = static_cast<UInt8*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  return CFDataCreateWithBytesNoCopy(nullptr, copy, CFIndex(bytes.size()), kCFAllocatorMalloc);
}

CFIndex CFDataGetLength(CFDataRef data) { return data ? data->length : 0; }
const UInt8* CFDataGetBytePtr(CFDataRef data) { return data ? data->bytes : nullptr; }

void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer) {
  // Subtracting, instead of adding location and length, avoids signed overflow. In 10 bytes,
  // location 8 allows a length of at most 2.
  if (!data || range.location < 0 || range.length < 0 || range.location > data->length ||
      range.length > data->length - range.location)
    return;
  if (range.length > 0) std::memcpy(buffer, data->bytes + range.location, size_t(range.length));
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count) {
  auto* dictionary = new MacCFDictionary;
  for (CFIndex i = 0; i < count; ++i) dictionary->entries.emplace_back(CFRetain(keys[i]), CFRetain(values[i]));
  return dictionary;
}

CFArrayRef MacArrayCreate(const std::vector<CFTypeRef>& values) {
  auto* array = new MacCFArray;
  for (CFTypeRef v : values) array->values.push_back(CFRetain(v));
  return array;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return array ? CFIndex(array->values.size()) : 0; }

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  if (!array || index < 0 || index >= CFArrayGetCount(array)) return nullptr;
  return array->values[size_t(index)];
}

CFStringRef MacStringCreate(std::u16string text) {
  auto* string = new MacCFString;
  string->text = std::move(text);
  return string;
}

CFIndex CFStringGetLength(CFStringRef string) { return string ? CFIndex(string->text.size()) : 0; }

void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer) {
  const CFIndex length = CFStringGetLength(string);
  if (range.location < 0 || range.length < 0 || range.location > length || range.length > length - range.location)
    return;
  std::memcpy(buffer, string->text.data() + range.location, size_t(range.length) * sizeof(UniChar));
}

namespace {
// Allocators are markers only; these live as long as the process.
const MacCFAllocator nullAllocator, mallocAllocator;
const MacCFBoolean trueValue;
}  // namespace

const CFAllocatorRef kCFAllocatorNull = &nullAllocator;
const CFAllocatorRef kCFAllocatorMalloc = &mallocAllocator;
const CFBooleanRef kCFBooleanTrue = &trueValue;
