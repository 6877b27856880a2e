/*
 * Looks up, edits and checks the directives attached to one schema element, all through a single
 * shared ordered map. Readers go through Find, and GetRepeatable and Checks then insist on the
 * list form of an entry, ending in a broken invariant when one message is stored instead. The two
 * ExpectOnly variants walk the map and send a report for each name outside the allowed set,
 * falling back on DefaultMessage for the text. Because copies of a DMap share the map, Set, Remove
 * and RemoveDuplicates take effect for every copy.
 */
#include "core/schema/directive/dmap/dmap.h"

#include <algorithm>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/util/message_differencer.h"
#include "lib/base/exit.h"

namespace tessaro::dmap {

namespace {

bool Allowed(std::span<const std::string_view> allowed, std::string_view name) {
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

// The text is passed as an argument to %s, so a percent sign in a custom message is not read as a
// format verb.
void ReportUnexpected(const ev::Reporter& r, const std::string& name, const std::string& message) {
  r({ev::On({.Directive = name}), ev::Message("%s", message)});
}

}  // namespace

DMap::DMap() : entries_(std::make_shared<std::map<std::string, Entry, std::less<>>>()) {}

// The pointer refers into the shared map: adding other names leaves it valid, but removing this
// name through any copy of the handle makes it dangle.
const Entry* DMap::Find(std::string_view name) const {
  auto it = entries_->find(name);
  return it == entries_->end() ? nullptr : &it->second;
}

void DMap::Set(std::string name, Entry entry) { (*entries_)[std::move(name)] = std::move(entry); }

void DMap::Remove(std::string_view name) {
  auto it = entries_->find(name);
  if (it != entries_->end()) entries_->erase(it);
}

MessageList DMap::GetRepeatable(std::string_view name) const {
  const Entry* e = Find(name);
  if (e == nullptr) return {};
  if (const MessagePtr* single = std::get_if<MessagePtr>(e)) {
    base::BrokenInvariant("directive @%s must be repeatable to use GetRepeatable, but got %T %v", name,
                          Printed{**single}, Printed{**single});
  }
  // This copies the list but not the messages, so a caller may reorder or empty its list without
  // touching the map.
  return std::get<MessageList>(*e);
}

void DMap::ExpectOnly(const ev::Reporter& r, std::span<const std::string_view> allowed) const {
  // The map is ordered by name, so the reports come in ascending order.
  for (const auto& [name, entry] : *entries_) {
    if (!Allowed(allowed, name)) ReportUnexpected(r, name, DefaultMessage(name));
  }
}

void DMap::ExpectOnlyCustomMessage(const ev::Reporter& r,
                                   const std::map<std::string, std::string, std::less<>>& messages,
                                   std::span<const std::string_view> allowed) const {
  for (const auto& [name, entry] : *entries_) {
    if (Allowed(allowed, name)) continue;
    auto custom = messages.find(name);
    ReportUnexpected(r, name, custom != messages.end() ? custom->second : DefaultMessage(name));
  }
}

void DMap::RemoveDuplicates(std::string_view name) {
  MessageList kept;
  // Pointers are moved out of GetRepeatable's copy, so the stored entry stays whole until Set
  // replaces it. With messages A, B, A, the second A matches a kept one and the result is A, B.
  for (MessagePtr& m : GetRepeatable(name)) {
    bool seen = std::any_of(kept.begin(), kept.end(), [&](const MessagePtr& k) { return Equal(*k, *m); });
    if (!seen) kept.push_back(std::move(m));
  }
  // An absent name gains an empty list here, so Has turns true for it and ExpectOnly can report
  // it.
  Set(std::string(name), std::move(kept));
}

std::vector<std::shared_ptr<directive::proto::Check>> DMap::Checks() const {
  const Entry* e = Find("check");
  if (e == nullptr) return {};
  const MessageList* list = std::get_if<MessageList>(e);
  if (list == nullptr) {
    const MessagePtr& single = std::get<MessagePtr>(*e);
    base::BrokenInvariant("directive @check must hold a list of Check messages, but got %T %v", Printed{*single},
                          Printed{*single});
  }
  std::vector<std::shared_ptr<directive::proto::Check>> checks;
  checks.reserve(list->size());
  for (const MessagePtr& m : *list) {
    // The cast shares ownership with the map, so editing a returned Check edits the stored
    // message.
    auto check = std::dynamic_pointer_cast<directive::proto::Check>(m);
    if (!check) base::BrokenInvariant("directive @check must hold Check messages, but got %T %v", Printed{*m}, Printed{*m});
    checks.push_back(std::move(check));
  }
  return checks;
}

const std::string& DefaultMessage(std::string_view name) {
  // Allocated once and never freed, so the returned references stay valid even during static
  // destruction.
  static const auto* const kMessages = new std::map<std::string, std::string, std::less<>>{
      {"include", "Directive is not yet supported"},
      {"skip", "Directive is not yet supported"},
      {"searchable", "Full-text search is only supported on String fields"},
  };
  static const std::string* const kUnexpected = new std::string("Unexpected directive");
  auto it = kMessages->find(name);
  return it == kMessages->end() ? *kUnexpected : it->second;
}

void GoFormat(base::Printer& p, const Printed& m, const base::FormatSpec& spec) {
  std::string text = m.message.ShortDebugString();
  if (spec.sharp) {
    p.Write("&proto." + m.message.GetDescriptor()->name() + "{" + text + "}");
  } else {
    p.Write(text);
  }
}

std::string GoTypeName(const Printed& m) { return "*proto." + m.message.GetDescriptor()->name(); }

bool Equal(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  // Descriptors are compared by address, which settles differing types before Equivalent, which
  // expects both messages to have the same descriptor.
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  return google::protobuf::util::MessageDifferencer::Equivalent(a, b);
}

}  // namespace tessaro::dmap
