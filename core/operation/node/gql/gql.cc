/*
 * Derives the response type of a selection from the top down: a set asks each field for its entry,
 * and a field without a leaf type asks its nested set in turn. The retired test is shared by the
 * whole process and read for each entry, so it must be installed before types are derived.
 */
#include "core/operation/node/gql/gql.h"

#include "absl/strings/str_join.h"

namespace tessaro::gql {
namespace {

// Made on first use and never deleted, so it outlives static destruction.
RetiredTest& Retired() {
  static auto* test = new RetiredTest();
  return *test;
}

}  // namespace

void SetRetiredTest(RetiredTest test) { Retired() = std::move(test); }

value::DataTypePtr FieldSelect::DataType() const {
  if (LeafDataType != nullptr) return LeafDataType;
  if (Source != nullptr) {
    if (std::shared_ptr<SelectionSet> nested = Source->Nested()) return nested->DataType();
  }
  return nullptr;
}

std::shared_ptr<SelectionSet> SelectionSet::Nested() const {
  return std::const_pointer_cast<SelectionSet>(shared_from_this());
}

value::ObjectEntry EntryOf(const FieldSelect& f) {
  const RetiredTest& retired = Retired();
  return value::ObjectEntry{
      .Name = f.Alias,
      .Type = f.DataType(),
      .NonNull = f.NonNull,
      .Retired = f.DMap != nullptr && retired && retired(*f.DMap),
      .Redacted = f.Redact,
  };
}

value::DataTypePtr SelectionSet::DataType() const {
  auto obj = std::make_shared<value::Object>();
  obj->Entries.reserve(Fields.size());
  for (const std::shared_ptr<FieldSelect>& f : Fields) obj->Entries.push_back(EntryOf(*f));
  // ModeCount gets the plain object, as ModeSingle does.
  if (Mode == ModeList) return std::make_shared<value::List>(obj);
  return obj;
}

graphql::Path PathPattern::Path() const { return graphql::Path(begin(), end()); }

std::string PathPattern::String() const { return absl::StrJoin(*this, "."); }

}  // namespace tessaro::gql
