/*
 * Splits SQL text into lexemes and rewrites statements through them, so that a mark or word inside
 * a string, comment or quoted name is never taken for SQL. LexSQL is the base of the rest: its
 * lexemes follow one another without gaps, so a rewriter can copy lexemes, or the stretches
 * between them, and keep the text it does not change. On top of it, question-mark parameters
 * become named ones, a call escape becomes EXEC, and a query is limited to no rows so that it can
 * be described.
 */
#include "rtl/RtlException.h"
#include "tds/TdsValueConv.h"

namespace {

bool IsIdentChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'@' || c == u'#' || c == u'$' || c > 0x7F;
}

// End of a run quoted by `close`, a doubled close standing for itself.
size_t QuotedEnd(std::u16string_view s, size_t i, char16_t close) {
  // i starts on the opening quote. In 'a''b' the pair at 2 and 3 is skipped together and the quote
  // at 5 ends the run, giving 6. An unclosed run reaches to the end of the text.
  for (++i; i < s.size(); ++i)
    if (s[i] == close) {
      if (i + 1 < s.size() && s[i + 1] == close) ++i;
      else return i + 1;
    }
  return s.size();
}

size_t CommentEnd(std::u16string_view s, size_t i) {
  int depth = 0;
  while (i < s.size()) {
    if (s.substr(i, 2) == u"/*") ++depth, i += 2;
    else if (s.substr(i, 2) == u"*/") {
      i += 2;
      if (--depth == 0) return i;
    } else ++i;
  }
  return s.size();
}

std::u16string_view Text(std::u16string_view sql, const TSQLLexeme& l) { return sql.substr(l.Pos, l.Len); }

bool IsWord(std::u16string_view sql, const TSQLLexeme& l, std::u16string_view word) {
  return l.kind == TSQLLexeme::Ident && SameText(Text(sql, l), word);
}

bool Significant(const TSQLLexeme& l) { return l.kind != TSQLLexeme::Blank && l.kind != TSQLLexeme::Comment; }

size_t NextSignificant(const std::vector<TSQLLexeme>& lex, size_t i) {
  while (i < lex.size() && !Significant(lex[i])) ++i;
  return i;
}

}  // namespace

std::vector<TSQLLexeme> LexSQL(std::u16string_view s) {
  std::vector<TSQLLexeme> out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i + 1;
    TSQLLexeme::Kind kind = TSQLLexeme::Symbol;
    char16_t c = s[i];
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v') {
      kind = TSQLLexeme::Blank;
      while (j < s.size() && (s[j] == u' ' || s[j] == u'\t' || s[j] == u'\r' || s[j] == u'\n' || s[j] == u'\f' ||
                              s[j] == u'\v'))
        ++j;
    } else if (s.substr(i, 2) == u"--") {
      kind = TSQLLexeme::Comment;
      j = s.find(u'\n', i);
      j = j == std::u16string_view::npos ? s.size() : j;
    } else if (s.substr(i, 2) == u"/*") {
      kind = TSQLLexeme::Comment;
      j = CommentEnd(s, i);
    } else if (c == u'\'' || ((c == u'N' || c == u'n') && i + 1 < s.size() && s[i + 1] == u'\'')) {
      kind = TSQLLexeme::String;
      // The N of a national string belongs to the lexeme, but QuotedEnd must start on the quote
      // itself, one further on.
      j = QuotedEnd(s, c == u'\'' ? i : i + 1, u'\'');
    } else if (c == u'[') {
      kind = TSQLLexeme::QuotedIdent;
      j = QuotedEnd(s, i, u']');
    } else if (c == u'"') {
      kind = TSQLLexeme::QuotedIdent;
      j = QuotedEnd(s, i, u'"');
    } else if (c >= u'0' && c <= u'9') {
      // Digits are tested before identifiers because IsIdentChar accepts them too. 0x1F and 1.5
      // are one lexeme each, while 1e-5 gives three.
      kind = TSQLLexeme::Number;
      while (j < s.size() && (IsIdentChar(s[j]) || s[j] == u'.')) ++j;
    } else if (IsIdentChar(c)) {
      kind = TSQLLexeme::Ident;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
    } else if (c == u'?') {
      kind = TSQLLexeme::Param;
    }
    out.push_back({kind, i, j - i});
    i = j;
  }
  return out;
}

// Replaces the k-th question mark by @ and names[k], and writes each name actually used back to
// names. With names {id, id}, "a=? and b=?" becomes "a=@id and b=@id_1". Names beyond the last
// mark stay as they were.
String RewriteQuestionParams(const String& sql, std::vector<String>& names) {
  if (names.empty() || sql.find(u'?') == String::npos) return sql;
  String out;
  size_t from = 0, k = 0;
  std::vector<String> used;
  for (const TSQLLexeme& l : LexSQL(sql)) {
    if (l.kind != TSQLLexeme::Param) continue;
    out.append(sql, from, l.Pos - from);
    from = l.Pos + l.Len;
    if (k >= names.size()) throw Exception(Format(u"ParamIndex %d out of range", {static_cast<int>(k)}));
    String name = names[k];
    // A name wholly in brackets cannot follow @, so its position stands in for it: [Order Id] at
    // index 1 becomes P1.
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

bool SQLHasKeyword(const String& sql, std::initializer_list<std::u16string_view> words) {
  RTL_ASSERT(!sql.empty(), u"TdsSqlRewrite");
  for (const TSQLLexeme& l : LexSQL(sql))
    for (std::u16string_view w : words)
      if (IsWord(sql, l, w)) return true;
  return false;
}

// Text without enclosing braces comes back trimmed, and braces without CALL are just removed. For
// {? = CALL p(1)} the part before CALL is gathered in target as "?", and the result is EXEC ? = p
// 1, apart from spacing.
String ExpandCallEscape(const String& sql) {
  String text = Trim(sql);
  if (text.size() < 2 || text.front() != u'{' || text.back() != u'}') return text;
  String inner = text.substr(1, text.size() - 2);
  // The empty test has to come first, since SQLHasKeyword asserts on empty text.
  if (inner.empty() || !SQLHasKeyword(inner, {u"CALL"})) return inner;
  String target, out;
  bool called = false;
  for (const TSQLLexeme& l : LexSQL(inner)) {
    std::u16string_view t = Text(inner, l);
    if (l.kind == TSQLLexeme::Comment) continue;
    if (!called) {
      if (IsWord(inner, l, u"CALL")) {
        called = true;
        out = u"EXEC " + (target.empty() ? String() : target + u" = ");
      } else if (l.kind != TSQLLexeme::Blank && t != u"=") {
        target += t;
      }
    } else if (t == u"(") {
      // The procedure name and the first argument stay apart.
      if (!out.empty() && out.back() != u' ') out += u' ';
    } else if (t != u")") {
      out += t;
    }
  }
  return out;
}

String MakeDescribeSQL(const String& sql) {
  RTL_ASSERT(!sql.empty(), u"TdsSqlRewrite");
  std::vector<TSQLLexeme> lex = LexSQL(sql);
  size_t first = NextSignificant(lex, 0);
  while (first < lex.size() && Text(sql, lex[first]) == u"(") first = NextSignificant(lex, first + 1);
  // Only a query is rewritten: any other statement would run for real.
  if (first >= lex.size() || !IsWord(sql, lex[first], u"SELECT")) return sql;
  String out;
  // The index of the lexeme that TOP 0 goes after; lex.size() means that none is pending.
  size_t insertAfter = lex.size();
  for (size_t i = 0; i < lex.size(); ++i) {
    if (lex[i].kind == TSQLLexeme::Comment) continue;
    out += Text(sql, lex[i]);
    if (IsWord(sql, lex[i], u"SELECT")) {
      // TOP follows DISTINCT or ALL; a SELECT that has its own TOP keeps it.
      size_t next = NextSignificant(lex, i + 1);
      bool modifier = next < lex.size() && (IsWord(sql, lex[next], u"DISTINCT") || IsWord(sql, lex[next], u"ALL"));
      size_t at = modifier ? next : i;
      size_t after = NextSignificant(lex, at + 1);
      // For SELECT DISTINCT a, at is the index of DISTINCT, so the insertion waits until that
      // lexeme has been copied. Subqueries and the later parts of a UNION are treated the same
      // way.
      insertAfter = after < lex.size() && IsWord(sql, lex[after], u"TOP") ? lex.size() : at;
    }
    if (i == insertAfter) {
      out += u" TOP 0 ";
      insertAfter = lex.size();
    }
  }
  return out;
}
