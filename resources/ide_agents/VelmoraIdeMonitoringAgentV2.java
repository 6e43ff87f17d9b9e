package velmora.monitor;

import java.awt.EventQueue;
import java.lang.instrument.Instrumentation;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Enumeration;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.regex.Pattern;
import java.util.logging.Level;
import java.util.logging.LogManager;
import java.util.logging.Logger;

/**
 * The observer JAR's agent: installs the Cancel-click observer, then retires the former verbose
 * logging defaults of the IDE live. The retirement only removes categories the engine once added and
 * only clears logger levels those categories set; anything it cannot prove safe leaves the
 * settings as they were and reports the clean-up as pending.
 */
public final class VelmoraIdeMonitoringAgentV2 {
  private static final int MAX_OPTIONS = 1_048_576;
  private static final int MAX_LIST = 1_048_576;
  private static final int MAX_NAME = 4096;
  private static final int MAX_NAMES = 4096;
  private static final int MAX_CATEGORIES = 4096;
  private static final int MAX_RETIRED = 64;
  private static final int MAX_LOGGERS = 32_768;
  private static final String[] LEVELS = {"DEBUG", "TRACE", "ALL"};
  private static final String[] PROPERTY_KEYS = {"log.debug.categories", "log.trace.categories", "log.all.categories"};
  private static final String[] SYSTEM_KEYS = {
      "idea.log.debug.categories", "idea.log.trace.categories", "idea.log.all.categories"};
  private static final Pattern NAME = Pattern.compile("[A-Za-z_$][A-Za-z0-9_$.]*");
  private static final String[] BUILD_EVIDENCE = {
      "com.intellij.compiler.impl.CompileDriver", "com.intellij.compiler.impl.CompilerUtil",
      "com.intellij.compiler.server.BuildManager", "org.jetbrains.jps.cmdline.BuildMain",
      "org.jetbrains.jps.cmdline.BuildSession", "org.jetbrains.jps.incremental.IncProjectBuilder"};

  private VelmoraIdeMonitoringAgentV2() {}

  public static void premain(String options, Instrumentation instrumentation) throws Exception {
    run(options, instrumentation);
  }

  public static void agentmain(String options, Instrumentation instrumentation) throws Exception {
    run(options, instrumentation);
  }

  private static void run(String options, Instrumentation instrumentation) throws Exception {
    // Options too long for one attach argument come in a file named "@<path>" (the fields
    // themselves start with an absolute path).
    if (options != null && options.startsWith("@")) {
      java.nio.file.Path file = Paths.get(options.substring(1));
      if (Files.size(file) > MAX_OPTIONS) {
        throw new IllegalArgumentException("Invalid monitoring options");
      }
      options = new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
    }
    if (options == null || options.length() > MAX_OPTIONS) {
      throw new IllegalArgumentException("Invalid monitoring options");
    }
    String[] fields = options.split("\n", -1);
    if (fields.length != 5 || fields[0].isEmpty() || fields[1].isEmpty()) {
      throw new IllegalArgumentException("Expected five monitoring option fields");
    }
    // An observer loaded by an earlier attach may be older code: it gets no logging fields.
    VelmoraBuildCancelObserverAgentV1.agentmain(fields[0] + "\n" + fields[1] + "\n\n\n", instrumentation);

    boolean confirmed = false;
    try {
      final String[] lists = {fields[2], fields[3], fields[4]};
      final Throwable[] failure = new Throwable[1];
      Runnable retirement = () -> {
        try {
          retire(lists);
        } catch (Throwable t) {
          failure[0] = t;
        }
      };
      if (EventQueue.isDispatchThread()) {
        retirement.run();
      } else {
        EventQueue.invokeAndWait(retirement);
      }
      confirmed = failure[0] == null;
    } catch (Throwable handOver) {
      confirmed = false;
    }
    String result = confirmed ? "ok" : "ok\nlogging_cleanup_pending";
    Files.write(Paths.get(fields[1]), result.getBytes(StandardCharsets.UTF_8), StandardOpenOption.WRITE,
        StandardOpenOption.TRUNCATE_EXISTING);
  }

  static String canonical(String name) {
    return name.startsWith("#") && !name.startsWith("##") ? name.substring(1) : name;
  }

  private static Level mapped(String level) {
    switch (level) {
      case "DEBUG":
        return Level.FINE;
      case "TRACE":
        return Level.FINER;
      case "ALL":
        return Level.ALL;
      default:
        throw new IllegalStateException("Unknown logging level");
    }
  }

  // The names of one category list: items separated by commas or line breaks, trimmed, empty ones skipped.
  private static List<String> parseList(String text) {
    List<String> names = new ArrayList<>();
    if (text == null || text.isEmpty()) {
      return names;
    }
    if (text.length() > MAX_LIST) {
      throw new IllegalStateException("Logging category input too large");
    }
    for (String item : text.split("[,\r\n]", -1)) {
      String name = item.trim();
      if (name.isEmpty()) {
        continue;
      }
      if (name.length() > MAX_NAME || name.indexOf('\0') >= 0 || names.size() >= MAX_NAMES) {
        throw new IllegalStateException("Invalid logging category input");
      }
      names.add(name);
    }
    return names;
  }

  /** One category of the logging manager: its object, name and level. */
  private static final class Category {
    final Object value;
    final String name;
    final String level;

    Category(Object value, String name, String level) {
      this.value = value;
      this.name = name;
      this.level = level;
    }

    String key() {
      return canonical(name) + "\0" + level;
    }
  }

  /** The IDE's logging manager, modern or legacy, reached by reflection. */
  private static final class Manager {
    final Object instance;
    final boolean modern;
    final String categoryClass;
    final Method read;
    final Method write;

    Manager(Object instance, boolean modern, String categoryClass, Method read, Method write) {
      this.instance = instance;
      this.modern = modern;
      this.categoryClass = categoryClass;
      this.read = read;
      this.write = write;
    }

    List<Category> categories() throws Exception {
      Object listed = read.invoke(instance);
      if (!(listed instanceof List) || ((List<?>) listed).size() > MAX_CATEGORIES) {
        throw new IllegalStateException("Invalid logging manager state");
      }
      List<Category> out = new ArrayList<>();
      for (Object item : (List<?>) listed) {
        if (item == null || !categoryClass.equals(item.getClass().getName())) {
          throw new IllegalStateException("Invalid log category");
        }
        Object name = item.getClass().getMethod("getCategory").invoke(item);
        Object level = item.getClass().getMethod("getLevel").invoke(item);
        if (!(name instanceof String) || ((String) name).isEmpty() || ((String) name).length() > MAX_NAME
            || ((String) name).indexOf('\0') >= 0 || !(level instanceof Enum)) {
          throw new IllegalStateException("Invalid log category fields");
        }
        String levelName = ((Enum<?>) level).name();
        mapped(levelName);
        out.add(new Category(item, (String) name, levelName));
      }
      return out;
    }

    void store(List<Category> categories) throws Exception {
      List<Object> values = new ArrayList<>();
      for (Category category : categories) {
        values.add(category.value);
      }
      write.invoke(instance, values);
    }
  }

  private static Class<?> find(String name, ClassLoader preferred) {
    List<ClassLoader> loaders = new ArrayList<>();
    if (preferred != null) {
      loaders.add(preferred);
    }
    if (Thread.currentThread().getContextClassLoader() != null) {
      loaders.add(Thread.currentThread().getContextClassLoader());
    }
    loaders.add(ClassLoader.getSystemClassLoader());
    loaders.add(VelmoraIdeMonitoringAgentV2.class.getClassLoader());
    for (ClassLoader loader : loaders) {
      if (loader == null) {
        continue;
      }
      try {
        return Class.forName(name, true, loader);
      } catch (ClassNotFoundException ignored) {
        // Try the next loader.
      }
    }
    return null;
  }

  private static Manager manager() throws Exception {
    Class<?> modern = find("com.intellij.diagnostic.logs.LogLevelConfigurationManager", null);
    if (modern != null) {
      Object instance = modern.getMethod("getInstance").invoke(null);
      if (instance == null) {
        throw new IllegalStateException("Missing logging manager");
      }
      return new Manager(instance, true, "com.intellij.diagnostic.logs.LogCategory", modern.getMethod("getCategories"),
          modern.getMethod("setCategories", List.class));
    }
    Class<?> legacy = find("com.intellij.diagnostic.DebugLogManager", null);
    if (legacy == null) {
      throw new IllegalStateException("Missing logging manager");
    }
    Object instance = legacy.getMethod("getInstance").invoke(null);
    if (instance == null) {
      throw new IllegalStateException("Missing logging manager");
    }
    return new Manager(instance, false, "com.intellij.diagnostic.DebugLogManager$Category",
        legacy.getMethod("getSavedCategories"), legacy.getMethod("saveCategories", List.class));
  }

  /** The saved category properties of the IDE. */
  private static final class Properties {
    final Object instance;

    Properties(Object instance) {
      this.instance = instance;
    }

    String[] read() throws Exception {
      String[] values = new String[PROPERTY_KEYS.length];
      for (int i = 0; i < PROPERTY_KEYS.length; i++) {
        Object value = instance.getClass().getMethod("getValue", String.class).invoke(instance, PROPERTY_KEYS[i]);
        if (value != null && !(value instanceof String)) {
          throw new IllegalStateException("Invalid logging property");
        }
        values[i] = (String) value;
        parseList(values[i]);
      }
      return values;
    }

    void write(String key, String value) throws Exception {
      if (value == null) {
        instance.getClass().getMethod("unsetValue", String.class).invoke(instance, key);
      } else {
        instance.getClass().getMethod("setValue", String.class, String.class).invoke(instance, key, value);
      }
    }
  }

  private static Properties properties(Manager manager) throws Exception {
    Class<?> type = find("com.intellij.ide.util.PropertiesComponent", manager.instance.getClass().getClassLoader());
    if (type == null) {
      throw new IllegalStateException("Missing logging properties");
    }
    Object instance = type.getMethod("getInstance").invoke(null);
    if (instance == null) {
      throw new IllegalStateException("Missing logging properties");
    }
    return new Properties(instance);
  }

  private static String[] systemProperties() {
    String[] values = new String[SYSTEM_KEYS.length];
    for (int i = 0; i < SYSTEM_KEYS.length; i++) {
      values[i] = System.getProperty(SYSTEM_KEYS[i]);
    }
    return values;
  }

  private static Map<String, Integer> multiset(List<Category> categories) {
    Map<String, Integer> counts = new HashMap<>();
    for (Category category : categories) {
      counts.merge(category.key(), 1, Integer::sum);
    }
    return counts;
  }

  private static Map<String, Logger> loggers() {
    Map<String, Logger> out = new LinkedHashMap<>();
    LogManager logManager = LogManager.getLogManager();
    Enumeration<String> names = logManager.getLoggerNames();
    while (names.hasMoreElements()) {
      String name = names.nextElement();
      Logger logger = logManager.getLogger(name);
      if (logger == null) {
        continue;
      }
      if (out.size() >= MAX_LOGGERS) {
        throw new IllegalStateException("Logging inventory bound exceeded");
      }
      out.put(name, logger);
    }
    return out;
  }

  private static Map<String, Level> levels(Map<String, Logger> loggers) {
    Map<String, Level> out = new HashMap<>();
    for (Map.Entry<String, Logger> entry : loggers.entrySet()) {
      out.put(entry.getKey(), entry.getValue().getLevel());
    }
    return out;
  }

  private static void retire(String[] lists) throws Exception {
    // The retired names, each once across the three levels.
    Map<String, String> retired = new LinkedHashMap<>();
    for (int i = 0; i < LEVELS.length; i++) {
      for (String name : parseList(lists[i])) {
        String canonicalName = canonical(name);
        if (!NAME.matcher(canonicalName).matches() || retired.containsKey(canonicalName)
            || retired.size() >= MAX_RETIRED) {
          throw new IllegalStateException("Ambiguous retired category list");
        }
        retired.put(canonicalName, LEVELS[i]);
      }
    }

    Manager manager = manager();
    Properties properties = properties(manager);
    List<Category> first = manager.categories();
    List<Category> remaining = new ArrayList<>();
    for (Category category : first) {
      if (!category.level.equals(retired.get(canonical(category.name)))) {
        remaining.add(category);
      }
    }
    String[] savedFirst = properties.read();
    String[] savedNew = savedFirst.clone();
    Set<String> protectedNames = new HashSet<>();
    for (Category category : remaining) {
      protectedNames.add(canonical(category.name));
    }
    boolean savedChanged = false;
    for (int i = 0; i < LEVELS.length; i++) {
      List<String> kept = new ArrayList<>();
      boolean dropped = false;
      for (String name : parseList(savedFirst[i])) {
        if (LEVELS[i].equals(retired.get(canonical(name)))) {
          dropped = true;
        } else {
          kept.add(name);
          protectedNames.add(canonical(name));
        }
      }
      if (dropped) {
        savedNew[i] = kept.isEmpty() ? null : String.join(",", kept);
        savedChanged = true;
      }
    }
    String[] systemFirst = systemProperties();
    for (String value : systemFirst) {
      for (String name : parseList(value)) {
        protectedNames.add(canonical(name));
      }
    }

    Map<String, Logger> snapshot = loggers();
    Map<String, Level> levelsFirst = levels(snapshot);
    Set<String> reset = new HashSet<>();
    for (Map.Entry<String, Logger> entry : snapshot.entrySet()) {
      String canonicalName = canonical(entry.getKey());
      String level = retired.get(canonicalName);
      if (level != null && !protectedNames.contains(canonicalName)
          && mapped(level).equals(entry.getValue().getLevel())) {
        reset.add(entry.getKey());
      }
    }
    boolean categoriesChanged = remaining.size() != first.size();
    if (!categoriesChanged && !savedChanged && reset.isEmpty()) {
      return;
    }

    // INFO of the build-evidence loggers must survive the resets.
    Set<String> evidence = new HashSet<>(Arrays.asList(BUILD_EVIDENCE));
    for (Map.Entry<String, Logger> entry : snapshot.entrySet()) {
      Logger logger = entry.getValue();
      if (!evidence.contains(canonical(entry.getKey())) || !logger.isLoggable(Level.INFO)) {
        continue;
      }
      Level effective = null;
      for (Logger l = logger; l != null; l = l.getParent()) {
        if (reset.contains(l.getName()) && snapshot.get(l.getName()) == l) {
          continue;
        }
        if (l.getLevel() != null) {
          effective = l.getLevel();
          break;
        }
      }
      if (effective == null || effective.intValue() > Level.INFO.intValue()) {
        throw new IllegalStateException("Retirement would suppress INFO build evidence");
      }
    }

    if (!manager.modern && savedChanged && !categoriesChanged) {
      throw new IllegalStateException("Legacy logging state was inconsistent");
    }
    if (manager.modern && categoriesChanged) {
      Set<String> seen = new HashSet<>();
      for (Category category : first) {
        if (category.name.startsWith("##") || category.name.endsWith("#") || !seen.add(canonical(category.name))) {
          throw new IllegalStateException("Ambiguous modern category aliases");
        }
      }
    }

    // A stale selection is never written.
    if (!multiset(manager.categories()).equals(multiset(first)) || !Arrays.equals(properties.read(), savedFirst)
        || !Arrays.equals(systemProperties(), systemFirst) || !levels(snapshot).equals(levelsFirst)) {
      throw new IllegalStateException("Logging state changed before migration");
    }

    try {
      if (categoriesChanged) {
        manager.store(remaining);
      }
      if (manager.modern) {
        for (int i = 0; i < PROPERTY_KEYS.length; i++) {
          if (!Objects.equals(savedFirst[i], savedNew[i])) {
            properties.write(PROPERTY_KEYS[i], savedNew[i]);
          }
        }
      }
      for (String name : reset) {
        snapshot.get(name).setLevel(null);
      }

      if (!multiset(manager.categories()).equals(multiset(remaining))
          || !Arrays.equals(systemProperties(), systemFirst)
          || (manager.modern && !Arrays.equals(properties.read(), savedNew))) {
        throw new IllegalStateException("Logging settings readback failed");
      }
      if (!manager.modern) {
        String[] saved = properties.read();
        for (int i = 0; i < LEVELS.length; i++) {
          for (String name : parseList(saved[i])) {
            if (LEVELS[i].equals(retired.get(canonical(name)))) {
              throw new IllegalStateException("Legacy category survived migration");
            }
          }
        }
      }
      for (Map.Entry<String, Logger> entry : snapshot.entrySet()) {
        Level desired = reset.contains(entry.getKey()) ? null : levelsFirst.get(entry.getKey());
        if (!Objects.equals(entry.getValue().getLevel(), desired)) {
          throw new IllegalStateException("Runtime logging readback failed");
        }
      }
    } catch (Throwable failure) {
      restore(manager, first, properties, savedFirst, snapshot, levelsFirst);
      throw failure;
    }
  }

  private static void restore(Manager manager, List<Category> first, Properties properties, String[] savedFirst,
      Map<String, Logger> snapshot, Map<String, Level> levelsFirst) {
    try {
      manager.store(first);
    } catch (Throwable ignored) {
      // Each restore step stands alone.
    }
    for (int i = 0; i < PROPERTY_KEYS.length; i++) {
      try {
        properties.write(PROPERTY_KEYS[i], savedFirst[i]);
      } catch (Throwable ignored) {
        // Each restore step stands alone.
      }
    }
    for (Map.Entry<String, Logger> entry : snapshot.entrySet()) {
      try {
        entry.getValue().setLevel(levelsFirst.get(entry.getKey()));
      } catch (Throwable ignored) {
        // Each restore step stands alone.
      }
    }
  }
}
