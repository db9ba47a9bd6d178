// The objects behind the references of the CoreFoundation and Security
// stand-ins (shared by their two sources only).
#pragma once

#include <atomic>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "macos/MacSecurity.h"

using TMacBytes = std::vector<UInt8>;

// Common base of the objects behind a CFTypeRef, holding the type id that checked casts read and
// the count that CFRetain and CFRelease change. A CFTypeRef is a void pointer that MacObject casts
// straight back to this type, so this must stay the first base of each object type. Copying is off
// because it would duplicate owned references.
struct MacCFObject {
  explicit MacCFObject(CFTypeID id) : typeId(id) {}
  virtual ~MacCFObject();
  MacCFObject(const MacCFObject&) = delete;
  MacCFObject& operator=(const MacCFObject&) = delete;
  const CFTypeID typeId;
  // Mutable because references are pointers to const, yet retaining and releasing change the
  // count.
  mutable std::atomic<int> refs{1};
};

const MacCFObject* MacObject(CFTypeRef p);

template <class T>
bool MacIs(CFTypeRef p) {
  // Compares the exact id, so every type used with MacIs or MacAs needs its own kTypeId.
  return p && MacObject(p)->typeId == T::kTypeId;
}
// The object as T, nil when it is none.
template <class T>
const T* MacAs(CFTypeRef p) {
  return MacIs<T>(p) ? static_cast<const T*>(MacObject(p)) : nullptr;
}

struct MacCFAllocator : MacCFObject {
  static constexpr CFTypeID kTypeId = 1;
  // The huge starting count keeps ordinary releases from reaching zero, which would delete a
  // static object.
  MacCFAllocator() : MacCFObject(kTypeId) { refs = INT_MAX / 2; }
};
struct MacCFBoolean : MacCFObject {
  static constexpr CFTypeID kTypeId = 2;
  MacCFBoolean() : MacCFObject(kTypeId) { refs = INT_MAX / 2; }
};
struct MacCFData : MacCFObject {
  static constexpr CFTypeID kTypeId = 3;
  MacCFData() : MacCFObject(kTypeId) {}
  ~MacCFData() override;
  const UInt8* bytes = nullptr;
  CFIndex length = 0;
  bool freeBytes = false;
};
struct MacCFString : MacCFObject {
  static constexpr CFTypeID kTypeId = 4;
  MacCFString() : MacCFObject(kTypeId) {}
  std::u16string text;
};
struct MacCFArray : MacCFObject {
  static constexpr CFTypeID kTypeId = 5;
  MacCFArray() : MacCFObject(kTypeId) {}
  ~MacCFArray() override;
  std::vector<CFTypeRef> values;
};
struct MacCFDictionary : MacCFObject {
  static constexpr CFTypeID kTypeId = 6;
  MacCFDictionary() : MacCFObject(kTypeId) {}
  ~MacCFDictionary() override;
  CFTypeRef Find(CFStringRef key) const;
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};

// New objects with one reference.
CFDataRef MacDataCopy(const TMacBytes& bytes);
CFArrayRef MacArrayCreate(const std::vector<CFTypeRef>& values);
CFStringRef MacStringCreate(std::u16string text);
