// Key/value string lists of the base data-access framework's core layer: texts paired
// with an integer (keyword tables of the lexers) or with a text (name indexes). Filled
// with Add, then sorted once and searched by key. Stands in for the framework's
// TIntValueStringList and TStrValueStringList.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

template <class V>
class TValueStringList {
 public:
  explicit TValueStringList(bool caseSensitive = false) : caseSensitive_(caseSensitive) {}

  // Appends; the list is unsorted until the next Sort.
  void Add(const String& key, V value) {
    items_.emplace_back(key, std::move(value));
    sorted_ = false;
  }
  // Orders by key; entries with equal keys keep the order they were added in.
  void Sort() {
    std::stable_sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) { return Less(a.first, b.first); });
    sorted_ = true;
  }
  // The value of the first entry with the key: binary search once sorted, else in order.
  const V* Find(std::u16string_view key) const {
    if (sorted_) {
      auto it = std::lower_bound(items_.begin(), items_.end(), key,
                                 [this](const Item& a, std::u16string_view k) { return Less(a.first, k); });
      return it != items_.end() && Compare(it->first, key) == 0 ? &it->second : nullptr;
    }
    for (const Item& item : items_)
      if (Compare(item.first, key) == 0) return &item.second;
    return nullptr;
  }

  int Count() const { return static_cast<int>(items_.size()); }
  const String& Keys(int index) const { return At(index).first; }
  const V& Values(int index) const { return At(index).second; }
  bool Sorted() const { return sorted_; }
  bool CaseSensitive() const { return caseSensitive_; }

 private:
  using Item = std::pair<String, V>;
  int Compare(std::u16string_view a, std::u16string_view b) const {
    return caseSensitive_ ? CompareStr(a, b) : CompareText(a, b);
  }
  bool Less(std::u16string_view a, std::u16string_view b) const { return Compare(a, b) < 0; }
  const Item& At(int index) const {
    if (index < 0 || index >= Count()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
    return items_[static_cast<size_t>(index)];
  }

  std::vector<Item> items_;
  bool caseSensitive_;
  bool sorted_ = false;
};

using TIntValueStringList = TValueStringList<int>;
using TStrValueStringList = TValueStringList<String>;
