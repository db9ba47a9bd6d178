// The local filter expressions of the in-memory datasets (Filter with Filtered): a
// condition over the dataset's fields, evaluated against the record the fields read.
//
// Grammar (keywords in any letter case):
//   expr    := term { OR term }          term := factor { AND factor }
//   factor  := NOT factor | '(' expr ')' | operand [ cmp operand | IS [NOT] NULL
//              | [NOT] LIKE operand | [NOT] IN '(' operand { ',' operand } ')' ]
//   cmp     := = | <> | != | < | > | <= | >=
//   operand := field | [field name] | 'text' ('' for a quote) | number | NULL | TRUE | FALSE
// Rules:
// - A field compared with NULL (= NULL, <> NULL) tests IS NULL / IS NOT NULL; any other
//   comparison with a null value is false.
// - Text compares ordinally, ignoring letter case with foCaseInsensitive. A text
//   literal ending in "*" compared with = or <> matches the values it begins, unless
//   foNoPartialCompare is set. LIKE takes "%" for any run and "_" for one character.
// - A date or time field compared with text reads the text as a date-time; numbers
//   compare as numbers; byte values compare byte by byte.
// - Unknown fields and syntax errors raise EDatabaseError when the text is parsed.
#pragma once

#include <cstdint>
#include <memory>

#include "rtl/RtlDB.h"

enum TFilterOption : uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = uint8_t;

enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = uint8_t;

class TYKFilterExpression {
 public:
  TYKFilterExpression(const String& text, const TDataSet& dataSet, TFilterOptions options);
  ~TYKFilterExpression();
  TYKFilterExpression(const TYKFilterExpression&) = delete;
  TYKFilterExpression& operator=(const TYKFilterExpression&) = delete;

  // The condition against the values the dataset's fields read now.
  bool Evaluate() const;

  struct TNode;

 private:
  std::unique_ptr<TNode> root_;
  TFilterOptions options_;
};

// Whether a value equals a search value as Locate compares: text case-insensitively
// with loCaseInsensitive, and as a prefix with loPartialKey; other values by content.
bool LocateValueMatches(const Variant& value, const Variant& key, TLocateOptions options);
