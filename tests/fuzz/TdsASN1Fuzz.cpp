// Fuzz target for the ASN.1 decoder: every built-in template parses the input;
// Parse returns or raises EQsError, and the values of a matching tree read
// back without crashing (a getter may refuse content with an exception).
//
// Built with -DKVOR_LIBFUZZER=ON under clang it is a libFuzzer target;
// otherwise it is a driver that replays the files of the directories given.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "security/TdsASN1.h"

namespace {
void ReadValues(TQsASN1Node* node, int depth) {
  if (depth > 64) return;
  try {
    if (!node->IsEmpty() && node->ChildCount() == 0) node->AsString();
    node->GetEncodedBytes();
  } catch (const Exception&) {
  }
  for (int i = 0; i < node->GetItemCount(); ++i) ReadValues(node->GetItem(i), depth + 1);
  for (int i = 0; i < node->ChildCount(); ++i) ReadValues(node->Children(i), depth + 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TBytes input(data, data + size);
  for (int t = 0; t < kASN1TemplateCount; ++t) {
    TQsASN1Compiler compiler;
    try {
      if (compiler.Parse(static_cast<TQsASN1Template>(t), input)) ReadValues(compiler.Tree(), 0);
    } catch (const EQsError&) {
    }
  }
  return 0;
}

#ifndef KVOR_LIBFUZZER
int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++count;
    }
  }
  std::printf("replayed %d inputs\n", count);
  return count > 0 ? 0 : 1;
}
#endif
