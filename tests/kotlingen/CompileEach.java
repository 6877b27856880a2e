// Several Kotlin compilations in one JVM, on a few threads at once, so that
// they share the started and warmed-up compiler (tests/kotlingen/compile.mjs
// --each runs it with Java's source launcher):
//
//   java -cp kotlin-compiler.jar CompileEach.java THREADS ARGS… [-- ARGS…]…
//
// Each group of compiler arguments between two "--" is one compilation.
// Prints, for each as it ends, "=== group N ok (S s)" or "=== group N
// failed (S s)" and then the compiler's messages; exit status 1 when one
// failed. A compilation whose thread ends without a result (an error
// outside the compiler) fails too, and the others still end.

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicIntegerArray;
import org.jetbrains.kotlin.cli.common.ExitCode;
import org.jetbrains.kotlin.cli.jvm.K2JVMCompiler;

public class CompileEach {
  // Per group: 0 not ended, 1 ok, 2 failed.
  private static AtomicIntegerArray results;

  private static void report(int n, boolean ok, long start, String messages) {
    results.set(n, ok ? 1 : 2);
    synchronized (System.out) {
      System.out.print("=== group " + n + (ok ? " ok" : " failed") + " (" + (System.nanoTime() - start) / 1000000000 +
                       " s)\n" + messages);
      System.out.flush();
    }
  }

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
    results = new AtomicIntegerArray(groups.size());
    final AtomicInteger next = new AtomicInteger();
    final List<Thread> workers = new ArrayList<>();
    for (int t = 0; t < threads; t++) {
      final Thread worker = new Thread(() -> {
        for (int n = next.getAndIncrement(); n < groups.size(); n = next.getAndIncrement()) {
          final long start = System.nanoTime();
          final ByteArrayOutputStream messages = new ByteArrayOutputStream();
          boolean ok = false;
          try (PrintStream out = new PrintStream(messages, true, StandardCharsets.UTF_8)) {
            ok = new K2JVMCompiler().exec(out, groups.get(n).toArray(new String[0])) == ExitCode.OK;
          } catch (Throwable e) {
            messages.writeBytes(("\n" + e).getBytes(StandardCharsets.UTF_8));
          }
          report(n, ok, start, messages.toString(StandardCharsets.UTF_8));
        }
      });
      worker.start();
      workers.add(worker);
    }
    for (Thread w : workers) w.join();
    boolean failed = false;
    for (int n = 0; n < groups.size(); n++) {
      if (results.get(n) == 0) report(n, false, System.nanoTime(), "its thread ended without a result\n");
      failed |= results.get(n) != 1;
    }
    System.exit(failed ? 1 : 0);
  }
}
