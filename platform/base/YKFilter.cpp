/*
 * Turns a filter text into a tree of conditions once, then tests that tree against whatever record
 * the dataset's fields currently read. The constructor runs TFilterParser, whose methods call each
 * other by precedence and share one position in the text; Evaluate walks the result with Eval,
 * which fetches operands through Read, adapts date literals through Coerced and compares through
 * Order. Field names are resolved while parsing and kept as plain pointers, so the dataset's
 * fields must outlive the expression. LocateValueMatches stands apart from the tree and has its
 * own null and conversion rules.
 */
#include "base/YKFilter.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "rtl/RtlDateTime.h"

namespace {

// The field types for which Coerced tries to read a text literal as a date-time.
bool IsDateType(TFieldType t) {
  return t == ftDate || t == ftTime || t == ftDateTime || t == ftTimeStamp || t == ftTimeStampOffset;
}

// Both sides of a comparison must pass through here with the same flag, or equal texts in
// different case would differ.
String Folded(const String& s, bool caseInsensitive) { return caseInsensitive ? UpperCase(s) : s; }

// "%" any run, "_" one character.
bool LikeMatch(const String& text, size_t t, const String& pattern, size_t p) {
  // Plain characters and "_" advance in this loop; recursion happens just after a "%", once for
  // each place its run could end.
  while (p < pattern.size()) {
    const char16_t c = pattern[p];
    if (c == u'%') {
      while (p < pattern.size() && pattern[p] == u'%') ++p;
      // A trailing "%" takes whatever is left, including nothing.
      if (p == pattern.size()) return true;
      // The end of the text is tried too, so the run may be empty or reach the end. For "a%b" on
      // "aXb" the rest "b" fails at index 1 and matches at index 2.
      for (size_t k = t; k <= text.size(); ++k)
        if (LikeMatch(text, k, pattern, p)) return true;
      return false;
    }
    if (t == text.size() || (c != u'_' && c != text[t])) return false;
    ++t, ++p;
  }
  // The pattern must cover the whole text: 'ab' does not match "abc", 'ab%' does.
  return t == text.size();
}

}  // namespace

// One condition or operand; Kind decides which members count. Op belongs to nkCompare, Field to
// nkField, Value and Text to nkValue. Args holds one child for nkNot and nkIsNull, two for nkOr,
// nkAnd, nkLike and nkCompare, and for nkIn the tested operand followed by the list.
struct TYKFilterExpression::TNode {
  enum TKind { nkOr, nkAnd, nkNot, nkCompare, nkIsNull, nkLike, nkIn, nkField, nkValue };
  enum TCompare { cmEq, cmNe, cmLt, cmGt, cmLe, cmGe };
  TKind Kind;
  TCompare Op = cmEq;
  // Belongs to the dataset, not to the node.
  const TField* Field = nullptr;
  Variant Value;
  // Eval needs the difference between a quoted literal and a text field: date reading and the
  // trailing "*" apply to literals alone.
  bool Text = false;  // a text literal
  std::vector<std::unique_ptr<TNode>> Args;
};

namespace {

using TNode = TYKFilterExpression::TNode;

class TFilterParser {
 public:
  TFilterParser(const String& text, const TDataSet& dataSet) : s_(text), ds_(dataSet) {}

  std::unique_ptr<TNode> Parse() {
    Skip();
    // A blank text has no tree, which Evaluate takes as true for every record.
    if (pos_ == s_.size()) return nullptr;
    auto n = Or();
    Skip();
    // Text left after a complete condition is an error, as the B in "A = 1 B".
    if (pos_ != s_.size()) Fail();
    return n;
  }

 private:
  [[noreturn]] void Fail() const {
    // pos_ counts from 0, the message from 1.
    DatabaseError(u"Invalid filter expression: " + s_ + u" (at " + IntToStr(int(pos_) + 1) + u")", &ds_);
  }
  void Skip() {
    while (pos_ < s_.size() && (s_[pos_] == u' ' || s_[pos_] == u'\t' || s_[pos_] == u'\r' || s_[pos_] == u'\n')) ++pos_;
  }
  static bool IsWordChar(char16_t c) {
    // These characters form unquoted names and also decide where a keyword ends. Everything from
    // 0x80 up counts, so names in other alphabets need no brackets.
    return c == u'_' || c == u'.' || c == u'$' || c == u'#' || c == u'@' || (c >= u'0' && c <= u'9') ||
           (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c >= 0x80;
  }
  // The keyword at the position (whole word, any case): consumed when it is there.
  bool Keyword(const char16_t* word) {
    // Blanks stay skipped even when the word is absent, which does no harm since the next token
    // skips them anyway.
    Skip();
    const String w = word;
    if (s_.size() - pos_ < w.size() || !SameText(s_.substr(pos_, w.size()), w)) return false;
    // Keeps a name that begins with a keyword whole: in "ORDERS" the D after OR rejects the match.
    if (pos_ + w.size() < s_.size() && IsWordChar(s_[pos_ + w.size()])) return false;
    pos_ += w.size();
    return true;
  }
  bool Symbol(const char16_t* sym) {
    Skip();
    const String w = sym;
    // compare stops at the end of the text, so a symbol longer than the rest simply does not
    // match.
    if (s_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }
  static std::unique_ptr<TNode> Make(TNode::TKind kind) {
    auto n = std::make_unique<TNode>();
    n->Kind = kind;
    return n;
  }

  // left { word right }: the operands joined by OR or AND, left to right.
  template <class F>
  std::unique_ptr<TNode> Chain(const char16_t* word, TNode::TKind kind, F operand) {
    // Each round wraps the tree so far as the left child: A OR B OR C becomes (A OR B) OR C.
    auto left = (this->*operand)();
    while (Keyword(word)) {
      auto n = Make(kind);
      n->Args.push_back(std::move(left));
      n->Args.push_back((this->*operand)());
      left = std::move(n);
    }
    return left;
  }
  // Or takes its operands from And, and And from Factor, so AND binds tighter: A OR B AND C reads
  // as A OR (B AND C).
  std::unique_ptr<TNode> Or() { return Chain(u"OR", TNode::nkOr, &TFilterParser::And); }
  std::unique_ptr<TNode> And() { return Chain(u"AND", TNode::nkAnd, &TFilterParser::Factor); }
  std::unique_ptr<TNode> Negated(std::unique_ptr<TNode> inner) {
    auto n = Make(TNode::nkNot);
    n->Args.push_back(std::move(inner));
    return n;
  }
  std::unique_ptr<TNode> Factor() {
    // NOT covers one factor: NOT A = 1 AND B = 2 negates the first comparison alone.
    if (Keyword(u"NOT")) return Negated(Factor());
    Skip();
    // Parentheses enclose a whole condition, so they group comparisons and cannot wrap a single
    // side of one.
    if (pos_ < s_.size() && s_[pos_] == u'(') {
      ++pos_;
      auto n = Or();
      if (!Symbol(u")")) Fail();
      return n;
    }
    auto left = Operand();
    if (Keyword(u"IS")) {
      const bool negate = Keyword(u"NOT");
      if (!Keyword(u"NULL")) Fail();
      auto n = Make(TNode::nkIsNull);
      n->Args.push_back(std::move(left));
      return negate ? Negated(std::move(n)) : std::move(n);
    }
    // NOT may precede LIKE or IN here; its position is kept so that the error for a stray NOT
    // points at it.
    const size_t before = pos_;
    const bool negate = Keyword(u"NOT");
    if (Keyword(u"LIKE")) {
      auto n = Make(TNode::nkLike);
      n->Args.push_back(std::move(left));
      n->Args.push_back(Operand());
      return negate ? Negated(std::move(n)) : std::move(n);
    }
    if (Keyword(u"IN")) {
      auto n = Make(TNode::nkIn);
      n->Args.push_back(std::move(left));
      if (!Symbol(u"(")) Fail();
      // The list needs at least one entry, because Operand fails on an immediate ")".
      do n->Args.push_back(Operand());
      while (Symbol(u","));
      if (!Symbol(u")")) Fail();
      return negate ? Negated(std::move(n)) : std::move(n);
    }
    if (negate) pos_ = before, Fail();
    // The two-character symbols come first. Symbol accepts a prefix, so trying "<" before "<="
    // would leave "=" to be read as an operand.
    static const std::pair<const char16_t*, TNode::TCompare> ops[] = {
        {u"<>", TNode::cmNe}, {u"!=", TNode::cmNe}, {u"<=", TNode::cmLe}, {u">=", TNode::cmGe},
        {u"=", TNode::cmEq},  {u"<", TNode::cmLt},  {u">", TNode::cmGt}};
    for (const auto& [sym, op] : ops)
      if (Symbol(sym)) {
        auto n = Make(TNode::nkCompare);
        n->Op = op;
        n->Args.push_back(std::move(left));
        n->Args.push_back(Operand());
        return n;
      }
    // A lone operand: a Boolean field or value.
    auto n = Make(TNode::nkCompare);
    // The node keeps the default cmEq, so a field Active alone means Active = TRUE and is false
    // when the field is null.
    n->Args.push_back(std::move(left));
    auto yes = Make(TNode::nkValue);
    yes->Value = Variant(true);
    n->Args.push_back(std::move(yes));
    return n;
  }
  std::unique_ptr<TNode> FieldNode(const String& name) {
    // Looked up once here, so evaluating a record needs no search by name.
    const TField* f = ds_.FindField(name);
    if (!f) DatabaseError(u"Field '" + name + u"' not found", &ds_);
    auto n = Make(TNode::nkField);
    n->Field = f;
    return n;
  }
  std::unique_ptr<TNode> Operand() {
    Skip();
    if (pos_ == s_.size()) Fail();
    const char16_t c = s_[pos_];
    if (c == u'\'') {
      String text;
      for (++pos_;; ++pos_) {
        if (pos_ == s_.size()) Fail();
        if (s_[pos_] == u'\'') {
          // A doubled quote stands for one: 'it''s' gives it's. The extra step lands on the second
          // quote and the loop's own step passes it.
          if (pos_ + 1 < s_.size() && s_[pos_ + 1] == u'\'') {
            text += u'\'';
            ++pos_;
            continue;
          }
          ++pos_;
          break;
        }
        text += s_[pos_];
      }
      auto n = Make(TNode::nkValue);
      n->Value = Variant(text);
      n->Text = true;
      return n;
    }
    if (c == u'[') {
      // The name runs to the first "]" and is taken as written, so it may hold blanks or be a
      // keyword.
      const size_t end = s_.find(u']', pos_);
      if (end == String::npos) Fail();
      String name = s_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return FieldNode(name);
    }
    if ((c >= u'0' && c <= u'9') || c == u'-' || c == u'+' || c == u'.') {
      size_t end = pos_ + 1;
      // A sign continues the number only right after an exponent letter, as in 1e-5.
      while (end < s_.size() && ((s_[end] >= u'0' && s_[end] <= u'9') || s_[end] == u'.' || s_[end] == u'e' ||
                                 s_[end] == u'E' || ((s_[end] == u'-' || s_[end] == u'+') &&
                                                     (s_[end - 1] == u'e' || s_[end - 1] == u'E'))))
        ++end;
      const String num = s_.substr(pos_, end - pos_);
      auto n = Make(TNode::nkValue);
      TBcd exact;
      // Numbers without an exponent stay exact decimals instead of going through binary floating
      // point.
      if (num.find_first_of(u"eE") == String::npos && TryStrToBcd(num, exact)) {
        // Fewer than 18 characters, sign included, surely fit a 64-bit integer; longer whole
        // numbers stay decimal.
        n->Value = num.find(u'.') == String::npos && num.size() < 18 ? Variant(static_cast<long long>(StrToInt64(num)))
                                                                     : Variant(exact);
      } else {
        const std::string text = StringToUtf8(num);
        char* stop = nullptr;
        const double d = std::strtod(text.c_str(), &stop);
        // strtod must use up the whole text: 1e5 gives 100000, while 1e stops before the e and
        // fails.
        if (text.empty() || stop != text.c_str() + text.size()) Fail();
        n->Value = Variant(d);
      }
      pos_ = end;
      return n;
    }
    if (!IsWordChar(c)) Fail();
    size_t end = pos_;
    while (end < s_.size() && IsWordChar(s_[end])) ++end;
    const String word = s_.substr(pos_, end - pos_);
    pos_ = end;
    auto n = Make(TNode::nkValue);
    // NULL is tested before any field lookup, so a field of that name is reachable only as [NULL].
    if (SameText(word, u"NULL")) {
      n->Value = Null();
      return n;
    }
    // Here a field goes first: TRUE and FALSE are constants only when the dataset has no field of
    // that name.
    if (!ds_.FindField(word) && (SameText(word, u"TRUE") || SameText(word, u"FALSE"))) {
      n->Value = Variant(SameText(word, u"TRUE"));
      return n;
    }
    return FieldNode(word);
  }

  String s_;
  size_t pos_ = 0;
  const TDataSet& ds_;
};

}  // namespace

TYKFilterExpression::TYKFilterExpression(const String& text, const TDataSet& dataSet, TFilterOptions options)
    : root_(TFilterParser(text, dataSet).Parse()), options_(options) {}
// Defined here because TNode is incomplete in the header, and unique_ptr needs the full type to
// delete it.
TYKFilterExpression::~TYKFilterExpression() = default;

namespace {

// An operand's value together with its origin, which Coerced and the "*" rule depend on.
struct TOperand {
  Variant Value;
  const TField* Field = nullptr;
  bool Text = false;
};

TOperand Read(const TNode& n) {
  // The field is read at each evaluation, which lets one tree serve every record.
  if (n.Kind == TNode::nkField) return {n.Field->Value(), n.Field, false};
  return {n.Value, nullptr, n.Text};
}

// A text literal against a date field reads as a date-time.
Variant Coerced(const TOperand& literal, const TOperand& other) {
  if (literal.Text && other.Field && IsDateType(other.Field->DataType())) {
    TDateTime d;
    // Text that does not parse as a date-time stays text and is compared as it is.
    if (TryStrToDateTime(literal.Value.AsString(), d)) return Variant::FromDateTime(d);
  }
  return literal.Value;
}

// The order of two present values (<0, 0, >0); arrays are only equal or not.
int Order(const Variant& a, const Variant& b, bool caseInsensitive) {
  if (a.IsArray() || b.IsArray()) return VarSameContent(a, b) ? 0 : 1;
  // Only two texts compare ordinally; a text against a number is left to VarCompareValue.
  if (VarIsStr(a) && VarIsStr(b)) {
    const String x = Folded(a.AsString(), caseInsensitive), y = Folded(b.AsString(), caseInsensitive);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  switch (VarCompareValue(a, b)) {
    case TVariantRelationship::vrEqual: return 0;
    case TVariantRelationship::vrLessThan: return -1;
    default: return 1;
  }
}

bool Eval(const TNode& n, TFilterOptions options) {
  const bool ci = (options & foCaseInsensitive) != 0;
  switch (n.Kind) {
    case TNode::nkOr: return Eval(*n.Args[0], options) || Eval(*n.Args[1], options);
    case TNode::nkAnd: return Eval(*n.Args[0], options) && Eval(*n.Args[1], options);
    // Logic has two values: a comparison with a null field is false, so its NOT is true. NOT (A =
    // 1) accepts records where A is null.
    case TNode::nkNot: return !Eval(*n.Args[0], options);
    case TNode::nkIsNull: return Read(*n.Args[0]).Value.IsNull();
    case TNode::nkLike: {
      const TOperand a = Read(*n.Args[0]), p = Read(*n.Args[1]);
      if (a.Value.IsNull() || p.Value.IsNull()) return false;
      return LikeMatch(Folded(a.Value.AsString(), ci), 0, Folded(p.Value.AsString(), ci), 0);
    }
    case TNode::nkIn: {
      const TOperand a = Read(*n.Args[0]);
      if (a.Value.IsNull()) return false;
      for (size_t i = 1; i < n.Args.size(); ++i) {
        const TOperand v = Read(*n.Args[i]);
        // Null entries are passed over, so they neither match nor spoil the rest of the list.
        if (!v.Value.IsNull() && Order(a.Value, Coerced(v, a), ci) == 0) return true;
      }
      return false;
    }
    case TNode::nkCompare: {
      TOperand a = Read(*n.Args[0]), b = Read(*n.Args[1]);
      const bool eq = n.Op == TNode::cmEq, ne = n.Op == TNode::cmNe;
      // A comparison with the NULL literal tests for null.
      if ((n.Args[1]->Kind == TNode::nkValue && b.Value.IsNull()) ||
          (n.Args[0]->Kind == TNode::nkValue && a.Value.IsNull())) {
        const bool isNull = (n.Args[1]->Kind == TNode::nkValue ? a : b).Value.IsNull();
        // Ordering against the NULL literal, such as A < NULL, is false.
        return eq ? isNull : ne ? !isNull : false;
      }
      if (a.Value.IsNull() || b.Value.IsNull()) return false;
      // Coerced runs in both directions, since the literal may stand on either side of the
      // operator.
      const Variant x = Coerced(a, b), y = Coerced(b, a);
      // 'abc*': the values beginning with abc.
      if ((eq || ne) && !(options & foNoPartialCompare) && b.Text && VarIsStr(x)) {
        const String pat = y.AsString();
        if (!pat.empty() && pat.back() == u'*') {
          // For Name = 'ab*' the prefix is "ab", so "abc" matches and "a" does not. A lone '*'
          // leaves an empty prefix, which matches any text that is not null.
          const String prefix = Folded(pat.substr(0, pat.size() - 1), ci), value = Folded(x.AsString(), ci);
          const bool match = value.compare(0, prefix.size(), prefix) == 0;
          return eq ? match : !match;
        }
      }
      const int order = Order(x, y, ci);
      switch (n.Op) {
        case TNode::cmEq: return order == 0;
        case TNode::cmNe: return order != 0;
        case TNode::cmLt: return order < 0;
        case TNode::cmGt: return order > 0;
        case TNode::cmLe: return order <= 0;
        case TNode::cmGe: return order >= 0;
      }
      return false;
    }
    case TNode::nkField:
    case TNode::nkValue: {
      const TOperand a = Read(n);
      return !a.Value.IsNull() && a.Value.AsBoolean();
    }
  }
  return false;
}

}  // namespace

bool TYKFilterExpression::Evaluate() const { return !root_ || Eval(*root_, options_); }

bool LocateValueMatches(const Variant& value, const Variant& key, TLocateOptions options) {
  // Two nulls match here, unlike two null fields compared in a filter.
  if (value.IsNull() || key.IsNull()) return value.IsNull() && key.IsNull();
  if (value.IsArray() || key.IsArray()) return VarSameContent(value, key);
  if (VarIsStr(key) || VarIsStr(value)) {
    // A numeric value against a text key compares by value, unless a partial key is asked for;
    // then the number's text is used, so 123 matches '12'.
    if (!VarIsStr(value) && VarIsNumeric(value) && !(options & loPartialKey)) {
      try {
        return VarCompareValue(value, key) == TVariantRelationship::vrEqual;
      } catch (const Exception&) {
        // A key that cannot be compared with the value counts as no match, so a search over many
        // records can go on.
        return false;
      }
    }
    const bool ci = (options & loCaseInsensitive) != 0;
    const String v = Folded(value.AsString(), ci), k = Folded(key.AsString(), ci);
    return (options & loPartialKey) ? v.compare(0, k.size(), k) == 0 : v == k;
  }
  try {
    return VarCompareValue(value, key) == TVariantRelationship::vrEqual;
  } catch (const Exception&) {
    return false;
  }
}
