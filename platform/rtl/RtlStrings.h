// String lists of the host RTL: the abstract TStrings (lines, Text,
// CommaText/DelimitedText, name=value pairs, attached objects, update
// batching) and TStringList (sorted with duplicates control, case-sensitivity,
// owned objects, OnChange). Stands in for the host's classes unit.
#pragma once

#include <functional>
#include <vector>

#include "rtl/RtlComponent.h"

// The host's line break on Linux.
inline constexpr char16_t sLineBreak[] = u"\n";

class TStrings : public TPersistent {
 public:
  ~TStrings() override = default;

  virtual int Count() const = 0;
  virtual String Strings(int index) const = 0;
  virtual void SetStrings(int index, const String& s) = 0;
  virtual TObject* Objects(int index) const = 0;
  virtual void SetObjects(int index, TObject* object) = 0;
  virtual void InsertObject(int index, const String& s, TObject* object) = 0;
  virtual void Delete(int index) = 0;
  virtual void Clear() = 0;
  virtual int IndexOf(const String& s) const;
  virtual int AddObject(const String& s, TObject* object);
  // Whether the list frees its objects (the base: no).
  virtual bool OwnsObjects() const { return false; }

  String operator[](int index) const { return Strings(index); }
  int Add(const String& s) { return AddObject(s, nullptr); }
  void Insert(int index, const String& s) { InsertObject(index, s, nullptr); }
  int IndexOfName(const String& name) const;
  int IndexOfObject(const TObject* object) const;
  // Appends Source's lines with their objects. Objects of a list that owns
  // them cannot be taken over by another owning list (EListError).
  void AddStrings(const TStrings& source);
  void Assign(const TPersistent* source) override;
  // Form files carry the lines as the list "Strings" (RtlFiler.cpp).
  void DefineProperties(TFiler& filer) override;

  // Every line followed by sLineBreak. Setting splits at CR, LF or CR LF;
  // a break at the very end adds no empty line.
  String Text() const;
  void SetText(const String& text);
  // Lines joined by Delimiter; a line that is empty, holds the quote or the
  // delimiter (or, unless StrictDelimiter, a blank or control character) is
  // quoted with QuoteChar doubling the quotes inside. Setting parses that
  // form; unless StrictDelimiter, blanks also separate unquoted items.
  String DelimitedText() const;
  void SetDelimitedText(const String& text);
  // DelimitedText with "," and '"', StrictDelimiter off.
  String CommaText() const;
  void SetCommaText(const String& text);
  WideChar Delimiter() const { return delimiter_; }
  void SetDelimiter(WideChar c) { delimiter_ = c; }
  WideChar QuoteChar() const { return quoteChar_; }
  void SetQuoteChar(WideChar c) { quoteChar_ = c; }
  bool StrictDelimiter() const { return strictDelimiter_; }
  void SetStrictDelimiter(bool v) { strictDelimiter_ = v; }

  // name=value lines: the name is the text before the first "=", the value
  // the text after it (both empty for a line without "=").
  String Names(int index) const;
  String ValueFromIndex(int index) const;
  void SetValueFromIndex(int index, const String& value);
  // Value of the first line named Name ("" when none). Setting replaces that
  // line, adds one when missing, and deletes it when Value is empty.
  String Values(const String& name) const;
  void SetValues(const String& name, const String& value);

  // Batches changes: OnChange-style notification is deferred to the last
  // EndUpdate (and given only when something changed).
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return updateCount_; }

 protected:
  // Compares two lines as this list does (the base ignores case).
  virtual int CompareStrings(const String& a, const String& b) const;
  // Called when the update count leaves or reaches 0.
  virtual void SetUpdateState(bool updating);
  // Replaces line Index by a name=value line (the base: SetStrings).
  virtual void PutValueLine(int index, const String& line) { SetStrings(index, line); }
  [[noreturn]] void IndexError(int index) const;
  // EListError when both lists own objects and Source has any.
  void CheckCanTakeObjects(const TStrings& source) const;

 private:
  String JoinDelimited(WideChar delimiter, WideChar quote, bool strict) const;
  void ParseDelimited(const String& text, WideChar delimiter, WideChar quote, bool strict);

  int updateCount_ = 0;
  WideChar delimiter_ = u',';
  WideChar quoteChar_ = u'"';
  bool strictDelimiter_ = false;
};

enum TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList : public TStrings {
 public:
  TStringList() = default;
  explicit TStringList(bool ownsObjects) : ownsObjects_(ownsObjects) {}
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;
  ~TStringList() override;

  int Count() const override { return static_cast<int>(items_.size()); }
  String Strings(int index) const override;
  void SetStrings(int index, const String& s) override;
  TObject* Objects(int index) const override;
  void SetObjects(int index, TObject* object) override;
  void InsertObject(int index, const String& s, TObject* object) override;
  void Delete(int index) override;
  void Clear() override;
  int IndexOf(const String& s) const override;
  // Sorted list: inserts in order; a duplicate is skipped (dupIgnore, returns
  // the existing index), inserted before its equals (dupAccept) or refused with
  // EListError (dupError).
  int AddObject(const String& s, TObject* object) override;
  void Assign(const TPersistent* source) override;

  // Binary search of a sorted list: true and the first equal line's index, or
  // false and the index where S would go. An unsorted list is searched in
  // order (false gives Count).
  bool Find(const String& s, int& index) const;
  void Sort();

  bool Sorted() const { return sorted_; }
  void SetSorted(bool value);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates value) { duplicates_ = value; }
  bool CaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool value);
  // When set, the list frees the objects of lines that are deleted, cleared or
  // given another object, and all of them when it is freed.
  bool OwnsObjects() const override { return ownsObjects_; }
  void SetOwnsObjects(bool value) { ownsObjects_ = value; }

  std::function<void(TObject* sender)> OnChange;

 protected:
  int CompareStrings(const String& a, const String& b) const override;
  void SetUpdateState(bool updating) override;
  // A sorted list moves the line to its place and keeps its object.
  void PutValueLine(int index, const String& line) override;

 private:
  struct Item {
    String text;
    TObject* object;
  };
  void CheckIndex(int index) const;
  void InsertItem(int index, const String& s, TObject* object);
  void Changed();
  void FreeObject(TObject* object) const;
  [[noreturn]] static void DuplicateError();

  std::vector<Item> items_;
  TDuplicates duplicates_ = dupIgnore;
  bool sorted_ = false;
  bool caseSensitive_ = false;
  bool ownsObjects_ = false;
  bool changedInUpdate_ = false;
};
