// Several Kotlin compilations in one JVM, on a few threads at once, so that
// they share the started and warmed-up compiler (tests/kotlingen/compile.mjs
// --each runs it with Java's source launcher):
//
//   java -cp kotlin-compiler.jar CompileEach.java THREADS ARGS… [-- ARGS…]…
//
// Each group of compiler arguments between two "--" is one compilation.
// Prints, for each in order, "=== group N ok (S s)" or "=== group N failed
// (S s)" and then the compiler's messages; exit status 1 when one failed.

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.jetbrains.kotlin.cli.common.ExitCode;
import org.jetbrains.kotlin.cli.jvm.K2JVMCompiler;

public class CompileEach {
  public static void main(String[] args) throws Exception {
    final int threads = Integer.parseInt(args[0]);
    final List<List<String>> groups = new ArrayList<>();
    groups.add(new ArrayList<>());
    for (int i = 1; i < args.length; i++) {
      if (args[i].equals("--")) {
        groups.add(new ArrayList<>());
      } else {
        groups.get(groups.size() - 1).add(args[i]);
      }
    }
    final ExecutorService pool = Executors.newFixedThreadPool(threads);
    final List<Future<String>> results = new ArrayList<>();
    for (int g = 0; g < groups.size(); g++) {
      final int n = g;
      final String[] compilerArgs = groups.get(g).toArray(new String[0]);
      results.add(pool.submit(() -> {
        final long start = System.nanoTime();
        final ByteArrayOutputStream messages = new ByteArrayOutputStream();
        ExitCode code;
        try (PrintStream out = new PrintStream(messages, true, StandardCharsets.UTF_8)) {
          code = new K2JVMCompiler().exec(out, compilerArgs);
        } catch (RuntimeException | Error e) {
          code = ExitCode.INTERNAL_ERROR;
          messages.write(e.toString().getBytes(StandardCharsets.UTF_8));
        }
        return "=== group " + n + (code == ExitCode.OK ? " ok" : " failed") + " (" +
            (System.nanoTime() - start) / 1000000000 + " s)\n" + messages.toString(StandardCharsets.UTF_8);
      }));
    }
    boolean failed = false;
    for (Future<String> r : results) {
      final String text = r.get();
      failed |= !text.startsWith("=== group") || text.substring(0, text.indexOf('\n')).endsWith("failed");
      System.out.print(text);
    }
    pool.shutdown();
    System.exit(failed ? 1 : 0);
  }
}
