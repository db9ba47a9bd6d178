// The form parser's cost on nesting: an object whose last child is an object whose last
// child is an object ..., Depth levels deep (panels in panels; the case where ordered
// choice without the shared-prefix reuse matches the innermost object 2^Depth times), and
// on width: one object with Count properties and a nested field after each.
#include <benchmark/benchmark.h>

#include "migwizard/MSFormParser.h"

namespace {

String Nested(int depth) {
  String text;
  for (int i = 0; i < depth; ++i) {
    String indent(static_cast<size_t>(2 * i), u' ');
    text += indent + u"object Panel" + IntToStr(i) + u": TPanel\r\n" + indent + u"  Left = 8\r\n" + indent +
            u"  Caption = 'Panel'\r\n";
  }
  for (int i = depth - 1; i >= 0; --i) text += String(static_cast<size_t>(2 * i), u' ') + u"end\r\n";
  return text;
}

String Wide(int count) {
  String text = u"object Query1: TQuery\r\n";
  for (int i = 0; i < count; ++i)
    text += u"  Prop" + IntToStr(i) + u" = 'value " + IntToStr(i) + u"'\r\n  object Field" + IntToStr(i) +
            u": TStringField\r\n    FieldName = 'F'\r\n  end\r\n";
  return text + u"end\r\n";
}

void Parse(benchmark::State& state, const String& text) {
  TMSFormParser parser;
  parser.SetNewClassName(u"TMSQuery");
  for (auto _ : state) {
    int32_t pos = 1;
    bool ok = parser.ParseString(text, u"<object>", pos);
    if (!ok || static_cast<size_t>(pos) != text.size() + 1) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parser.MakeObject(0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() * sizeof(char16_t)));
  state.counters["chars"] = static_cast<double>(text.size());
}

void BM_NestedObjects(benchmark::State& state) { Parse(state, Nested(static_cast<int>(state.range(0)))); }
void BM_WideObject(benchmark::State& state) { Parse(state, Wide(static_cast<int>(state.range(0)))); }

BENCHMARK(BM_NestedObjects)->RangeMultiplier(4)->Range(4, 256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WideObject)->RangeMultiplier(4)->Range(16, 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
