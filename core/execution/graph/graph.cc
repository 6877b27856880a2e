/*
 * Runs the structural node kinds of the execution graph and prints them. A run hands the same
 * request context to the child nodes and turns their results into one; the kinds differ in whether
 * a child's failure is gathered, skipped as missing or passed on. That choice rests on the
 * sentinel errors, which exist once per process and are compared by identity. Printing uses
 * FormatRecord for the form with fields and FormatStringer for kinds that have a text of their
 * own.
 */
#include "core/execution/graph/graph.h"

#include "core/ev/ev.h"
#include "core/execution/graph/as.h"

namespace tessaro::graph {

// ---- printing ----

void FormatRecord(base::Printer& p, const base::FormatSpec& spec, std::string_view type_name,
                  std::initializer_list<RecordField> fields) {
  // "*graph.Field" is a record held by reference: %#v drops the star and prints
  // "&graph.Field{...}", while %v and %+v print "&{...}" without the name.
  bool by_ref = !type_name.empty() && type_name.front() == '*';
  bool go_syntax = spec.sharp && spec.verb == 'v';
  if (by_ref) p.Write("&");
  if (go_syntax) p.Write(by_ref ? type_name.substr(1) : type_name);
  p.Write("{");
  bool first = true;
  for (const RecordField& f : fields) {
    if (!first) p.Write(go_syntax ? ", " : " ");
    first = false;
    if (go_syntax || spec.plus) {
      p.Write(f.name);
      p.Write(":");
    }
    // The same spec goes down to the value, so nested records print in the style of the outer one.
    f.value.Format(p, spec);
  }
  p.Write("}");
}

void FormatStringer(base::Printer& p, const base::FormatSpec& spec, const std::string& text, std::string_view type_name,
                    std::initializer_list<RecordField> fields) {
  if (spec.sharp && spec.verb == 'v') {
    FormatRecord(p, spec, type_name, fields);
    return;
  }
  base::internal::FormatStringer(p, text, spec, type_name);
}

// ---- sentinels ----

const base::Error& ErrMissing() {
  // The static is built once, at the first call, even when threads race for it; a new error per
  // call would break the comparison by identity.
  static const base::Error e = base::NewSentinel("is missing");
  return e;
}

const base::Error& ErrNull() {
  static const base::Error e = base::NewSentinel("is null");
  return e;
}

const base::Error& ErrAborted() {
  static const base::Error e = base::NewSentinel("(aborted)");
  return e;
}

const base::Error& ErrRolledBack() {
  static const base::Error e = base::NewSentinel("(rolled back)");
  return e;
}

namespace internal {
base::Error WrongKind(std::string_view want, const base::Value& got) {
  return base::Errorf("should be %s got %s %v", want, got.TypeName(), got);
}
}  // namespace internal

// ---- structural kinds ----

RunResult All::Run(const request::Context& ctx) const {
  ev::ErrorList errs;
  for (const NodePtr& n : Nodes) {
    if (n == nullptr) continue;
    RunResult r = n->Run(ctx);
    if (r.ok()) continue;
    // A child such as another All can fail with several errors; they are added one by one, in node
    // order, so the result stays one flat list.
    ev::ErrorList more = ev::FromError(r.error());
    errs.insert(errs.end(), more.begin(), more.end());
  }
  return graphql::ListAsError(errs);
}

void All::Format(base::Printer& p, const base::FormatSpec& spec) const {
  FormatRecord(p, spec, kGoTypeName, {{"Nodes", Nodes}});
}

RunResult AnyExist::Run(const request::Context& ctx) const {
  for (const NodePtr& n : Nodes) {
    if (n == nullptr) continue;  // no node at all is missing
    RunResult r = n->Run(ctx);
    if (r.ok()) return base::Value(true);
    // Only the sentinel itself counts as absence. An error that merely wraps it ends the search
    // like any other failure.
    if (r.error() != ErrMissing()) return r.error();
  }
  return base::Value(false);
}

void AnyExist::Format(base::Printer& p, const base::FormatSpec& spec) const {
  FormatRecord(p, spec, kGoTypeName, {{"Nodes", Nodes}});
}

std::shared_ptr<const Field> Field::Make(NodePtr node, std::string key) {
  auto f = std::make_shared<graph::Field>();
  f->Node = std::move(node);
  f->Key = std::move(key);
  return f;
}

RunResult Field::Run(const request::Context& ctx) const {
  if (Node == nullptr) return ErrMissing();
  RunResult r = Node->Run(ctx);
  // The child's error is passed on unwrapped, so ErrMissing from deep inside a chain of fields is
  // still recognised by identity at the top.
  if (!r.ok()) return r.error();
  const base::Value& v = *r;
  // Null has to be tested before the object check, or a field of null would be reported as a wrong
  // kind instead of as missing.
  if (v.is_null()) return ErrMissing();
  if (!v.is_object()) return base::Errorf("cannot fetch field %q of %s %v", Key, v.TypeName(), v);
  const base::Value* got = v.object()->Find(Key);
  if (got == nullptr) return ErrMissing();
  // A key that is present with a null value gives null and no error, unlike an absent key.
  return *got;
}

std::string Field::String() const { return base::Sprintf("%v.%s", Node, Key); }

void Field::Format(base::Printer& p, const base::FormatSpec& spec) const {
  FormatStringer(p, spec, String(), kGoTypeName, {{"Node", Node}, {"Field", Key}});
}

void Func::Format(base::Printer& p, const base::FormatSpec& spec) const { p.Write(kGoTypeName); }

std::string Literal::String() const { return base::Sprintf("%v", Data); }

void Literal::Format(base::Printer& p, const base::FormatSpec& spec) const {
  FormatStringer(p, spec, String(), kGoTypeName, {{"Data", Data}});
}

std::shared_ptr<const New> New::Make(Fn fn) {
  auto n = std::make_shared<graph::New>();
  n->Create = std::move(fn);
  return n;
}

void New::Format(base::Printer& p, const base::FormatSpec& spec) const {
  // The function cannot be printed; one run shows what it makes.
  base::Value sample = Create ? Create() : base::Value();
  FormatRecord(p, spec, kGoTypeName, {{"New", sample}});
}

RunResult Sequence::Run(const request::Context& ctx) const {
  for (const NodePtr& n : Nodes) {
    if (n == nullptr) continue;
    RunResult r = n->Run(ctx);
    // ErrMissing stops the sequence too; it gets no special treatment here.
    if (!r.ok()) return r.error();
  }
  return nullptr;
}

void Sequence::Format(base::Printer& p, const base::FormatSpec& spec) const {
  base::FormatArg list(Nodes);
  list.Format(p, spec);
}

}  // namespace tessaro::graph
