#pragma once

// DMap: the parsed directives of one schema or operation element. Each
// directive name present maps to its typed argument message, or, for a
// repeatable directive, to the list of its messages in order of appearance.
//
// A DMap is a handle: copies share one map, so the schema tree and the data
// model, which hold the same element's map, see each other's changes
// (Remove, RemoveDuplicates, entries they store themselves). Messages are
// shared too; a holder that edits a message edits it for every holder.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ev/ev.h"
#include "core/schema/directive/proto/proto.h"
#include "google/protobuf/message.h"
#include "lib/base/format.h"

namespace tessaro::dmap {

using MessagePtr = std::shared_ptr<google::protobuf::Message>;
using MessageList = std::vector<MessagePtr>;
// One message (a directive that is not repeatable) or a list (one that is).
using Entry = std::variant<MessagePtr, MessageList>;

class DMap {
 public:
  // A new, empty map.
  DMap();

  bool empty() const { return entries_->empty(); }
  size_t size() const { return entries_->size(); }
  bool Has(std::string_view name) const { return entries_->find(name) != entries_->end(); }
  // The entry under `name`, or null.
  const Entry* Find(std::string_view name) const;
  // Every entry, by name in ascending order.
  const std::map<std::string, Entry, std::less<>>& Entries() const { return *entries_; }

  // The single message under `name` as an M; null when the name is absent,
  // holds a list, or holds a message of another type.
  template <class M>
  std::shared_ptr<M> Get(std::string_view name) const {
    const Entry* e = Find(name);
    if (e == nullptr || !std::holds_alternative<MessagePtr>(*e)) return nullptr;
    return std::dynamic_pointer_cast<M>(std::get<MessagePtr>(*e));
  }

  // Stores an entry, replacing what the name held.
  void Set(std::string name, Entry entry);
  // Deletes the entry; nothing happens when it is absent.
  void Remove(std::string_view name);

  // The messages of a repeatable directive; empty when the name is absent. A
  // single message under the name is a broken invariant.
  MessageList GetRepeatable(std::string_view name) const;

  // Reports each present directive that is not in `allowed`, in ascending
  // name order, with its default message (or "Unexpected directive") and
  // the model location of the directive.
  void ExpectOnly(const ev::Reporter& r, std::span<const std::string_view> allowed) const;
  void ExpectOnly(const ev::Reporter& r, std::initializer_list<std::string_view> allowed) const {
    ExpectOnly(r, std::span<const std::string_view>(allowed.begin(), allowed.size()));
  }
  // ExpectOnly with `messages` consulted first for the text.
  void ExpectOnlyCustomMessage(const ev::Reporter& r, const std::map<std::string, std::string, std::less<>>& messages,
                               std::span<const std::string_view> allowed) const;

  // Drops every message of a repeatable directive that equals one before it.
  // The name is present afterwards, possibly with an empty list.
  void RemoveDuplicates(std::string_view name);

  // The @check messages in order of appearance; none when absent.
  std::vector<std::shared_ptr<directive::proto::Check>> Checks() const;
  bool Retired() const { return Has("retired"); }
  bool Redact() const { return Has("redact"); }

 private:
  std::shared_ptr<std::map<std::string, Entry, std::less<>>> entries_;
};

// The text reported for a directive written where it is not allowed, when
// the caller gives none.
const std::string& DefaultMessage(std::string_view name);

// A message inside formatted texts: %v gives its text form (name:"x" size:3),
// %#v a detailed form (&proto.Col{name:"x" size:3}), %T its type (*proto.Col).
struct Printed {
  const google::protobuf::Message& message;
};
void GoFormat(base::Printer& p, const Printed& m, const base::FormatSpec& spec);
std::string GoTypeName(const Printed& m);

// Message equality: the same message type and equal fields, unset fields
// equal to fields holding their default.
bool Equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

}  // namespace tessaro::dmap
