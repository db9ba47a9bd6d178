// BER decoding against a template copy and DER encoding of a filled copy.
#include "security/TdsASN1.h"

#include <algorithm>
#include <optional>
#include <sstream>

namespace {
// Tells a tagged identifier (application, context-specific or private class) from a universal one:
// 0xA0 gives true, 0x30 false. 0xFF is kept apart because Matches uses it as the mark of an
// untagged ANY.
bool HasClassBits(uint8_t identifier) { return identifier != 0xFF && (identifier & 0xC0) != 0; }
// Five low bits all set announce a tag number that continues in further octets. The decoder
// handles one-octet identifiers only, so its callers refuse these.
bool IsHighTagNumber(uint8_t identifier) { return (identifier & 0x1F) == 0x1F; }
}  // namespace

// ---------------------------------------------------------------------------
// Decoding. Lengths from the input are unsigned and checked against the
// octets left before anything moves; a node's cursor never passes its content.

struct TQsASN1Decoder {
  // Nodes from the root down to an element being decoded; deeper input is refused.
  static constexpr int kMaxDepth = 64;
  // Every item of SEQ OF / SET OF needs at least its identifier and length octets.
  static constexpr int64_t kMinItemLength = 2;

  // Counts the parent links up to the root. DecodeChildren calls this on entry, which bounds its
  // recursion through nested elements and items. Excess depth throws instead of returning false.
  static void CheckDepth(const TQsASN1Node* node) {
    int depth = 0;
    for (const TQsASN1Node* n = node; n; n = n->parent_)
      if (++depth > kMaxDepth) throw EQsError(seWrongDataFormat);
  }

  static int64_t Left(const TQsASN1Node* node) { return node->data_.ContentLength - node->cursor_; }

  // Reads without moving the cursor; `at` counts from the start of the node's content. There is no
  // range check here, so the caller must have compared `at` with ContentLength first.
  static uint8_t PeekAt(const TQsASN1Node* node, int64_t at) {
    return ReadASN1Source(node->data_.Source, node->data_.Offset + node->data_.HeaderLength + at, 1)[0];
  }

  // Running out of content throws, while a mismatch with the template returns false further up.
  // Callers of Parse therefore have to expect both outcomes.
  static uint8_t ReadOctet(TQsASN1Node* node) {
    if (node->cursor_ >= node->data_.ContentLength) throw EQsError(seWrongDataFormat);
    return PeekAt(node, node->cursor_++);
  }

  // The length at the cursor; nullopt for an indefinite length.
  static std::optional<uint64_t> ReadLength(TQsASN1Node* node) {
    const uint8_t first = ReadOctet(node);
    if (first == 0x80) return std::nullopt;
    if (first < 0x80) return first;
    // In the long form the low seven bits count the length octets that follow: 82 01 00 gives
    // count 2 and length 256. More than 8 would overflow the 64-bit result.
    const int count = first & 0x7F;
    if (count > 8 || count > Left(node)) throw EQsError(seWrongDataFormat);
    uint64_t length = 0;
    for (int i = 0; i < count; ++i) length = length << 8 | ReadOctet(node);
    return length;
  }

  // An untagged CHOICE accepts the octet through one of its alternatives.
  static bool Matches(const TQsASN1Node* node, uint8_t identifier) {
    // A tagged node is compared by its tag alone, even when it is a CHOICE or ANY. What lies
    // inside an explicit tag is checked later, in Resolve.
    if (HasClassBits(node->identifier_)) return node->identifier_ == identifier;
    if (node->data_.DataType == dtAny && node->identifier_ == 0xFF) return true;
    if (node->data_.DataType == dtChoice) {
      // A CHOICE given as a set of types takes universal identifiers only. One given as child
      // nodes asks each alternative in turn, which recurses through nested CHOICEs.
      if (!node->acceptedTypes_.IsEmpty())
        return !HasClassBits(identifier) && node->acceptedTypes_.Contains(ASN1TypeOfIdentifier(identifier));
      return std::any_of(node->children_.begin(), node->children_.end(),
                         [&](const auto& alternative) { return Matches(alternative.get(), identifier); });
    }
    return node->identifier_ == identifier;
  }

  // One explicit tag around an element, recorded by Unwrap and checked by CloseWrappers once the
  // content has been decoded.
  struct TWrapper {
    std::optional<int64_t> End;  // parent cursor at the wrapper's end; none when indefinite
  };

  // The header being worked on. Each Unwrap replaces Identifier, Length and Limit with those of
  // the next inner header, so after Resolve they describe the innermost one.
  struct TElement {
    uint8_t Identifier;
    std::optional<uint64_t> Length;
    int64_t Limit;  // octets the content may cover
    std::vector<TWrapper> Wrappers;
  };

  // Reads the universal header inside an explicit tag.
  static bool Unwrap(TQsASN1Node* parent, TElement& e) {
    // The end must be computed before the inner header is read, while the cursor still stands on
    // the wrapper's first content octet. For A0 05 02 03 at cursor 0 the end is 2 + 5 = 7; after
    // the inner header the cursor is 4 and Limit becomes 3.
    e.Wrappers.push_back({e.Length ? std::optional<int64_t>(parent->cursor_ + static_cast<int64_t>(*e.Length))
                                   : std::nullopt});
    if (e.Length && *e.Length < 2) return false;
    e.Identifier = ReadOctet(parent);
    if (IsHighTagNumber(e.Identifier)) return false;
    e.Length = ReadLength(parent);
    e.Limit = e.Wrappers.back().End ? *e.Wrappers.back().End - parent->cursor_ : Left(parent);
    // Limit turns negative when the inner length octets run past the wrapper's end. That test has
    // to come first, since the cast to unsigned would make a negative limit huge.
    return e.Limit >= 0 && (!e.Length || *e.Length <= static_cast<uint64_t>(e.Limit));
  }

  // Follows explicit tags and CHOICE alternatives down to the node the
  // element binds to; absent on a mismatch.
  static TQsASN1Node* Resolve(TQsASN1Node* parent, TQsASN1Node* node, TElement& e) {
    // Each pass removes at most one explicit tag, then either stops at a concrete node or steps
    // into the chosen alternative, which may itself be tagged or a CHOICE. A tagged ANY is not
    // unwrapped, so its content is whatever follows the tag.
    while (true) {
      if (HasClassBits(node->identifier_) && !node->status_.Contains(lsImplicit) && node->data_.DataType != dtAny &&
          !Unwrap(parent, e))
        return nullptr;
      if (node->data_.DataType != dtChoice) return node;
      if (!node->acceptedTypes_.IsEmpty()) {
        const TQsASN1DataType type = ASN1TypeOfIdentifier(e.Identifier);
        if (HasClassBits(e.Identifier) || !node->acceptedTypes_.Contains(type)) return nullptr;
        // The node stops being a CHOICE and takes the type found, so the type comparison in
        // DecodeChildren succeeds.
        node->data_.DataType = type;
        return node;
      }
      const auto& alternatives = node->children_;
      const auto found = std::find_if(alternatives.begin(), alternatives.end(),
                                      [&](const auto& a) { return Matches(a.get(), e.Identifier); });
      if (found == alternatives.end()) return nullptr;
      // The first matching alternative in template order wins. Its index is kept because the
      // encoder follows selected_ to know which child to write.
      node->selected_ = static_cast<int>(found - alternatives.begin());
      node = found->get();
    }
  }

  static TQsASN1DataType ElementType(const TQsASN1Node* node, uint8_t identifier) {
    // An implicit tag replaces the universal identifier, so the input no longer tells the type and
    // the template's has to be used.
    if (node->status_.Contains(lsImplicit)) return node->data_.DataType;
    const TQsASN1DataType type = ASN1TypeOfIdentifier(identifier);
    // Under ANY, a tagged element or an unknown type is kept as dtPrintableStr. CheckContent gets
    // a separate `any` flag so that it does not apply the string rule to it.
    if (node->data_.DataType == dtAny) return HasClassBits(identifier) || type == dtNoType ? dtPrintableStr : type;
    return type;
  }

  // Ties the node to its octets in the source. `start` is the parent cursor at the outermost
  // identifier, so HeaderLength covers the explicit tags too: for A0 05 02 03 it is 4, with a
  // content length of 3.
  static void Bind(TQsASN1Node* parent, TQsASN1Node* node, const TElement& e, int64_t start) {
    TQsASN1NodeData& d = node->data_;
    d.Source = parent->data_.Source;
    d.Offset = parent->data_.Offset + parent->data_.HeaderLength + start;
    d.HeaderLength = parent->cursor_ - start;
    d.Indefinite = !e.Length;
    // For an indefinite length this is only an upper bound. CloseIndefinite, SkipIndefinite or
    // DecodeItems later sets the real length and moves the parent, which is left at the content's
    // start here.
    d.ContentLength = e.Length ? static_cast<int64_t>(*e.Length) : e.Limit;
    if (e.Length) parent->cursor_ += d.ContentLength;
    node->cursor_ = 0;
    node->MarkNotEmpty();
  }

  // An indefinite-length node's content ends with 00 00: the node keeps the
  // octets before it and its parent moves past both.
  static bool CloseIndefinite(TQsASN1Node* parent, TQsASN1Node* node) {
    if (ReadOctet(node) != 0 || ReadLength(node) != std::optional<uint64_t>(0)) return false;
    // With five content octets before 00 00 the node's cursor is now 7: the content length becomes
    // 5 and the parent moves by 7.
    node->data_.ContentLength = node->cursor_ - 2;
    parent->cursor_ += node->cursor_;
    return true;
  }

  // Skips nested BER elements up to the node's own end-of-contents.
  static bool SkipIndefinite(TQsASN1Node* parent, TQsASN1Node* node) {
    // `depth` counts the open indefinite lengths, starting with the node's own. Definite elements
    // are jumped over whole, so zeros inside them are not taken for an end-of-contents.
    for (int depth = 1; depth > 0;) {
      const uint8_t identifier = ReadOctet(node);
      if (IsHighTagNumber(identifier)) return false;
      const std::optional<uint64_t> length = ReadLength(node);
      if (identifier == 0 && length == std::optional<uint64_t>(0)) {
        --depth;
      } else if (!length) {
        // An indefinite length is allowed only on a constructed element, which bit 0x20 marks.
        if (!(identifier & 0x20)) return false;
        ++depth;
      } else {
        if (*length > static_cast<uint64_t>(Left(node))) return false;
        node->cursor_ += static_cast<int64_t>(*length);
      }
    }
    node->data_.ContentLength = node->cursor_ - 2;
    parent->cursor_ += node->cursor_;
    return true;
  }

  // Items of SEQ OF, SET OF and ARRAY[] up to the content's end, or up to the
  // end-of-contents of an indefinite length. An item is made only when the octets
  // left can hold one, so their count never outgrows the input.
  static bool DecodeItems(TQsASN1Node* parent, TQsASN1Node* node) {
    const bool indefinite = node->data_.Indefinite;
    const int64_t limit = node->data_.ContentLength;
    // With a limit of 0 no vector is made, and the loop below then leaves before it could add an
    // item.
    if (limit > 0 && !node->items_) node->items_ = std::make_unique<std::vector<std::unique_ptr<TQsASN1Node>>>();
    int64_t offset = 0;
    while (true) {
      if (indefinite) {
        if (limit - offset < 2) return false;
        if (PeekAt(node, offset) == 0 && PeekAt(node, offset + 1) == 0) break;
        if (limit - offset < kMinItemLength + 2) return false;  // an item and the end-of-contents
      } else if (offset >= limit) {
        break;
      } else if (limit - offset < kMinItemLength) {
        return false;
      }
      // The node serves as the template of its own items: each one is a clone whose children are
      // decoded from where the previous item ended.
      auto item = node->Clone(node);
      // Offset is left alone and the header is stretched over the earlier items instead. With a
      // 2-octet header and an item starting at content offset 5, HeaderLength is 7, which is where
      // PeekAt starts counting.
      item->data_.HeaderLength = node->data_.HeaderLength + offset;
      item->data_.ContentLength = limit - offset;
      item->cursor_ = 0;
      item->MarkNotEmpty();
      // An item that consumed nothing is refused, because the offset would not advance and the
      // loop would not end.
      if (!DecodeChildren(item.get()) || item->cursor_ == 0) return false;
      item->data_.ContentLength = item->cursor_;
      offset += item->cursor_;
      node->items_->push_back(std::move(item));
    }
    node->cursor_ = offset;
    if (indefinite) {
      node->data_.ContentLength = offset;
      // The parent moves only for an indefinite length, past the items and the 00 00. For a
      // definite one Bind has already moved it, and DecodeArrayChild moves it from the node's
      // cursor.
      parent->cursor_ += offset + 2;
    }
    return true;
  }

  // Checks the content against the type found and decodes what is nested in it. On success with an
  // indefinite length, the parent's cursor has been moved past the end-of-contents.
  static bool CheckContent(TQsASN1Node* parent, TQsASN1Node* node, TQsASN1DataType type, bool any) {
    const TQsASN1NodeData& d = node->data_;
    const bool definite = !d.Indefinite;
    switch (type) {
      case dtBool: return definite && d.ContentLength == 1;
      case dtInt:
      case dtEnum:
      case dtUTCTime:
      case dtGenTime: return definite && d.ContentLength >= 1;
      case dtNull: return definite && d.ContentLength == 0;
      case dtOID: {
        if (!definite || d.ContentLength < 1) return false;
        const TBytes content = TQsASN1ValueReader::Content(d);
        if (!TQsASN1ValueReader::IsValidOID(content.data(), content.size())) return false;
        // A template may fix the OID. Any other value then fails the parse, even if it is well
        // formed.
        return node->fixedValue_.empty() ||
               TQsASN1ValueReader::OIDToText(content.data(), content.size()) == node->fixedValue_;
      }
      default: break;
    }
    if (IsASN1StringType(type) && !any) return definite;
    // This has to come before the test for children, since here they describe one item and not the
    // content as a whole.
    if (node->status_.Contains(lsArray)) return DecodeItems(parent, node);
    if (!node->children_.empty()) {
      if (type == dtBit) {
        if (!definite) return false;
        // The first content octet of a BIT STRING holds the unused-bit count, so the nested
        // elements start one octet later.
        ReadOctet(node);  // unused bits
        return DecodeChildren(node);
      }
      RTL_ASSERT(type == dtOctStr || type == dtSeq || type == dtSet || type == dtArray, u"TdsASN1");
      if (!DecodeChildren(node)) return false;
      // A definite node may hold more than its children consumed. The parent is already past the
      // whole content, so the rest is left undecoded.
      return definite || CloseIndefinite(parent, node);
    }
    RTL_ASSERT(type < kASN1DataTypeCount && type != dtChoice, u"TdsASN1");
    if (type == dtBit && definite && d.ContentLength < 1) return false;
    return definite || SkipIndefinite(parent, node);
  }

  // The end-of-contents of indefinite explicit wrappers, innermost first; a
  // definite wrapper must end where its element did.
  static bool CloseWrappers(TQsASN1Node* parent, const TElement& e) {
    // Unwrap pushed the outermost tag first, hence the reverse walk. In the A0 05 02 03 example
    // the cursor must now be 4 + 3 = 7, the recorded end.
    for (auto w = e.Wrappers.rbegin(); w != e.Wrappers.rend(); ++w) {
      if (w->End) {
        if (parent->cursor_ != *w->End) return false;
      } else if (Left(parent) < 2 || ReadOctet(parent) != 0 || ReadOctet(parent) != 0) {
        return false;
      }
    }
    return true;
  }

  // An ARRAY child has no header: it covers the rest of the parent's content.
  static bool DecodeArrayChild(TQsASN1Node* parent, TQsASN1Node* child) {
    TQsASN1NodeData& d = child->data_;
    d.Source = parent->data_.Source;
    d.Offset = parent->data_.Offset + parent->data_.HeaderLength + parent->cursor_;
    d.HeaderLength = 0;
    // The rest of the parent is a provisional length. Once the child is decoded, it shrinks to
    // what was consumed and the parent moves by the same amount.
    d.ContentLength = Left(parent);
    d.Indefinite = false;
    child->cursor_ = 0;
    child->MarkNotEmpty();
    if (child->status_.Contains(lsArray) ? !DecodeItems(parent, child) : !DecodeChildren(child)) return false;
    parent->cursor_ += child->cursor_;
    d.ContentLength = child->cursor_;
    return true;
  }

  static bool AllOptional(const TQsASN1Node* parent, size_t from) {
    return std::all_of(parent->children_.begin() + static_cast<std::ptrdiff_t>(from), parent->children_.end(),
                       [](const auto& c) { return c->status_.Contains(lsOptional); });
  }

  // Walks the template's children and the input side by side. An element's header is read once and
  // compared with successive children, skipping optional ones until one accepts it; Resolve, Bind,
  // CheckContent and CloseWrappers then process it in that order.
  static bool DecodeChildren(TQsASN1Node* parent) {
    CheckDepth(parent);
    auto& children = parent->children_;
    for (size_t i = 0; i < children.size(); ++i) {
      TQsASN1Node* child = children[i].get();
      // Fewer than two octets cannot hold an element, so the remaining children must all be
      // optional.
      if (Left(parent) < 2) {
        if (child->status_.Contains(lsOptional)) continue;
        return false;
      }
      // A headerless ARRAY has to be handled before the identifier is read, or the first octets of
      // its content would be consumed as its own header.
      if (child->data_.DataType == dtArray && child->identifier_ == 0x3F) {
        if (!DecodeArrayChild(parent, child)) return false;
        continue;
      }
      const int64_t start = parent->cursor_;
      TElement e{ReadOctet(parent), std::nullopt, 0, {}};
      if (IsHighTagNumber(e.Identifier)) return false;
      e.Length = ReadLength(parent);
      e.Limit = Left(parent);
      // 00 00 counts as an end only directly inside an indefinite parent. Children not yet
      // matched, including the current one, must then be optional.
      if (parent->data_.Indefinite && e.Identifier == 0 && e.Length == std::optional<uint64_t>(0)) {
        parent->cursor_ -= 2;  // the caller consumes the end-of-contents
        return AllOptional(parent, i);
      }
      if (e.Length && *e.Length > static_cast<uint64_t>(e.Limit)) return false;
      // Advances the outer loop's index, so skipped optional children are not tried again for
      // later elements.
      while (i < children.size() && !Matches(children[i].get(), e.Identifier)) {
        if (!children[i]->status_.Contains(lsOptional)) return false;
        ++i;
      }
      if (i == children.size()) return true;  // an element the template does not describe
      TQsASN1Node* node = Resolve(parent, children[i].get(), e);
      if (!node) return false;
      const TQsASN1DataType type = ElementType(node, e.Identifier);
      const bool any = node->data_.DataType == dtAny;
      if (any) {
        node->data_.DataType = type;
      } else if (type != node->data_.DataType) {
        // Reached, for example, when an explicit tag matched but the element inside it has another
        // type than the template's.
        return false;
      }
      Bind(parent, node, e, start);
      // The wrappers can be closed only after the content, because only then does the parent's
      // cursor stand at the element's end.
      if (!CheckContent(parent, node, type, any) || !CloseWrappers(parent, e)) return false;
    }
    return true;
  }
};

// ---------------------------------------------------------------------------
// Encoding: each element is encoded after its content, so lengths are known.
// External octets are counted in the lengths but not written.

struct TQsASN1Encoder {
  // An encoded piece. External counts octets that the caller supplies separately: 10 bytes with
  // 1000 external ones give a Length of 1010. No position is recorded for them.
  struct TPart {
    TBytes Bytes;
    int64_t External = 0;
    int64_t Length() const { return static_cast<int64_t>(Bytes.size()) + External; }
  };

  static void AppendHeader(TBytes& out, uint8_t identifier, int64_t length) {
    out.push_back(identifier);
    if (length < 128) {
      out.push_back(static_cast<uint8_t>(length));
      return;
    }
    // Uses the fewest length octets, as DER requires: 127 is written as 7F, 300 as 82 01 2C.
    int count = 0;
    for (uint64_t v = static_cast<uint64_t>(length); v; v >>= 8) ++count;
    out.push_back(static_cast<uint8_t>(0x80 | count));
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i)));
  }

  static TPart Wrap(uint8_t identifier, TPart content) {
    TPart out;
    AppendHeader(out.Bytes, identifier, content.Length());
    out.Bytes.insert(out.Bytes.end(), content.Bytes.begin(), content.Bytes.end());
    // The external count is passed outwards so that every enclosing header includes it as well.
    out.External = content.External;
    return out;
  }

  // An explicit tag adds a second header around the universal one, while an implicit tag takes its
  // place.
  static bool IsExplicit(const TQsASN1Node& node) {
    return HasClassBits(node.identifier_) && !node.status_.Contains(lsImplicit);
  }

  // Children one after the other; SET contents in DER order.
  static TPart Concat(std::vector<TPart> parts, bool sorted) {
    // Compares whole encodings octet by octet, so the order depends on the encoded content and not
    // on the order in which items were added.
    if (sorted)
      std::sort(parts.begin(), parts.end(), [](const TPart& a, const TPart& b) { return a.Bytes < b.Bytes; });
    TPart out;
    for (auto& p : parts) {
      out.Bytes.insert(out.Bytes.end(), p.Bytes.begin(), p.Bytes.end());
      out.External += p.External;
    }
    return out;
  }

  // Writes the children without a header for the node itself, as needed for the root and for
  // items. They stay in template order; sorting applies only one level up, among the items of a
  // SET.
  static TPart ChildrenOf(const TQsASN1Node& node) {
    std::vector<TPart> parts;
    for (const auto& child : node.children_) parts.push_back(Element(*child));
    return Concat(std::move(parts), false);
  }

  // Builds the octets below the header. The order of the tests is the precedence: external data
  // first, then a set value, then defaults, then nested nodes.
  static TPart Content(const TQsASN1Node& node) {
    const TQsASN1NodeData& d = node.data_;
    const TQsASN1DataType type = d.DataType;
    if (d.ExternalLength > 0) return {{}, d.ExternalLength};
    if (type == dtNull) return {};
    if (!d.Value.empty()) return {d.Value};
    // An INTEGER or ENUMERATED needs at least one content octet, so one without a value is written
    // as 0.
    if (type == dtInt || type == dtEnum) return {{0}};
    if (type == dtOID) return {TQsASN1ValueWriter::TextToOID(node.fixedValue_)};
    if (type != dtAny && type != dtArray && type != dtBit && type != dtOctStr && type != dtSeq && type != dtSet)
      return {};
    TPart content;
    // Once items exist, the node's own children are only their pattern and are not written.
    if (node.items_ && !node.items_->empty()) {
      std::vector<TPart> parts;
      for (const auto& item : *node.items_)
        if (!item->IsEmpty()) parts.push_back(ChildrenOf(*item));
      content = Concat(std::move(parts), type == dtSet);
    } else {
      std::vector<TPart> parts;
      for (const auto& child : node.children_) parts.push_back(Element(*child));
      content = Concat(std::move(parts), type == dtSet);
    }
    // Supplies the unused-bit count that the decoder skips before nested elements. A BIT STRING
    // with a Value returned earlier, so that value goes out unchanged and must already contain
    // this octet.
    if (type == dtBit && !node.children_.empty()) content.Bytes.insert(content.Bytes.begin(), 0);
    return content;
  }

  static TPart Element(const TQsASN1Node& node) {
    // An unfilled node leaves no trace in the output, not even a header. NULL is the exception
    // because it has no content to fill in.
    if (node.IsEmpty() && node.data_.DataType != dtNull) return {};
    const uint8_t tag = node.identifier_;
    // The value of a raw node is already a complete encoding, so at most the explicit tag is
    // added.
    if (node.status_.Contains(lsRaw)) return IsExplicit(node) ? Wrap(tag, {node.data_.Value}) : TPart{node.data_.Value};
    const TQsASN1DataType type = node.data_.DataType;
    if (type == dtChoice) {
      // A filled CHOICE needs selected_ set, since the encoder does not search for the alternative
      // that was filled.
      if (node.selected_ < 0) throw EQsError(seChoiceLexemNotDefined);
      TPart inner = Element(*node.children_[static_cast<size_t>(node.selected_)]);
      return IsExplicit(node) ? Wrap(tag, std::move(inner)) : inner;
    }
    if (type == dtAny) {
      // An ANY given octets but no type holds a complete encoding.
      if (node.data_.ExternalLength > 0) throw EQsError(seInternalError);
      return IsExplicit(node) ? Wrap(tag, {node.data_.Value}) : TPart{node.data_.Value};
    }
    TPart content = Content(node);
    if (type == dtArray) return content;
    if (node.status_.Contains(lsImplicit)) return Wrap(tag, std::move(content));
    // An INTEGER 5 under explicit tag 0xA0 becomes 02 01 05 here, then A0 03 02 01 05.
    TPart universal = Wrap(ASN1TypeInfos[type].Identifier, std::move(content));
    return IsExplicit(node) ? Wrap(tag, std::move(universal)) : universal;
  }
};

// ---------------------------------------------------------------------------

TQsASN1Compiler::TQsASN1Compiler() = default;
TQsASN1Compiler::~TQsASN1Compiler() = default;

void TQsASN1Compiler::Reset(const TQsASN1Node& templateRoot) {
  // Works on a clone, so parsing or filling leaves the template unchanged for the next use.
  tree_ = templateRoot.Clone(nullptr);
}

bool TQsASN1Compiler::Parse(TQsASN1Template id, const TBytes& bytes) { return Parse(GetASN1Template(id), bytes); }
bool TQsASN1Compiler::Parse(TQsASN1Template id, std::istream& stream) { return Parse(GetASN1Template(id), stream); }

bool TQsASN1Compiler::Parse(const TQsASN1Node& templateRoot, const TBytes& bytes) {
  auto source = std::make_unique<std::istringstream>(std::string(bytes.begin(), bytes.end()));
  // The old tree goes first because its nodes point into the stream that the next line replaces.
  tree_.reset();
  ownedSource_ = std::move(source);
  return Parse(templateRoot, *ownedSource_);
}

bool TQsASN1Compiler::Parse(const TQsASN1Node& templateRoot, std::istream& stream) {
  tree_.reset();
  // The overload for bytes passes in the owned stream itself, which must survive. With a caller's
  // stream the nodes keep a plain pointer to it, so it has to outlive the tree.
  if (ownedSource_.get() != &stream) ownedSource_.reset();
  Reset(templateRoot);
  // Error or end-of-file flags left from earlier reads would make tellg return -1. Parsing starts
  // at the stream's current position, not at its beginning.
  stream.clear();
  const int64_t position = stream.tellg();
  stream.seekg(0, std::ios::end);
  const int64_t size = stream.tellg();
  stream.seekg(position);
  if (position < 0 || size < position) throw EQsError(seWrongDataFormat);
  TQsASN1NodeData& d = tree_->data_;
  // The root acts as an element without a header whose content is the rest of the stream. After a
  // false result the tree remains, possibly with some nodes already bound.
  d.Source = &stream;
  d.Offset = position;
  d.HeaderLength = 0;
  d.ContentLength = size - position;
  tree_->cursor_ = 0;
  return TQsASN1Decoder::DecodeChildren(tree_.get());
}

bool TQsASN1Compiler::Build(TQsASN1Template id) { return Build(GetASN1Template(id)); }

// Prepares an empty copy for the caller to fill through FindNode or Root before Encode. Any
// earlier tree and its source are dropped.
bool TQsASN1Compiler::Build(const TQsASN1Node& templateRoot) {
  tree_.reset();
  ownedSource_.reset();
  Reset(templateRoot);
  return true;
}

TBytes TQsASN1Compiler::Encode() {
  if (!tree_ || tree_->children_.empty()) throw EQsError(seInternalError);
  // The root has no encoding of its own, so its children are the output. The external count is
  // discarded here; the caller has to add those octets itself.
  return TQsASN1Encoder::ChildrenOf(*tree_).Bytes;
}

TQsASN1Node* TQsASN1Compiler::FindNode(std::u16string_view name) { return tree_ ? tree_->FindNode(name) : nullptr; }

// Returns the first template element, not the artificial root above it; null before Parse or
// Build.
TQsASN1Node* TQsASN1Compiler::Root() const {
  return tree_ && !tree_->children_.empty() ? tree_->children_.front().get() : nullptr;
}
