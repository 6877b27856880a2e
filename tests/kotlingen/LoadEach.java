// Loads every class a Kotlin compilation wrote, as an application would, so
// that a class the compiler writes but the JVM refuses (a method signature of
// more than 255 parameter slots, a method past 64 KiB of bytecode, a constant
// pool past 65,535 entries) fails the check that wrote it
// (tests/kotlingen/compile.mjs runs it with Java's source launcher):
//
//   java -cp STDLIB:COROUTINES LoadEach.java DIR… [-- DIR…]…
//
// The folders between two "--" are one compilation's output, loaded by a
// class loader of their own over the classpath (packages of one name may be
// in two of them). Every class is loaded, linked and initialized
// (Class.forName with initialize): parsing finds the format errors, linking
// has the verifier check every method, and initialization runs the static
// initializers (an enum's entries, the companions). A group with a class
// that failed prints "=== group N failed (loading)" and each failure as
// "FAILED name: error"; every group then "loaded N classes of group N".
// Exit status 1 when one failed.

import java.io.IOException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

public class LoadEach {
  public static void main(String[] args) throws IOException {
    final List<List<Path>> groups = new ArrayList<>();
    groups.add(new ArrayList<>());
    for (String arg : args) {
      if (arg.equals("--")) {
        groups.add(new ArrayList<>());
      } else {
        groups.get(groups.size() - 1).add(Path.of(arg));
      }
    }
    boolean anyFailed = false;
    for (int n = 0; n < groups.size(); n++) {
      final List<String> failures = new ArrayList<>();
      final List<Path> dirs = groups.get(n);
      final URL[] urls = new URL[dirs.size()];
      for (int i = 0; i < urls.length; i++) urls[i] = dirs.get(i).toUri().toURL();
      int loaded = 0;
      try (URLClassLoader loader = new URLClassLoader(urls, LoadEach.class.getClassLoader())) {
        for (Path dir : dirs) {
          final List<String> names = new ArrayList<>();
          try (Stream<Path> files = Files.walk(dir)) {
            files.filter(p -> p.toString().endsWith(".class")).sorted().forEach(p -> {
              final String rel = dir.relativize(p).toString();
              names.add(rel.substring(0, rel.length() - ".class".length()).replace('/', '.'));
            });
          }
          for (String name : names) {
            try {
              Class.forName(name, true, loader);
              loaded++;
            } catch (Throwable e) {
              failures.add("FAILED " + name + ": " + e);
            }
          }
        }
      }
      if (!failures.isEmpty()) {
        anyFailed = true;
        System.out.println("=== group " + n + " failed (loading)");
        for (String f : failures) System.out.println(f);
      }
      System.out.println("loaded " + loaded + " classes of group " + n);
    }
    System.exit(anyFailed ? 1 : 0);
  }
}
