import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.lang.reflect.Constructor;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Base64;
import java.util.Collection;
import java.util.List;
import java.util.function.Consumer;

/**
 * Reports what a JPS build needs from this IDE installation: the build-process class path and the
 * reflection opens of ClasspathBootstrap, and the class paths of the Gosu and Studio build-process
 * parameter providers. Each record is one nonce-bound line on standard output; any failure is an
 * uncaught exception, so a partial report never ends with DONE.
 */
public final class VelmoraJpsCapabilityProbe {
  private static final PrintStream OUT =
      new PrintStream(new FileOutputStream(FileDescriptor.out), false, StandardCharsets.UTF_8);
  private static String nonce;
  private static long sequence;

  private VelmoraJpsCapabilityProbe() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 3 || !args[0].matches("[0-9a-f]{64}")) {
      throw new IllegalArgumentException("invalid capability probe arguments");
    }
    nonce = args[0];
    Class<?> bootstrap = Class.forName("org.jetbrains.jps.cmdline.ClasspathBootstrap");

    Method classpath = publicStatic(bootstrap, "getBuildProcessApplicationClasspath");
    if (classpath == null || !Collection.class.isAssignableFrom(classpath.getReturnType())) {
      throw new IllegalStateException("ClasspathBootstrap classpath ABI drifted");
    }
    Object core = classpath.invoke(null);
    if (!(core instanceof Collection)) {
      throw new IllegalStateException("ClasspathBootstrap returned no collection");
    }
    int cores = 0;
    for (Object entry : (Collection<?>) core) {
      if (!(entry instanceof String) || ((String) entry).isEmpty()) {
        throw new IllegalStateException("ClasspathBootstrap returned an invalid path");
      }
      emit("CORE", (String) entry);
      cores++;
    }

    Method opens = publicStatic(bootstrap, "configureReflectionOpenPackages", Consumer.class);
    if (opens == null || opens.getReturnType() != void.class) {
      throw new IllegalStateException("ClasspathBootstrap opens ABI drifted");
    }
    int[] openCount = {0};
    Consumer<String> consumer = open -> {
      if (open == null || open.isEmpty()) {
        throw new IllegalStateException("ClasspathBootstrap returned an invalid open");
      }
      emit("OPEN", open);
      openCount[0]++;
    };
    opens.invoke(null, consumer);

    int gosu = provider(args[1], "ij-gosu", "gw.gosu.ij.compiler.jps.GosuBuildProcessParametersProvider", false,
        "GOSU_PROVIDER", "GOSU");
    int studio = provider(args[2], "ij-studio", "com.zedorizid.studio.compiler.StudioBuildProcessParametersProvider",
        true, "STUDIO_PROVIDER", "STUDIO");
    emit("DONE", cores + "," + openCount[0] + "," + gosu + "," + studio + ",2");
  }

  private static void emit(String kind, String value) {
    sequence++;
    String payload =
        Base64.getUrlEncoder().withoutPadding().encodeToString(value.getBytes(StandardCharsets.UTF_8));
    OUT.print("VLJPSCAP\t" + nonce + "\t" + sequence + "\t" + kind + "\t" + payload + "\n");
    OUT.flush();
  }

  private static Method publicStatic(Class<?> owner, String name, Class<?>... parameters) {
    try {
      Method method = owner.getMethod(name, parameters);
      return Modifier.isStatic(method.getModifiers()) ? method : null;
    } catch (NoSuchMethodException missing) {
      return null;
    }
  }

  // A static method without result, or null when it is missing or has another shape.
  private static Method orderingMethod(String owner, String name, boolean declared, Class<?>... parameters) {
    try {
      Class<?> type = Class.forName(owner);
      Method method = declared ? type.getDeclaredMethod(name, parameters) : type.getMethod(name, parameters);
      if (!Modifier.isStatic(method.getModifiers()) || method.getReturnType() != void.class) return null;
      return method;
    } catch (ClassNotFoundException | NoSuchMethodException | LinkageError missing) {
      return null;
    }
  }

  private static int provider(String library, String pluginName, String providerClass, boolean takesProject,
      String providerKind, String pathKind) throws Exception {
    Path directory = Paths.get(library);
    if (!Files.isDirectory(directory, LinkOption.NOFOLLOW_LINKS)) {
      throw new IllegalStateException("plugin library is not one real directory");
    }
    List<Path> jars = new ArrayList<>();
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(directory)) {
      for (Path entry : entries) {
        if (!entry.getFileName().toString().endsWith(".jar")) continue;
        Path jar = entry.toAbsolutePath().normalize();
        if (!Files.isRegularFile(jar, LinkOption.NOFOLLOW_LINKS)) {
          throw new IllegalStateException("plugin classpath contains an unsafe JAR");
        }
        jars.add(jar);
      }
    }

    Method current = orderingMethod("com.intellij.platform.util.PluginKt", "putMoreLikelyPluginJarsFirst", false,
        String.class, List.class);
    Method legacy = orderingMethod("com.intellij.ide.plugins.PluginDescriptorLoader", "putMoreLikelyPluginJarsFirst",
        true, Path.class, List.class);
    if (current != null && legacy != null) {
      throw new IllegalStateException("plugin JAR ordering ABI is ambiguous");
    }
    if (current != null) {
      current.invoke(null, pluginName, jars);
    } else {
      if (legacy == null) throw new IllegalStateException("plugin JAR ordering ABI is unavailable");
      Path root = directory.toAbsolutePath().normalize().getParent();
      if (root == null || !Files.isDirectory(root) || root.getFileName() == null
          || !root.getFileName().toString().equals(pluginName)) {
        throw new IllegalStateException("plugin root identity is invalid");
      }
      try {
        legacy.setAccessible(true);
      } catch (RuntimeException inaccessible) {
        throw new IllegalStateException("legacy plugin JAR ordering ABI is inaccessible", inaccessible);
      }
      legacy.invoke(null, root, jars);
    }
    if (jars.isEmpty()) throw new IllegalStateException("plugin library has no JARs");

    URL[] urls = new URL[jars.size()];
    for (int i = 0; i < urls.length; i++) urls[i] = jars.get(i).toUri().toURL();
    Thread thread = Thread.currentThread();
    ClassLoader previous = thread.getContextClassLoader();
    try (URLClassLoader loader = new URLClassLoader(urls, ClassLoader.getSystemClassLoader())) {
      thread.setContextClassLoader(loader);
      try {
        Class<?> type = Class.forName(providerClass, true, loader);
        Object instance;
        if (takesProject) {
          Class<?> project = Class.forName("com.intellij.openapi.project.Project", false, loader);
          Constructor<?> constructor = type.getConstructor(project);
          instance = constructor.newInstance(new Object[] {null});
        } else {
          instance = type.getConstructor().newInstance();
        }
        Method getClassPath = type.getMethod("getClassPath");
        if (getClassPath.getParameterCount() != 0 || !List.class.isAssignableFrom(getClassPath.getReturnType())) {
          throw new IllegalStateException("build-process provider ABI drifted");
        }
        Path definingJar =
            Paths.get(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toAbsolutePath().normalize();
        emit(providerKind, definingJar.toString());
        Object classPath = getClassPath.invoke(instance);
        if (!(classPath instanceof Iterable)) {
          throw new IllegalStateException("build-process provider returned no iterable classpath");
        }
        int count = 0;
        for (Object element : (Iterable<?>) classPath) {
          if (!(element instanceof String) || ((String) element).isEmpty()) {
            throw new IllegalStateException("build-process provider returned an invalid path");
          }
          emit(pathKind, (String) element);
          count++;
        }
        return count;
      } finally {
        thread.setContextClassLoader(previous);
      }
    }
  }
}
