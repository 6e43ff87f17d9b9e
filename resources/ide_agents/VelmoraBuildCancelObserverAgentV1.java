package velmora.monitor;

import java.awt.AWTEvent;
import java.awt.Component;
import java.awt.Toolkit;
import java.awt.event.AWTEventListener;
import java.awt.event.MouseEvent;
import java.lang.instrument.Instrumentation;
import java.lang.reflect.Field;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;

/**
 * Watches the IDE's mouse events for a click on the Cancel button of a running compile and records
 * each such click as one line of the project's evidence file. The listener and the evidence path
 * live in static fields, so a later install reuses the listener and only moves the path.
 */
public final class VelmoraBuildCancelObserverAgentV1 {
  private static final String MARKER = "WASKICI_NMLU_SNOJM_WYXQHB_DAVQW_E5";
  private static final String COMPILER_TASK = "com.intellij.compiler.progress.CompilerTask";
  private static final String INPLACE_BUTTON = "com.intellij.ui.InplaceButton";
  private static final String INDICATOR_COMPONENT =
      "com.intellij.openapi.wm.impl.status.InlineProgressIndicator$MyComponent";
  private static final long SIZE_BOUND = 262_144L;
  private static final long DEBOUNCE_MILLIS = 250L;

  private static volatile Path evidencePath;
  private static volatile AWTEventListener listener;
  private static boolean clicked;
  private static long lastClickMillis;

  private VelmoraBuildCancelObserverAgentV1() {}

  public static void premain(String options, Instrumentation instrumentation) throws Exception {
    install(options);
  }

  public static void agentmain(String options, Instrumentation instrumentation) throws Exception {
    install(options);
  }

  private static synchronized void install(String options) throws Exception {
    if (options == null) {
      throw new IllegalArgumentException("missing event and result paths");
    }
    String[] fields = options.split("\n", -1);
    if (fields.length != 5 || fields[0].isEmpty() || fields[1].isEmpty()) {
      throw new IllegalArgumentException(
          "expected five option fields: <events-path>, <result-path>, <debug>, <trace>, <all>");
    }
    evidencePath = Paths.get(fields[0]).toAbsolutePath().normalize();
    if (listener == null) {
      AWTEventListener created = VelmoraBuildCancelObserverAgentV1::observe;
      Toolkit.getDefaultToolkit().addAWTEventListener(created, AWTEvent.MOUSE_EVENT_MASK);
      listener = created;
    }
    try {
      Files.write(Paths.get(fields[1]), "ok".getBytes(StandardCharsets.UTF_8));
    } catch (Throwable ignored) {
      // The engine reports a missing marker.
    }
  }

  private static void observe(AWTEvent event) {
    try {
      if (!(event instanceof MouseEvent)) {
        return;
      }
      MouseEvent mouse = (MouseEvent) event;
      if (mouse.getID() != MouseEvent.MOUSE_RELEASED || mouse.getButton() != MouseEvent.BUTTON1) {
        return;
      }
      if (!(mouse.getSource() instanceof Component)) {
        return;
      }
      Component source = (Component) mouse.getSource();
      if (!source.isEnabled() || !source.isShowing() || !source.contains(mouse.getPoint())) {
        return;
      }
      Component button = null;
      Component indicatorComponent = null;
      for (Component c = source; c != null; c = c.getParent()) {
        String name = c.getClass().getName();
        if (button == null && INPLACE_BUTTON.equals(name)) {
          button = c;
        }
        if (indicatorComponent == null && INDICATOR_COMPONENT.equals(name)) {
          indicatorComponent = c;
        }
      }
      if (button == null || indicatorComponent == null) {
        return;
      }
      Object indicator = field(indicatorComponent, "this$0");
      if (indicator == null) {
        return;
      }
      Object info = field(indicator, "info", "myInfo");
      if (info == null || !COMPILER_TASK.equals(info.getClass().getName())) {
        return;
      }
      Object holders = field(indicator, "eastButtons", "myEastButtons");
      if (!(holders instanceof Iterable)) {
        return;
      }
      Object last = null;
      for (Object holder : (Iterable<?>) holders) {
        Object candidate = holder == null ? null : field(holder, "button");
        if (candidate != null) {
          last = candidate;
        }
      }
      if (last != button) {
        return;
      }
      append(System.currentTimeMillis());
    } catch (Throwable ignored) {
      // Never disturb the IDE's event dispatch.
    }
  }

  // The first declared field of these names, on the class and then each superclass.
  private static Object field(Object target, String... names) throws IllegalAccessException {
    for (Class<?> type = target.getClass(); type != null; type = type.getSuperclass()) {
      for (String name : names) {
        Field found;
        try {
          found = type.getDeclaredField(name);
        } catch (NoSuchFieldException absent) {
          continue;
        }
        found.setAccessible(true);
        return found.get(target);
      }
    }
    return null;
  }

  private static synchronized void append(long now) {
    if (clicked && now - lastClickMillis < DEBOUNCE_MILLIS) {
      return;
    }
    clicked = true;
    lastClickMillis = now;
    try {
      Path path = evidencePath;
      if (path == null || Files.isSymbolicLink(path)) {
        return;
      }
      Path parent = path.getParent();
      if (parent == null || Files.isSymbolicLink(parent)) {
        return;
      }
      Files.createDirectories(parent);
      byte[] line = (MARKER + "\t" + now + "\t" + COMPILER_TASK + "\n").getBytes(StandardCharsets.UTF_8);
      if (Files.exists(path, LinkOption.NOFOLLOW_LINKS) && Files.size(path) >= SIZE_BOUND) {
        Files.write(path, line, StandardOpenOption.WRITE, StandardOpenOption.TRUNCATE_EXISTING);
      } else {
        Files.write(path, line, StandardOpenOption.CREATE, StandardOpenOption.APPEND);
      }
    } catch (Throwable ignored) {
      // A click that could not be recorded is simply missing.
    }
  }
}
