package velmora.power;

import java.io.PrintWriter;
import java.io.StringWriter;
import java.lang.instrument.Instrumentation;
import java.lang.reflect.InvocationTargetException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

/** Switches the IDE's Power Save Mode from inside its JVM and records the outcome. */
public final class VelmoraPowerSaveAgentV2 {
  private VelmoraPowerSaveAgentV2() {}

  public static void premain(String options, Instrumentation instrumentation) throws Exception {
    apply(options);
  }

  public static void agentmain(String options, Instrumentation instrumentation) throws Exception {
    apply(options);
  }

  private static void apply(String options) throws Exception {
    String choice = "false";
    String resultPath = null;
    if (options != null) {
      int separator = options.indexOf("::");
      if (separator < 0) {
        choice = options;
      } else {
        choice = options.substring(0, separator);
        resultPath = options.substring(separator + 2);
      }
    }
    boolean enabled = "true".equalsIgnoreCase(choice);
    try {
      Class<?> powerSave = find("com.intellij.ide.PowerSaveMode");
      powerSave.getMethod("setEnabled", boolean.class).invoke(null, enabled);
      write(resultPath, "ok");
    } catch (Throwable failure) {
      Throwable cause = failure instanceof InvocationTargetException && failure.getCause() != null
          ? failure.getCause() : failure;
      StringWriter trace = new StringWriter();
      cause.printStackTrace(new PrintWriter(trace));
      write(resultPath, trace.toString());
      if (cause instanceof Exception) {
        throw (Exception) cause;
      }
      if (cause instanceof Error) {
        throw (Error) cause;
      }
      throw new IllegalStateException(cause);
    }
  }

  private static Class<?> find(String name) throws ClassNotFoundException {
    ClassLoader context = Thread.currentThread().getContextClassLoader();
    if (context != null) {
      try {
        return Class.forName(name, true, context);
      } catch (ClassNotFoundException ignored) {
        // The IDE's class may be reachable through another loader.
      }
    }
    ClassLoader system = ClassLoader.getSystemClassLoader();
    if (system != null) {
      try {
        return Class.forName(name, true, system);
      } catch (ClassNotFoundException ignored) {
        // Last resort below.
      }
    }
    return Class.forName(name, true, VelmoraPowerSaveAgentV2.class.getClassLoader());
  }

  private static void write(String path, String text) {
    if (path == null) {
      return;
    }
    try {
      Files.write(Paths.get(path), text.getBytes(StandardCharsets.UTF_8));
    } catch (Throwable ignored) {
      // The engine reports a missing marker.
    }
  }
}
