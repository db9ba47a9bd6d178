#include <algorithm>

#include "rtl/RtlException.h"
#include "tds/TdsValueConv.h"

namespace {

struct TLexeme {
  int Code;
  size_t Pos;
  String Text;
};

// The lexemes of the text, comments skipped; blanks kept unless omitted.
std::vector<TLexeme> Lex(const String& sql, TSQLParserClass parserClass, bool omitBlank) {
  std::unique_ptr<TSQLParser> parser = parserClass(sql);
  parser->SetOmitBlank(omitBlank);
  parser->SetOmitComment(true);
  std::vector<TLexeme> out;
  String text;
  for (int code = parser->GetNext(text); code != lcEnd; code = parser->GetNext(text))
    out.push_back({code, parser->PrevPos(), text});
  return out;
}

bool IsWord(const TLexeme& l, std::u16string_view word) { return SameText(l.Text, word); }

size_t NextSignificant(const std::vector<TLexeme>& lex, size_t i) {
  while (i < lex.size() && lex[i].Code == lcBlank) ++i;
  return i;
}

}  // namespace

String RewriteQuestionParams(const String& sql, std::vector<String>& names, TSQLParserClass parserClass) {
  if (names.empty() || sql.find(u'?') == String::npos) return sql;
  String out;
  size_t from = 0, k = 0;
  std::vector<String> used;
  for (const TLexeme& l : Lex(sql, parserClass, false)) {
    if (l.Code != SymbolCode(u'?')) continue;
    out.append(sql, from, l.Pos - from);
    from = l.Pos + l.Text.size();
    if (k >= names.size()) throw Exception(Format(u"ParamIndex %d out of range", {static_cast<int>(k)}));
    String name = names[k];
    if (name.size() >= 2 && name.front() == u'[' && name.back() == u']') name = u"P" + IntToStr(static_cast<int>(k));
    for (const String& u : used)
      if (SameText(u, name)) {
        name += u"_" + IntToStr(static_cast<int>(k));
        break;
      }
    used.push_back(name);
    names[k] = name;
    out += u"@" + name;
    ++k;
  }
  out.append(sql, from, String::npos);
  return out;
}

bool SQLHasToken(const String& sql, std::initializer_list<int> codes, TSQLParserClass parserClass) {
  RTL_ASSERT(!sql.empty(), u"TdsSqlRewrite");
  for (const TLexeme& l : Lex(sql, parserClass, true))
    if (std::find(codes.begin(), codes.end(), l.Code) != codes.end()) return true;
  return false;
}

bool SQLHasKeyword(const String& sql, std::initializer_list<std::u16string_view> words, TSQLParserClass parserClass) {
  RTL_ASSERT(!sql.empty(), u"TdsSqlRewrite");
  for (const TLexeme& l : Lex(sql, parserClass, true))
    for (std::u16string_view w : words)
      if (IsWord(l, w)) return true;
  return false;
}

String ExpandCallEscape(const String& sql, TSQLParserClass parserClass) {
  String text = Trim(sql);
  if (text.size() < 2 || text.front() != u'{' || text.back() != u'}') return text;
  String inner = text.substr(1, text.size() - 2);
  if (inner.empty() || !SQLHasKeyword(inner, {u"CALL"}, parserClass)) return inner;
  String target, out;
  bool called = false;
  for (const TLexeme& l : Lex(inner, parserClass, false)) {
    if (!called) {
      if (IsWord(l, u"CALL")) {
        called = true;
        out = u"EXEC " + (target.empty() ? String() : target + u" = ");
      } else if (l.Code != lcBlank && l.Code != SymbolCode(u'=')) {
        target += l.Text;
      }
    } else if (l.Code == SymbolCode(u'(')) {
      // The procedure name and the first argument stay apart.
      if (!out.empty() && out.back() != u' ') out += u' ';
    } else if (l.Code != SymbolCode(u')')) {
      out += l.Text;
    }
  }
  return out;
}

String MakeDescribeSQL(const String& sql, TSQLParserClass parserClass) {
  RTL_ASSERT(!sql.empty(), u"TdsSqlRewrite");
  std::vector<TLexeme> lex = Lex(sql, parserClass, false);
  size_t first = NextSignificant(lex, 0);
  while (first < lex.size() && lex[first].Code == SymbolCode(u'(')) first = NextSignificant(lex, first + 1);
  // Only a query is rewritten: any other statement would run for real.
  if (first >= lex.size() || !IsWord(lex[first], u"SELECT")) return sql;
  String out;
  size_t insertAfter = lex.size();
  for (size_t i = 0; i < lex.size(); ++i) {
    out += lex[i].Text;
    if (IsWord(lex[i], u"SELECT")) {
      // TOP follows DISTINCT or ALL; a SELECT that has its own TOP keeps it.
      size_t next = NextSignificant(lex, i + 1);
      bool modifier = next < lex.size() && (IsWord(lex[next], u"DISTINCT") || IsWord(lex[next], u"ALL"));
      size_t at = modifier ? next : i;
      size_t after = NextSignificant(lex, at + 1);
      insertAfter = after < lex.size() && IsWord(lex[after], u"TOP") ? lex.size() : at;
    }
    if (i == insertAfter) {
      out += u" TOP 0 ";
      insertAfter = lex.size();
    }
  }
  return out;
}
