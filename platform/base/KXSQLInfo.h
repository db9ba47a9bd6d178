// Identifier rules of a SQL dialect: its quote characters, quoting and unquoting of
// names, dotted multi-part names and name lists. Stands in for the base data-access
// framework's SQL information class; a dialect derives and sets its quotes.
#pragma once

#include <vector>

#include "rtl/RtlString.h"
#include "rtl/RtlStrings.h"

// The parts of an object name: [catalog.][schema.]name.
struct TSQLObjectName {
  String Catalog;
  String Schema;
  String Name;
};

class TSQLInfo {
 public:
  virtual ~TSQLInfo() = default;

  virtual char16_t LeftQuote() const { return u'"'; }
  virtual char16_t RightQuote() const { return u'"'; }
  // Separates a procedure name from its overload number; empty when the dialect has none.
  virtual String ProcedureOverloadSeparator() const { return String(); }
  // The value has at least 2 characters and is enclosed in the quotes.
  virtual bool IsQuoted(const String& value) const;

  // The value as one quoted identifier: in the quotes, each right quote inside doubled.
  // A value that already is a well-formed quoted identifier (every right quote inside
  // it doubled) stays as it is; "[a]; drop table t; --[b]" is quoted again, not kept.
  String Quote(const String& value) const;
  // A well-formed quoted identifier without its quotes (doubled quotes made single);
  // any other text is given back unchanged.
  String UnQuote(const String& value) const;
  // Whether the name must be quoted to be read as one plain identifier (a dialect adds
  // its reserved words).
  virtual bool QuotesNeeded(const String& value) const;
  // A plain (unquoted) name as the SQL text writes it: quoted when it needs it, or
  // always with quoteNames.
  String QuoteIfNeed(const String& plain, bool quoteNames = false) const;
  // Each part of a dotted name unquoted, then quoted when it needs it (every part with
  // quoteNames); the parts joined with ".".
  String NormalizeName(const String& value, bool quoteNames = false) const;
  // The parts of a dotted name, split at dots outside quotes; the parts keep their quotes.
  std::vector<String> SplitNameParts(const String& name) const;
  // The last part is the name, the one before it the schema, the rest (joined with ".")
  // the catalog. The parts keep their quotes.
  virtual void SplitObjectName(const String& name, TSQLObjectName& info) const;
  // The names of a delimited list (delimiters inside quotes do not count), trimmed,
  // empty ones dropped, normalised when normalizedName is set.
  virtual void NamesFromList(const String& list, TStrings& names, bool normalizedName = true,
                             char16_t delimiter = u';') const;
  // The names joined with the delimiter, each quoted when it needs it (every one with
  // quoteNames).
  String NamesToList(const TStrings& names, const String& delimiter = u";", bool quoteNames = false) const;

 protected:
  // Whether value is enclosed in left and right, with every right inside it doubled.
  static bool WellQuoted(const String& value, char16_t left, char16_t right);
  // The quote pair that opens with c: the dialect's or the double quote; 0 for none.
  char16_t ClosingQuote(char16_t c) const;

 private:
  // The text in the quotes, each right quote doubled, whatever it holds.
  String QuoteText(const String& value) const;
  std::vector<String> SplitOutsideQuotes(const String& text, char16_t delimiter) const;
};
