/*
 * Turns a project folder on disk into a checked Config. Loading climbs to the folder holding
 * tessaro.yaml, decodes and validates that file, then reads the connector.yaml of each folder it
 * lists and collects the .gql sources last, so sources are gathered only for a configuration that
 * passed its checks. Decoding is put together from small Decoder closures that write through
 * pointers into the target structs, and exceptions of the YAML reader become errors before they
 * leave the parse step. The loaded Config can then hand its files out as a source::Service and
 * take changed ones back.
 */
#include "emulator/cli/config/config.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

#include "emulator/cli/config/env/env.h"
#include "lib/base/format.h"

namespace tessaro::config {

namespace fs = std::filesystem;

namespace {

// ---- files and paths ----

// The lower-case system text of an error number, as Go prints it
// ("no such file or directory").
std::string ErrnoText(int err) {
  // Copied into a string at once, since strerror may return a buffer that a later call overwrites.
  // Only a leading ASCII capital is changed, so the rest of the text stays as the system spells
  // it.
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Drops the error category and reads the number as an errno value, which is what the
// std::filesystem calls here report on POSIX systems.
std::string ErrorCodeText(const std::error_code& ec) { return ErrnoText(ec.value()); }

// The whole content of a regular file. Opening never blocks (a named pipe
// called x.gql must not hang the load) and only regular files are read.
base::Result<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK is what lets the open of a named pipe without a writer return at once; the pipe is
  // then refused by the type check below. On regular files the flag makes no difference to the
  // reads.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Errorf("open %s: %s", path, ErrnoText(errno));
  // Closes the descriptor on every way out of the function. The destructor runs after the return
  // value is built, so close() cannot overwrite the errno that the error text is made from.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asks about the open descriptor and not the path, so the type that is checked belongs to the
  // very file that is read, even if the name is replaced in between.
  if (::fstat(fd, &st) != 0) return base::Errorf("read %s: %s", path, ErrnoText(errno));
  // Opening a folder read-only succeeds, so it has to be told apart here; it gets the text the
  // system has for this case instead of "not a regular file".
  if (S_ISDIR(st.st_mode)) return base::Errorf("read %s: %s", path, ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Errorf("read %s: not a regular file", path);
  std::string data;
  char buf[1 << 16];
  for (;;) {
    // A read may return fewer bytes than asked for, so only 0 means the end of the file. A call
    // interrupted by a signal (EINTR) has transferred nothing and is simply repeated.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read %s: %s", path, ErrnoText(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// A path in its shortest lexical form without a trailing separator ("." for
// nothing), the way paths are printed in messages and used as keys.
std::string Clean(const fs::path& p) {
  // Works on the text alone: the disk is not touched and links are not followed. "a/./b/../c/"
  // becomes "a/c/" and then, without the separator, "a/c"; the size check keeps the root "/" from
  // being emptied.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// `elem` below `dir`, also when `elem` is absolute: project-relative names
// always stay relative to the project folder.
std::string JoinPath(std::string_view dir, std::string_view elem) {
  // The parts are joined as text because fs::path's operator/ would drop `dir` for an absolute
  // `elem`. JoinPath("/p", "/s") gives "/p/s", while JoinPath("/p", "../s") gives "/s": a name may
  // still climb out of the folder by "..".
  if (elem.empty()) return Clean(fs::path(dir));
  return Clean(fs::path(std::string(dir) + "/" + std::string(elem)));
}

// Whether `p` is `base` or lies below it (both canonical).
bool Within(const fs::path& p, const fs::path& base) {
  // Compares whole path components, which a plain prefix test would not: "/a/bc" relative to
  // "/a/b" is "../bc" and is refused, "/a/b/c" gives "c" and "/a/b" itself gives ".", which both
  // pass. The result is empty when no relative path exists, for example between an absolute and a
  // relative path.
  fs::path rel = p.lexically_relative(base);
  if (rel.empty()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first != "..";
}

// ---- YAML decoding ----

std::string Describe(const YAML::Node& node) {
  // Words the shape of a node for Mismatch, whose sentence "cannot decode ... into ..." they must
  // fit.
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return base::Sprintf("the value %q", node.Scalar());
    default:
      return "nothing";
  }
}

base::Error Mismatch(const YAML::Node& node, std::string_view key, std::string_view want) {
  std::string where = key.empty() ? std::string() : base::Sprintf(" for %s", key);
  return base::Errorf("line %d: cannot decode %s into %s%s", node.Mark().line + 1, Describe(node), want, where);
}

// Decodes one value found under `key` (empty at the top).
using Decoder = std::function<base::Error(const YAML::Node& node, std::string_view key)>;

// Pairs a YAML key with the decoder of its value. Both refer to things owned elsewhere, the key to
// a literal and the decoder to the target variable, so a Field is meant to be used up within the
// call it is built for.
struct Field {
  std::string_view key;
  Decoder decode;
};

// A mapping (or nothing) into the fields named by `fields`; other keys are
// passed over. A key written twice is refused: which of the two values was
// meant cannot be told.
base::Error DecodeFields(const YAML::Node& node, std::string_view key, std::string_view type,
                         std::initializer_list<Field> fields) {
  // An empty file or a key without a value leaves the target at its defaults. An empty
  // tessaro.yaml therefore decodes without error and is refused later by Validate, for its missing
  // location.
  if (node.IsNull()) return {};
  if (!node.IsMap()) return Mismatch(node, key, type);
  std::map<std::string, int> seen;
  // Goes through the entries in file order, not in the order of `fields`, so the error returned is
  // the first one met in the file. A field whose key is absent has no decoder run and keeps the
  // value it had.
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    const std::string& name = entry.first.Scalar();
    int line = entry.first.Mark().line + 1;
    // Checked before the key is looked up in `fields`, so a repeated key is refused even when no
    // field has that name. emplace keeps the first entry, which gives the line of the earlier
    // definition.
    if (auto [it, inserted] = seen.emplace(name, line); !inserted) {
      return base::Errorf("line %d: mapping key %q already defined at line %d", line, name, it->second);
    }
    for (const Field& f : fields) {
      if (f.key == name) BASE_RETURN_IF_ERROR(f.decode(entry.second, name));
    }
  }
  return {};
}

// Takes any scalar by its written text, without a look at its type: `specVersion: 1.0` is stored
// as "1.0". The returned closure keeps the bare pointer, so `out` must outlive its use; the same
// goes for the other decoder factories below.
Decoder String(std::string* out) {
  return [out](const YAML::Node& node, std::string_view key) -> base::Error {
    if (node.IsNull()) {
      out->clear();
      return {};
    }
    if (!node.IsScalar()) return Mismatch(node, key, "a string");
    *out = node.Scalar();
    return {};
  };
}

// The reader tags quoted scalars with "!", which is how they are told from plain ones. Besides
// true and false its conversion takes words such as yes, no, on and off, so `react: yes` sets the
// flag.
Decoder Bool(bool* out) {
  return [out](const YAML::Node& node, std::string_view key) -> base::Error {
    if (node.IsNull()) {
      *out = false;
      return {};
    }
    // A quoted "true" is text, not a boolean.
    if (node.IsScalar() && node.Tag() != "!" && YAML::convert<bool>::decode(node, *out)) return {};
    return Mismatch(node, key, "a boolean");
  };
}

// A plain function pointer, so that Block can deduce T from an argument such as &DecodeQuenta; a
// std::function parameter would not allow that.
template <class T>
using BlockDecoder = base::Error (*)(const YAML::Node&, std::string_view, T*);

// `element` makes a decoder for one item's storage. Callers name T explicitly because it cannot be
// deduced from a lambda passed as a std::function.
template <class T>
Decoder List(std::vector<T>* out, std::string_view type, std::function<Decoder(T*)> element) {
  return [out, type, element](const YAML::Node& node, std::string_view key) -> base::Error {
    out->clear();
    if (node.IsNull()) return {};
    if (!node.IsSequence()) return Mismatch(node, key, type);
    for (const YAML::Node& item : node) {
      T value{};
      // Each item is decoded into a fresh local, so nothing carries over from the item before it.
      // It is given the key of the whole list, which is the name an error then shows. After a
      // failure `out` holds the items decoded so far.
      BASE_RETURN_IF_ERROR(element(&value)(item, key));
      out->push_back(std::move(value));
    }
    return {};
  };
}

// Keeps "absent" apart from "empty": `quenta:` without a value leaves the optional unset, while
// `quenta: {}` sets it to a block with empty fields. The checks that ask whether a block is
// present rely on this. The optional is filled only after the whole block has decoded.
template <class T>
Decoder Block(std::optional<T>* out, BlockDecoder<T> decode) {
  return [out, decode](const YAML::Node& node, std::string_view key) -> base::Error {
    out->reset();
    if (node.IsNull()) return {};
    T value{};
    BASE_RETURN_IF_ERROR(decode(node, key, &value));
    *out = std::move(value);
    return {};
  };
}

// This and the block decoders below only list their fields; the work and the error texts come from
// DecodeFields. They share one signature so that Block can take any of them, and they pass `key`
// on so that an error can name where the block stood.
base::Error DecodeQuenta(const YAML::Node& node, std::string_view key, Quenta* out) {
  return DecodeFields(node, key, "a Quenta block", {{"instanceId", String(&out->InstanceID)}});
}

base::Error DecodePostgresql(const YAML::Node& node, std::string_view key, Postgresql* out) {
  return DecodeFields(node, key, "a Postgresql block",
                      {{"database", String(&out->Database)},
                       {"quenta", Block(&out->Quenta, &DecodeQuenta)},
                       {"schemaValidation", String(&out->SchemaValidation)}});
}

base::Error DecodeHTTPGraphQL(const YAML::Node& node, std::string_view key, HTTPGraphQL* out) {
  return DecodeFields(node, key, "an HTTPGraphQL block",
                      {{"uri", String(&out->URI)}, {"timeout", String(&out->Timeout)}});
}

base::Error DecodeDatasource(const YAML::Node& node, std::string_view key, Datasource* out) {
  return DecodeFields(node, key, "a Datasource block",
                      {{"postgresql", Block(&out->Postgresql, &DecodePostgresql)},
                       {"httpGraphql", Block(&out->HTTPGraphQL, &DecodeHTTPGraphQL)}});
}

base::Error DecodeSchema(const YAML::Node& node, std::string_view key, Schema* out) {
  return DecodeFields(node, key, "a Schema block",
                      {{"source", String(&out->Source)},
                       {"datasource", Block(&out->Datasource, &DecodeDatasource)},
                       {"id", String(&out->ID)}});
}

// The top of the file has no key of its own, hence the empty one and a signature without it, as
// ParseYAML expects.
base::Error DecodeTessaroConfig(const YAML::Node& node, TessaroConfig* out) {
  return DecodeFields(node, "", "TessaroConfig",
                      {{"specVersion", String(&out->SpecVersion)},
                       {"serviceId", String(&out->ServiceID)},
                       {"location", String(&out->Location)},
                       {"schema", Block(&out->Schema, &DecodeSchema)},
                       {"schemas", List<Schema>(&out->Schemas, "a list of Schema blocks",
                                                [](Schema* s) -> Decoder {
                                                  // Adapts DecodeSchema to what List wants: the target
                                                  // is bound first, and the node and key arrive when
                                                  // the item is decoded.
                                                  return [s](const YAML::Node& n, std::string_view k) {
                                                    return DecodeSchema(n, k, s);
                                                  };
                                                })},
                       {"connectorDirs", List<std::string>(&out->ConnectorDirs, "a list of strings", &String)}});
}

base::Error DecodeSDKOptions(const YAML::Node& node, std::string_view key, SDKOptions* out) {
  return DecodeFields(node, key, "an SDKOptions block",
                      {{"outputDir", String(&out->OutputDir)},
                       {"package", String(&out->Package)},
                       {"packageJsonDir", String(&out->PackageJSONDir)},
                       {"react", Bool(&out->React)},
                       {"quillon", Bool(&out->Quillon)},
                       {"coreSdkPackageLocation", String(&out->CoreSdkPackageLocation)},
                       {"coreSdkPackageMinimumVersion", String(&out->CoreSdkPackageMinimumVersion)},
                       {"swiftToolsVersion", String(&out->SwiftToolsVersion)},
                       {"observablePublisher", String(&out->ObservablePublisher)},
                       {"kotlinDateClass", String(&out->KotlinDateClass)}});
}

// Settles the null case and leaves the choice between one block and a list to
// DecodeSDKOptionsList.
Decoder OptionsList(SDKOptionsList* out) {
  return [out](const YAML::Node& node, std::string_view key) -> base::Error {
    out->clear();
    if (node.IsNull()) return {};
    BASE_ASSIGN_OR_RETURN(*out, DecodeSDKOptionsList(node));
    return {};
  };
}

base::Error DecodeLLMTools(const YAML::Node& node, std::string_view key, LLMToolsOptions* out) {
  return DecodeFields(node, key, "an LLMToolsOptions block", {{"outputFile", String(&out->OutputFile)}});
}

base::Error DecodeGenerateConfig(const YAML::Node& node, std::string_view key, GenerateConfig* out) {
  return DecodeFields(node, key, "a GenerateConfig block",
                      {{"javascriptSdk", OptionsList(&out->JavascriptSdk)},
                       {"kotlinSdk", OptionsList(&out->KotlinSdk)},
                       {"swiftSdk", OptionsList(&out->SwiftSdk)},
                       {"dartSdk", OptionsList(&out->DartSdk)},
                       {"llmTools", Block(&out->LlmTools, &DecodeLLMTools)}});
}

base::Error DecodeConnectorConfig(const YAML::Node& node, ConnectorConfig* out) {
  return DecodeFields(node, "", "ConnectorConfig",
                      {{"connectorId", String(&out->ConnectorID)},
                       {"authMode", String(&out->AuthMode)},
                       {"generate", Block(&out->Generate, &DecodeGenerateConfig)}});
}

// Parses `text` as one YAML document and decodes it; the reader's exceptions
// end here.
template <class T>
base::Result<T> ParseYAML(std::string_view text, base::Error (*decode)(const YAML::Node&, T*)) {
  // The decoders copy text out of the nodes, so `out` does not depend on `root` once this returns.
  // DeepRecursion derives from YAML::Exception, so its handler has to come first or it would not
  // be reached.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    T out{};
    BASE_RETURN_IF_ERROR(decode(root, &out));
    return out;
  } catch (const YAML::DeepRecursion& e) {
    // The reader stops nesting that would exhaust the stack, with a message
    // that only says "bad file".
    return base::Errorf("line %d, column %d: nested deeper than %d levels", e.mark.line + 1, e.mark.column + 1,
                        e.depth());
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::New(e.msg);
    return base::Errorf("line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg);
  }
}

// ---- validation ----

base::Error ValidateMainSchema(const Schema& schema, const std::string& file) {
  if (!schema.Datasource) return {};
  if (!schema.ID.empty() && schema.ID != "main") {
    return base::Errorf("schema ID must be `main` if present in schema field in tessaro.yaml at %#q", file);
  }
  if (schema.Datasource->HTTPGraphQL) {
    return base::Errorf("unsupported field httpGraphql in the main schema in tessaro.yaml at %#q", file);
  }
  // An empty value counts as not set and passes. The text is parsed here only to test it;
  // Config::SchemaValidationMode parses it again when the mode is needed.
  if (const auto& pg = schema.Datasource->Postgresql;
      pg && !pg->SchemaValidation.empty() && !engineenv::ParseSchemaValidationMode(pg->SchemaValidation)) {
    return base::Errorf("schemaValidation must be either STRICT or COMPATIBLE if present in tessaro.yaml at %#q", file);
  }
  return {};
}

base::Error ValidateAuxSchema(const Schema& schema, const std::string& file) {
  if (!schema.Datasource) return {};
  if (schema.Datasource->Postgresql) {
    return base::Errorf("unsupported field postgresql in an auxiliary schema in tessaro.yaml at %#q", file);
  }
  if (const auto& http = schema.Datasource->HTTPGraphQL) {
    // The timeout is optional, but one that is given must parse as a Go duration: "10s" passes, a
    // bare "10" does not. As with schemaValidation the parsed value is dropped and the text kept.
    if (http->URI.empty()) return base::Errorf("uri is required in tessaro.yaml at %#q", file);
    if (!http->Timeout.empty() && !base::ParseGoDuration(http->Timeout).ok()) {
      return base::Errorf("timeout must be a valid duration string (10s, 1m, etc.) in tessaro.yaml at %#q", file);
    }
  }
  return {};
}

bool IsMainID(std::string_view id) { return id.empty() || id == "main"; }

// Checks all entries and joins what it finds, so one run reports every faulty schema. Entries that
// pass add an empty error to the list, which base::Join has to pass over.
base::Error ValidateSchemas(const std::vector<Schema>& schemas, const std::string& file) {
  std::set<std::string> seen;
  std::vector<base::Error> errs;
  for (const Schema& schema : schemas) {
    // A missing id is turned into "main" before the uniqueness test, so one entry without an id
    // and another with `id: main` count as duplicates. CollectSources depends on this: both would
    // fill the same MainSchemaFiles.
    std::string id = schema.ID.empty() ? "main" : schema.ID;
    errs.push_back(id == "main" ? ValidateMainSchema(schema, file) : ValidateAuxSchema(schema, file));
    if (!seen.insert(id).second) {
      errs.push_back(base::Errorf("schema ID %q is not unique in tessaro.yaml at %#q", schema.ID, file));
    }
  }
  return base::Join(errs);
}

// Stops at the first problem, unlike ValidateSchemas. Once it succeeds, exactly one of `schema`
// and `schemas` is filled, which CollectSources builds on.
base::Error Validate(const TessaroConfig& cfg, const std::string& file, const preview::Flags* previews) {
  if (cfg.Location.empty()) return base::Errorf("location is required in tessaro.yaml at %#q", file);
  // Every call names its service by this id and generated clients carry it:
  // an empty one (missing or misspelt key) would load and then answer
  // every call with "no schema found".
  if (cfg.ServiceID.empty()) return base::Errorf("serviceId is required in tessaro.yaml at %#q", file);
  // Only an explicit setting counts: several schemas are not something a
  // launch stage switches on by itself.
  const bool* webhooks = previews == nullptr ? nullptr : previews->Find(preview::kWebhooks);
  // A flag that is set to false is treated like one that is not set.
  if (webhooks != nullptr && *webhooks) {
    // Equal sides mean both or neither: with both the test is true == true, with none false ==
    // false, and either one alone makes the sides differ. `schemas: []` counts as not given.
    if (cfg.Schema.has_value() == !cfg.Schemas.empty()) {
      return base::Errorf("exactly one of schema or schemas is required in tessaro.yaml at %#q", file);
    }
    if (cfg.Schema) return ValidateMainSchema(*cfg.Schema, file);
    return ValidateSchemas(cfg.Schemas, file);
  }
  // Tested before the missing `schema`, so a file that has only `schemas` is told that this field
  // is unsupported here, not that another one is missing.
  if (!cfg.Schemas.empty()) return base::Errorf("unsupported field schemas in tessaro.yaml at %#q", file);
  if (!cfg.Schema) return base::Errorf("schema is required in tessaro.yaml at %#q", file);
  return ValidateMainSchema(*cfg.Schema, file);
}

// ---- sources ----

// Links met inside the folders of a project are read only when they stay
// inside the project folder or the folder the developer named (which may lie
// elsewhere, as written): a link must not turn a project into a way of reading
// files from elsewhere on the machine. The one rule for every file met there.
bool LinkStaysInside(const fs::path& link, const std::string& project, const std::string& folder) {
  std::error_code ec;
  // Resolves the whole chain of links, so a link to a link is judged by its final target.
  fs::path target = fs::canonical(link, ec);
  // A dangling link is left to the read, which names the problem.
  if (ec) return true;
  // The two folders are resolved as well, because the target is: a project that is itself reached
  // through a link would otherwise not match its own files. If resolving fails the path comes back
  // empty, and Within says no to that.
  return Within(target, fs::weakly_canonical(project, ec)) || Within(target, fs::weakly_canonical(folder, ec));
}

// The .gql files below `folder` (project-relative, possibly absolute as
// written) keyed by their paths relative to the project folder.
base::Result<source::Sources> CollectGQL(const std::string& project, std::string_view folder) {
  const std::string root = JoinPath(project, folder);
  std::error_code ec;
  // Follows links, so the named folder may itself be a link to a folder. What is met below it is
  // judged by symlink_status instead.
  fs::file_status st = fs::status(root, ec);
  if (ec)
    return base::Errorf("could not get info about source path %#q: %v", root,
                        base::Sprintf("stat %s: %s", root, ErrorCodeText(ec)));
  if (!fs::is_directory(st)) return base::Errorf("source path is not a directory: %#q", root);

  // A folder that cannot be listed costs a warning and the walk goes on, while a .gql file that
  // cannot be read fails the whole collection. This holds for `root` too, which then yields an
  // empty set.
  auto skip_folder = [](const std::string& dir, const std::error_code& err) {
    LOG(WARNING) << base::Sprintf("Skipped folder %#q while collecting GQL files: %s", dir,
                                  base::Sprintf("open %s: %s", dir, ErrorCodeText(err)));
  };

  auto walk_error = [&](const base::Error& err) { return base::Errorf("could not read directory %#q: %v", root, err); };

  source::Sources files;
  // Depth first in name order, as a recursive walk would go, so the first
  // failure met is always the same one.
  std::vector<std::string> pending = {root};
  // `pending` is a stack in place of recursion, so the depth of the folders does not use up the
  // call stack.
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    std::vector<fs::directory_entry> entries;
    std::error_code dec;
    fs::directory_iterator it(dir, dec);
    if (dec) {
      skip_folder(dir, dec);
      continue;
    }
    // A failing increment sets `dec` and turns the iterator into the end iterator, so the loop
    // ends; the entries listed up to then are still used.
    for (; it != fs::directory_iterator(); it.increment(dec)) {
      entries.push_back(*it);
    }
    if (dec) skip_folder(dir, dec);
    // The system lists a folder in no fixed order; sorting makes the walk, its warnings and its
    // first error repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    // Subfolders wait until this folder's own files are read: next to a folder a/, the file z.gql
    // is read before anything in a/.
    std::vector<std::string> subfolders;
    for (const fs::directory_entry& entry : entries) {
      std::error_code sec;
      // Does not follow links, so a link to a folder is not entered and a loop of links cannot
      // trap the walk. If the status cannot be had, the entry is judged by its name and the read
      // reports the problem.
      fs::file_status own = entry.symlink_status(sec);
      std::string path = entry.path().string();
      if (fs::is_directory(own)) {
        subfolders.push_back(path);
        continue;
      }
      if (!IsSourceFileName(entry.path().filename().string())) continue;
      // Comes after the name test, so links to other kinds of files cause no warning.
      if (fs::is_symlink(own) && !LinkStaysInside(entry.path(), project, root)) {
        LOG(WARNING) << base::Sprintf("Skipped %#q while collecting GQL files: it links outside the project folder %#q",
                                      path, project);
        continue;
      }
      auto text = ReadFile(path);
      if (!text.ok()) return walk_error(base::Errorf("could not read GQL file %#q: %v", path, text.error()));
      // Keys are relative to the project and not to `root`: for the project /p and the folder
      // schema, /p/schema/a/q.gql is stored as "schema/a/q.gql". Files of different folders thus
      // keep distinct names.
      fs::path rel = fs::path(path).lexically_relative(project);
      if (rel.empty()) {
        return walk_error(base::Errorf("could not get relative path for %#q: %v", path,
                                       base::Sprintf("Rel: can't make %s relative to %s", path, project)));
      }
      files[rel.string()] = std::move(*text);
    }
    // Pushed in reverse so the stack pops them in name order.
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) pending.push_back(std::move(*sub));
  }
  return files;
}

// Needs cfg.Path, the validated schemas and the full list of connectors to be in place. A failing
// folder does not stop the others; their errors are joined into one.
base::Error CollectSources(Config& cfg) {
  std::vector<base::Error> errs;
  auto collect = [&](std::string_view folder, std::optional<source::Sources>* out) {
    auto files = CollectGQL(cfg.Path, folder);
    if (!files.ok()) {
      errs.push_back(files.error());
      out->reset();
      return;
    }
    *out = std::move(*files);
  };
  if (cfg.Schema) {
    collect(cfg.Schema->Source, &cfg.MainSchemaFiles);
  } else {
    for (const Schema& schema : cfg.Schemas) {
      if (IsMainID(schema.ID)) {
        collect(schema.Source, &cfg.MainSchemaFiles);
        continue;
      }
      // Collected into a local first, so that a folder that fails leaves no entry in
      // AuxSchemaFiles.
      std::optional<source::Sources> files;
      collect(schema.Source, &files);
      if (files) cfg.AuxSchemaFiles[schema.ID] = std::move(*files);
    }
  }
  for (Connector& connector : cfg.Connectors) collect(connector.Source, &connector.Files);
  return base::Join(errs);
}

}  // namespace

// ---- public ----

bool IsSourceFileName(std::string_view name) {
  // Only the part from the last dot counts, case included: "q.gql" and ".gql" match, "q.gql.bak"
  // and "Q.GQL" do not.
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".gql";
}

// The flags write straight into this object's fields, so it has to stay alive and in place until
// the flags are parsed. Options without a flag, such as SwiftToolsVersion, keep their values.
void SDKOptions::SetFlags(base::FlagSet& flags) {
  flags.StringVar(&OutputDir, "output_dir", "",
                  "If platform is specified, this configures which directory to write the generate SDKs to.");
  flags.StringVar(&Package, "package", "",
                  "If platform is specified, this configures the package name of the generated SDK.");
  flags.StringVar(&PackageJSONDir, "package_json_dir", "",
                  "If platform is specified, this configures the package.json directory of the generated SDK.");
  flags.BoolVar(&React, "react", false,
                "If platform is specified, this configures whether the generated SDK is for React.");
  flags.BoolVar(&Quillon, "quillon", false,
                "If platform is specified, this configures whether the generated SDK is for Quillon.");
}

base::Result<SDKOptionsList> DecodeSDKOptionsList(const YAML::Node& node) {
  SDKOptions one;
  // Both readings are tried into separate targets, so a failed one leaves nothing behind in the
  // result. `{outputDir: x}` fails as a list and `[{outputDir: x}]` fails as a block, yet both end
  // as a list of one. The list is preferred, so null gives an empty list and not one blank block.
  base::Error one_err = DecodeSDKOptions(node, "", &one);
  SDKOptionsList list;
  base::Error list_err = List<SDKOptions>(&list, "a list of SDKOptions blocks", [](SDKOptions* o) -> Decoder {
    return [o](const YAML::Node& n, std::string_view k) { return DecodeSDKOptions(n, k, o); };
  })(node, "");
  if (!list_err) return list;
  if (!one_err) return SDKOptionsList{std::move(one)};
  return base::Errorf("failed to unmarshal SDKOptionsList: %w, as list: %w", one_err, list_err);
}

// Returns a copy, so changing the result does not change the configuration.
SDKOptionsList GenerateConfig::Get(std::string_view platform) const {
  if (platform == kJavascript) return JavascriptSdk;
  if (platform == kDart) return DartSdk;
  if (platform == kKotlin) return KotlinSdk;
  if (platform == kSwift) return SwiftSdk;
  return {};
}

// The counterpart of GenerateConfig::Get: asking the result for the same platform gives `options`
// back, and the other lists stay empty.
base::Result<GenerateConfig> NewGenerateConfig(std::string_view platform, SDKOptionsList options) {
  GenerateConfig out;
  if (platform.empty())
    return base::New("--platform is required. Please choose one of javascript, dart, kotlin or swift");
  if (platform == kJavascript) {
    out.JavascriptSdk = std::move(options);
  } else if (platform == kDart) {
    out.DartSdk = std::move(options);
  } else if (platform == kKotlin) {
    out.KotlinSdk = std::move(options);
  } else if (platform == kSwift) {
    out.SwiftSdk = std::move(options);
  } else {
    return base::Errorf("unsupported platform: %s. Please choose one of javascript, dart, kotlin or swift", platform);
  }
  return out;
}

source::Service Config::Sources() const {
  source::Service service;
  service.Schema = MainSchemaFiles;
  // Absent files become an empty set here. Passing the result to UpdateSources therefore leaves
  // such a connector with an empty set instead of an absent one.
  for (const Connector& c : Connectors) service.Connectors[c.ConnectorID] = c.Files.value_or(source::Sources());
  return service;
}

// Connectors that only `service` knows are not added, and AuxSchemaFiles and ProjectConnectors
// stay as they are.
void Config::UpdateSources(const source::Service& service) {
  MainSchemaFiles = service.Schema;
  for (Connector& c : Connectors) {
    auto it = service.Connectors.find(c.ConnectorID);
    if (it == service.Connectors.end()) {
      c.Files.reset();
    } else {
      c.Files = it->second;
    }
  }
}

engineenv::SchemaValidationMode Config::SchemaValidationMode() const {
  // Each optional is tested before the next one is reached through it, so the order of the tests
  // matters. Text that does not parse as a mode also ends as UNSET, by the value_or below.
  if (!Schema || !Schema->Datasource || !Schema->Datasource->Postgresql) return engineenv::SchemaValidationMode::UNSET;
  return engineenv::ParseSchemaValidationMode(Schema->Datasource->Postgresql->SchemaValidation)
      .value_or(engineenv::SchemaValidationMode::UNSET);
}

base::Result<TessaroConfig> ParseTessaroConfig(std::string_view text) {
  return ParseYAML<TessaroConfig>(text, &DecodeTessaroConfig);
}

base::Result<ConnectorConfig> ParseConnectorConfig(std::string_view text) {
  return ParseYAML<ConnectorConfig>(text, &DecodeConnectorConfig);
}

base::Result<Config> Load(std::string_view dir) {
  // The shared pointer is held in a local so that the flags live as long as the call that gets the
  // bare pointer.
  std::shared_ptr<const preview::Flags> previews = configenv::PreviewFlags();
  return LoadWithPreviews(dir, previews.get());
}

base::Result<std::string> FindProject(std::string_view dir) {
  std::error_code ec;
  // The empty folder is the working folder.
  fs::path abs = fs::absolute(fs::path(dir.empty() ? std::string_view(".") : dir), ec);
  if (ec) {
    return base::Errorf("invalid config directory: %v (%w)", dir,
                        base::New(base::Sprintf("getwd: %s", ErrorCodeText(ec))));
  }
  // Cleaned before the climb, because parent_path only cuts off the last component: for "/w/a/.."
  // it would give "/w/a", a step down instead of up.
  const std::string start = Clean(abs);

  std::string project = start;
  for (;;) {
    std::error_code sec;
    // An error while looking counts as "not here" and the search moves up. From /w/app/x it tries
    // /w/app/x, /w/app, /w and /, and the nearest hit wins.
    if (fs::exists(fs::path(project) / kTessaroYAML, sec)) return project;
    std::string parent = Clean(fs::path(project).parent_path());
    // The root is its own parent, which is what ends the loop.
    if (parent == project) return base::Errorf("could not find tessaro.yaml in %#q", start);
    project = parent;
  }
}

base::Result<Config> LoadWithPreviews(std::string_view dir, const preview::Flags* previews) {
  BASE_ASSIGN_OR_RETURN(std::string project, FindProject(dir));
  Config cfg;
  cfg.Path = project;
  const std::string file = JoinPath(project, kTessaroYAML);
  auto text = ReadFile(file);
  if (!text.ok()) return base::Errorf("could not read tessaro.yaml at %#q: %v", file, text.error());
  auto decoded = ParseTessaroConfig(*text);
  if (!decoded.ok()) return base::Errorf("could not unmarshal tessaro.yaml at %#q: %v", file, decoded.error());
  // Assigns only the TessaroConfig part, so the Path set above survives.
  static_cast<TessaroConfig&>(cfg) = std::move(*decoded);
  BASE_RETURN_IF_ERROR(Validate(cfg, file, previews));

  // Connector ids key the connectors' sources; a second connector with an id
  // already taken would silently hide the first one's operations.
  std::map<std::string, std::string> files_by_id;
  for (const std::string& folder : cfg.ConnectorDirs) {
    const std::string connector_dir = JoinPath(project, folder);
    const std::string connector_file = JoinPath(connector_dir, kConnectorYAML);
    std::error_code lec;
    // The same rule as for .gql files, but here a link leading outside ends the load instead of
    // being skipped, since a connector cannot do without this file. A missing file is no link and
    // is left to ReadFile to report.
    if (fs::is_symlink(fs::symlink_status(connector_file, lec)) &&
        !LinkStaysInside(connector_file, project, connector_dir)) {
      return base::Errorf("could not read connector.yaml at %#q: it links outside the project folder %#q",
                          connector_file, project);
    }
    auto connector_text = ReadFile(connector_file);
    if (!connector_text.ok()) {
      return base::Errorf("could not read connector.yaml at %#q: %v", connector_file, connector_text.error());
    }
    auto connector = ParseConnectorConfig(*connector_text);
    if (!connector.ok()) {
      return base::Errorf("could not unmarshal connector.yaml at %#q: %v", connector_file, connector.error());
    }
    // The id is one segment of the connector's routes
    // (…/connectors/ID:executeQuery): one holding "/" (even encoded, the
    // server splits there) names a connector no call reaches.
    if (connector->ConnectorID.find('/') != std::string::npos) {
      return base::Errorf(
          "connectorId %q of connector.yaml at %#q cannot be a segment of the connector's URL "
          "(…/connectors/ID:executeQuery), so no call could reach it: it must hold no \"/\"",
          connector->ConnectorID, connector_file);
    }
    // emplace leaves the first owner of the id in place, so `it` names the file that took it. A
    // folder listed twice in connectorDirs ends up here as well, with the same path shown twice.
    if (auto [it, inserted] = files_by_id.emplace(connector->ConnectorID, connector_file); !inserted) {
      return base::Errorf("connectorId %q of connector.yaml at %#q is already used by connector.yaml at %#q",
                          connector->ConnectorID, connector_file, it->second);
    }
    Connector c;
    static_cast<ConnectorConfig&>(c) = std::move(*connector);
    // Kept as written; CollectSources joins it to the project folder when it reads the files.
    c.Source = folder;
    cfg.Connectors.push_back(std::move(c));
  }

  // Runs after all connector files are accepted, because it fills Files in the finished list. Its
  // error fails the load, so a Config that is returned has the files of each connector set.
  BASE_RETURN_IF_ERROR(CollectSources(cfg));
  return cfg;
}

}  // namespace tessaro::config
