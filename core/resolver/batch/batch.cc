/*
 * Gathers resolver calls during an execution and answers them all in one round trip. Each invoker
 * handed out by the provider only queues its calls; Flush turns the invokers into one Request,
 * sends it through the Client and writes the answers into the result objects the calls left
 * behind. Requests and responses are matched purely by position, so the order of invokers and of
 * their calls must stay the same from building the request to reading the answer. The remaining
 * functions convert between these records and their JSON form.
 */
#include "core/resolver/batch/batch.h"

#include "core/ev/ev.h"
#include "lib/base/value_json.h"

namespace tessaro::batch {

namespace {

// A list without elements is written as null.
template <class T, class Fn>
base::Value listOrNull(const std::vector<T>& items, Fn fn) {
  if (items.empty()) return base::Value();
  base::List out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(fn(item));
  return base::Value(std::move(out));
}

// Names become strings and list positions become integers, so a path of "items", 0, "name" is
// written as ["items", 0, "name"].
base::Value pathValue(const graphql::Path& path) {
  base::List out;
  for (const graphql::PathElement& e : path) {
    if (const auto* name = std::get_if<std::string>(&e)) {
      out.emplace_back(*name);
    } else {
      out.emplace_back(static_cast<int32_t>(std::get<int>(e)));
    }
  }
  return base::Value(std::move(out));
}

// The JSON form of an argument object or parent (objects travel by reference).
base::Value objectValue(const base::Object& o) { return base::Value(std::make_shared<base::Object>(o)); }

// Strict about the message and the path elements, lenient elsewhere: locations, a path or
// extensions of the wrong type are passed over as if absent. A missing or null message leaves the
// error's default text.
base::Result<graphql::GQLErrorPtr> decodeError(const base::Value& v) {
  if (!v.is_object()) return base::Errorf("resolver response: an error must be an object, got %s", v.TypeName());
  auto err = std::make_shared<graphql::GQLError>();
  const base::Object& o = *v.object();
  if (const base::Value* m = o.Find("message"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return base::New("resolver response: an error's \"message\" must be a string");
    err->message = m->string_value();
  }
  if (const base::Value* locs = o.Find("locations"); locs != nullptr && locs->is_list()) {
    for (const base::Value& l : *locs->list()) {
      if (!l.is_object()) continue;
      graphql::Location loc;
      // Parsed JSON numbers arrive as floats, so 3 is read as 3.0 and cast back. A line or column
      // that is absent or of another kind keeps the default of Location.
      if (const base::Value* line = l.object()->Find("line"); line != nullptr && line->is_float()) {
        loc.line = static_cast<int>(line->float_value());
      }
      if (const base::Value* col = l.object()->Find("column"); col != nullptr && col->is_float()) {
        loc.column = static_cast<int>(col->float_value());
      }
      err->locations.push_back(loc);
    }
  }
  if (const base::Value* path = o.Find("path"); path != nullptr && path->is_list()) {
    for (const base::Value& e : *path->list()) {
      if (e.is_string()) {
        err->path.emplace_back(e.string_value());
      } else if (e.is_float()) {
        err->path.emplace_back(static_cast<int>(e.float_value()));
      } else {
        // A bad element cannot be skipped, because the path would then point elsewhere. The
        // failure makes DecodeResponse reject the whole response.
        return base::New("resolver response: an error's \"path\" holds only names and positions");
      }
    }
  }
  if (const base::Value* exts = o.Find("extensions"); exts != nullptr && exts->is_object()) {
    for (const auto& [k, ext] : *exts->object()) err->MutableExtensions()[k] = ext;
  }
  return err;
}

// One queued call. The result object is shared with the caller, and Flush fills it in later.
struct Call {
  graphql::Path path;
  std::shared_ptr<const base::Object> parent;
  std::shared_ptr<base::Object> result;
};

class BatchInvoker final : public resolver::Invoker {
 public:
  BatchInvoker(std::string gql_type, std::vector<resolver::ResolveField> fields)
      : gqlType(std::move(gql_type)), fields(std::move(fields)) {}

  // Sends nothing; it only records the call. The parent is held by reference, so it is read when
  // the request is built, not now.
  void Add(const request::Context&, const graphql::Path& path, std::shared_ptr<const base::Object> parent,
           std::shared_ptr<base::Object> result) override {
    calls.push_back(std::make_shared<Call>(Call{path, std::move(parent), std::move(result)}));
  }

  const std::string gqlType;
  const std::vector<resolver::ResolveField> fields;
  std::vector<std::shared_ptr<Call>> calls;
};

// Provider for one execution. It shares each invoker with the caller, so calls added at any time
// up to Flush are still seen.
class Batcher final : public resolver::Provider {
 public:
  explicit Batcher(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  std::shared_ptr<resolver::Invoker> NewInvoker(std::string_view type_name,
                                                std::vector<resolver::ResolveField> fields) override {
    auto inv = std::make_shared<BatchInvoker>(std::string(type_name), std::move(fields));
    invokers_.push_back(inv);
    return inv;
  }

  graphql::ErrorList Flush(const request::Context& ctx) override {
    // However the flush ends, a later one sends only invokers made after it.
    std::vector<std::shared_ptr<BatchInvoker>> invokers = std::move(invokers_);
    // Sets the empty state outright instead of leaning on what the move leaves behind.
    invokers_.clear();

    Request req;
    for (const std::shared_ptr<BatchInvoker>& inv : invokers) {
      base::Result<batch::Batch> b = toBatch(*inv);
      // A conflict in one invoker ends the flush before anything is sent, so no result object of
      // any invoker is written.
      if (!b.ok()) return ev::FromError(b.error());
      req.Batches.push_back(std::move(b).value());
    }
    // Sent even when no invoker was made; ToValue then writes "batches" as null.
    base::Result<Response> sent = client_->Send(ctx, req);
    if (!sent.ok()) return ev::FromError(sent.error());
    const Response& resp = *sent;

    // The resolver's own errors come first; those for missing answers are added after them.
    graphql::ErrorList errs = resp.Errors;
    for (size_t k = 0; k < invokers.size(); ++k) {
      const BatchInvoker& inv = *invokers[k];
      for (size_t m = 0; m < inv.calls.size(); ++m) {
        const Call& c = *inv.calls[m];
        // k and m are the positions the call had in the request. With two calls and one answer, m
        // = 1 is not below the size 1, so the second call gets an error naming batch[0].invokes[1]
        // and its result is left untouched, while the others are still filled.
        if (k >= resp.Batches.size() || m >= resp.Batches[k].size()) {
          errs.push_back(std::make_shared<graphql::GQLError>(
              base::Sprintf("missing response for batch[%d].invokes[%d] on path %q", k, m, graphql::PathString(c.path))));
          continue;
        }
        const base::Value& answer = resp.Batches[k][m];
        for (const resolver::ResolveField& f : inv.fields) {
          // The answer is looked up by field name but stored under the alias, so two aliases of
          // one field both get the same value. A field the answer lacks, or an answer that is not
          // an object, yields null.
          const base::Value* v = answer.is_object() ? answer.object()->Find(f.Field) : nullptr;
          c.result->Set(f.Alias, v != nullptr ? *v : base::Value());
        }
      }
    }
    return errs;
  }

 private:
  // The wire format carries one argument set per field name: a field
  // selected again with other arguments could only be answered wrongly.
  static base::Result<batch::Batch> toBatch(const BatchInvoker& inv) {
    batch::Batch b;
    b.GQLType = inv.gqlType;
    for (const resolver::ResolveField& f : inv.fields) {
      // A linear search over a vector keeps the fields in the order they first appear.
      auto same = std::find_if(b.GQLFields.begin(), b.GQLFields.end(), [&](const auto& e) { return e.first == f.Field; });
      if (same == b.GQLFields.end()) {
        b.GQLFields.emplace_back(f.Field, FieldArgument{f.Args});
      } else if (!base::DeepEqual(objectValue(same->second.Args), objectValue(f.Args))) {
        // Fields are compared by name, not alias. Selecting "price" twice with {"id": 1} gives one
        // entry; {"id": 1} and then {"id": 2} gives this error.
        return base::Errorf("resolver field %s.%s is selected with different arguments; select it once", inv.gqlType,
                            f.Field);
      }
    }
    // Keeps the order of the calls, which Flush relies on to pair answers with results.
    for (const std::shared_ptr<Call>& c : inv.calls) b.Invokes.push_back(Invoke{c->path, c->parent});
    return b;
  }

  std::shared_ptr<Client> client_;
  std::vector<std::shared_ptr<BatchInvoker>> invokers_;
};

}  // namespace

// Builds the wire form from the inside out; listOrNull covers both the batches and the invokes.
// Flush leaves Context unset, so its requests take the null branch.
base::Value ToValue(const Request& req) {
  base::Object out;
  if (req.Context.has_value()) {
    out.Set("context", base::Value(base::Object{{"auth", req.Context->Auth}}));
  } else {
    out.Set("context", base::Value());
  }
  out.Set("batches", listOrNull(req.Batches, [](const batch::Batch& b) {
            base::Object fields;
            for (const auto& [name, arg] : b.GQLFields) {
              // The arguments are wrapped in an object of their own, so a field without arguments
              // still appears, with empty "args".
              fields.Set(name, base::Value(base::Object{{"args", objectValue(arg.Args)}}));
            }
            return base::Value(base::Object{
                {"type", base::Value(b.GQLType)},
                {"fields", base::Value(std::move(fields))},
                {"invokes", listOrNull(b.Invokes,
                                       [](const Invoke& i) {
                                         return base::Value(base::Object{
                                             {"path", pathValue(i.Path)},
                                             {"parent", i.Parent ? objectValue(*i.Parent) : base::Value()},
                                         });
                                       })},
            });
          }));
  return base::Value(std::move(out));
}

base::Result<std::string> EncodeRequest(const Request& req) { return base::ToJSON(ToValue(req)); }

// Checks the outer shape only: an object whose "batches" is a list of lists. Whether the counts
// fit the request is left to Flush, which knows the calls.
base::Result<Response> DecodeResponse(std::string_view json) {
  BASE_ASSIGN_OR_RETURN(base::Value v, base::ParseJSON(json));
  if (!v.is_object()) return base::Errorf("resolver response: want a JSON object, got %s", v.TypeName());
  Response out;
  if (const base::Value* batches = v.object()->Find("batches"); batches != nullptr && !batches->is_null()) {
    if (!batches->is_list()) return base::New("resolver response: \"batches\" must be a list");
    for (const base::Value& b : *batches->list()) {
      // The slot is added before the null check so that later batches keep their positions: [null,
      // [x]] puts x at Batches[1][0]. The null batch stays empty, and Flush reports each of its
      // calls as missing.
      std::vector<base::Value>& answers = out.Batches.emplace_back();
      if (b.is_null()) continue;
      if (!b.is_list()) return base::New("resolver response: each entry of \"batches\" must be a list");
      // Answers are taken over unchecked; Flush deals with those that are not objects.
      answers.assign(b.list()->begin(), b.list()->end());
    }
  }
  if (const base::Value* errs = v.object()->Find("errors"); errs != nullptr && !errs->is_null()) {
    if (!errs->is_list()) return base::New("resolver response: \"errors\" must be a list");
    for (const base::Value& e : *errs->list()) {
      BASE_ASSIGN_OR_RETURN(graphql::GQLErrorPtr err, decodeError(e));
      out.Errors.push_back(std::move(err));
    }
  }
  return out;
}

// Each call of the factory makes a provider with its own list of invokers, so executions do not
// mix their calls. The client is shared, and the factory keeps it alive.
resolver::ProviderFactory New(std::shared_ptr<Client> client) {
  return [client = std::move(client)]() -> std::shared_ptr<resolver::Provider> {
    return std::make_shared<Batcher>(client);
  };
}

}  // namespace tessaro::batch
