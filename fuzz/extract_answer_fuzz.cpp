// Arbitrary model answers through read_extraction_answer against a fixed chunk. Traps when an
// answer the graph would be written from breaks a bound, names a type outside the vocabulary,
// cites a message outside the chunk or refers to an entity that does not exist.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/extract.h"
#include "common/text.h"
#include "graph/store.h"

namespace {

using namespace murmel;

// Message ids of the one chunk every answer is read against; any evidence id outside them is a
// cited message that is not in the chunk.
const std::vector<std::int64_t> kChunkIds = {3, 5, 8};

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Evidence holds at most 10 ids, and each must be found in kChunkIds.
void check_evidence(const std::vector<std::int64_t>& evidence) {
  require(evidence.size() <= 10);
  for (std::int64_t id : evidence) {
    require(std::ranges::find(kChunkIds, id) != kChunkIds.end());
  }
}

// A string passes when it is valid UTF-8, has at most max_chars code points (not bytes), contains
// no code point below 0x20 or in 0x7F..0x9F, and does not begin with Unicode white space.
// Emptiness is allowed only when may_be_empty is set, which check uses for attribute keys and
// string values.
void check_clean(const std::string& text, std::size_t max_chars, bool may_be_empty) {
  require(is_valid_utf8(text));
  require(may_be_empty || !text.empty());
  require(count_chars(text) <= max_chars);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    require(cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F));
  }
  if (!text.empty()) {
    std::size_t first = 0;
    require(!is_unicode_white_space(next_code_point(text, first)));
  }
}

void check(const ExtractionAnswer& answer) {
  require(answer.entities.size() <= 40);
  for (const ExtractedEntity& entity : answer.entities) {
    // The type must be in kEntityTypes, and it also must never be "Room".
    require(entity.type != "Room");
    require(std::ranges::find(kEntityTypes, entity.type) != kEntityTypes.end());
    check_clean(entity.name, 80, false);
    require(entity.aliases.size() <= 5);
    for (const auto& alias : entity.aliases) check_clean(alias, 60, false);
    // Attributes are an object of at most 12 keys whose values are scalars; arrays, objects and
    // null fail.
    require(entity.attrs.is_object() && entity.attrs.size() <= 12);
    for (const auto& [key, value] : entity.attrs.items()) {
      check_clean(key, 40, true);
      require(value.is_string() || value.is_number() || value.is_boolean());
      if (value.is_string()) check_clean(value.get<std::string>(), 200, true);
    }
    check_evidence(entity.evidence);
  }
  // Relation ends run from kRoomReference up to count - 1. With 3 entities, dst 2 passes and dst 3
  // traps.
  const int count = static_cast<int>(answer.entities.size());
  require(answer.relations.size() <= 60);
  for (const ExtractedRelation& relation : answer.relations) {
    require(relation.src >= kRoomReference && relation.src < count);
    require(relation.dst >= kRoomReference && relation.dst < count);
    require(std::ranges::find(kRelationTypes, relation.type) != kRelationTypes.end());
    require(relation.confidence >= 0.05 && relation.confidence <= 1.0);
    require(!relation.evidence.empty());
    check_evidence(relation.evidence);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = read_extraction_answer(text, kChunkIds);
  // A refused answer must give one of the three fixed reasons, the last as a prefix followed by
  // detail.
  if (!answer) {
    const std::string& why = answer.error();
    require(why == "JSON이 없는 응답" || why == "entities/relations가 없는 응답" ||
            why.starts_with("JSON 형식 오류: "));
    return 0;
  }
  check(*answer);
  return 0;
}
