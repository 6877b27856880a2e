// README.md of the Swift package.

#include "lib/base/format.h"
#include "sdkgen/swiftgen/internal/emit.h"

namespace tessaro::swiftgen::internal {

namespace {

// "### Variables" with the required and the optional ones, each a swift
// block of "let name: S = ..." lines; nothing without variables.
// The names are those the operation's parameters have.
void VariablesSection(CodeWriter& w, const OperationInfo& op, const Generator& g) {
  if (!op.HasVariables()) return;
  const Members vars = VariableMembers(op, g.Names());
  w.Line("### Variables");
  for (const auto& [title, optional] : {std::pair{"#### Required", false}, std::pair{"#### Optional", true}}) {
    // Positions are kept instead of the fields themselves, because Ident takes an index into the
    // full member list. With a required title at 0, a nullable limit at 1 and a required genre at
    // 2, the first pass collects 0 and 2, the second only 1.
    std::vector<size_t> fields;
    for (size_t i = 0; i < vars.fields.size(); ++i) {
      if (IsFieldOptional(vars.fields[i]) == optional) fields.push_back(i);
    }
    // Without this an operation whose variables are all optional would show a "#### Required"
    // title over an empty code block.
    if (fields.empty()) continue;
    w.Line(title);
    w.Line("```swift");
    // No "?" is added for an optional variable, so only the heading above tells the two kinds
    // apart.
    for (size_t i : fields) w.Linef("let %s: %s = ...", vars.Ident(i), g.Names().Type(vars.fields[i].TypeName));
    w.Line("```");
    w.Line();
  }
}

void OneShotExecute(CodeWriter& w, const OperationInfo& op, const Generator& g) {
  w.Line("### One-shot execute");
  w.Line("```swift");
  w.Linef("Tessaro.%s.%s.execute(...)", g.ConnectorClientVarName(), g.Names().Of(op).Var);
  w.Line("```");
  w.Line();
}

void QueryReference(CodeWriter& w, const OperationInfo& op, const Generator& g) {
  const std::string& ov = g.Names().Of(op).Var;
  w.Line("### Using the Query Reference");
  w.Line("```swift");
  {
    // Each Block result writes its closing text when it goes out of scope, so the C++ braces here
    // decide where the Swift braces land. This outer scope must end before the closing fence is
    // written, or the last "}" would fall outside the code block.
    auto view = w.Block("struct MyView: View {", "}");
    w.Linef("%svar %sRef = Tessaro.%s.%s.ref(...)", g.IsObservableObject() ? "@StateObject " : "", ov,
            g.ConnectorClientVarName(), ov);
    w.Line();
    auto body = w.Block("var body: some View {", "}");
    {
      auto stack = w.Block("VStack {", "}");
      {
        // The closing text is empty because the "} else {" that opens the next block already holds
        // this brace. The do and catch pair below works the same way.
        auto data = w.Block("if let data = " + ov + "Ref.data {", "");
        w.Line("// use data in View");
      }
      auto loading = w.Block("} else {", "}");
      w.Line("Text(\"Loading...\")");
    }
    auto task = w.Block(".task {", "}");
    {
      auto run = w.Block("do {", "");
      w.Linef("let _ = try await %sRef.execute()", ov);
    }
    // Declared after task, so it is destroyed first and the catch closes before the .task around
    // it.
    auto failed = w.Block("} catch {", "}");
    w.Line("// handle the error");
  }
  w.Line("```");
  w.Line();
}

}  // namespace

// Reads the names, the package and the connector from the generator, so Generate must have set all
// three before renderTemplates calls this.
std::string ReadmeMd(const Generator& g) {
  const sdkmodel::ConnectorInfo& info = g.ConnectorInfo();
  const std::string vn = g.ConnectorClientVarName();
  CodeWriter w;
  w.Linef("This Swift package contains the generated Swift code for the connector `%s`.", info.ID);
  w.Line();
  w.Line("You can use this package by adding it as a local Swift package dependency in your project.");
  w.Line();
  w.Line("# Accessing the connector");
  w.Line();
  w.Line("Add the necessary imports");
  w.Line();
  w.Line("```swift");
  w.Line("import CorvaneTessaro");
  // The module can differ from the package name: my-films is imported as my_films.
  w.Line("import " + g.PackageDesc().Module);
  w.Line("```");
  w.Line();
  w.Line("The connector can be accessed using the following code:");
  w.Line();
  w.Line("```swift");
  w.Line("let connector = Tessaro." + vn);
  w.Line("```");
  w.Line();
  w.Line("## Connecting to the local Emulator");
  w.Line();
  w.Line("By default, the connector will connect to the production service.");
  w.Line();
  w.Line("To connect to the emulator, you can use the following code, which can be called from the `init` function of");
  w.Line("your SwiftUI app:");
  w.Line();
  w.Line("```swift");
  w.Line("connector.useEmulator()");
  w.Line("```");
  w.Line();
  w.Line("# Queries");
  w.Line();
  for (const OperationInfo& op : info.FilterQueries()) {
    w.Line("## " + g.Names().Of(op).Class);
    w.Line();
    VariablesSection(w, op, g);
    QueryReference(w, op, g);
    OneShotExecute(w, op, g);
  }
  w.Line("# Mutations");
  w.Line();
  for (const OperationInfo& op : info.FilterMutations()) {
    w.Line("## " + g.Names().Of(op).Class);
    w.Line();
    VariablesSection(w, op, g);
    // Mutations get no view example, as that sample shows data loaded into a SwiftUI view by a
    // query.
    OneShotExecute(w, op, g);
  }
  return w.Take();
}

}  // namespace tessaro::swiftgen::internal
