import com.sun.tools.attach.VirtualMachine;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;

/** Loads the IDE monitoring agent JAR into a running IDE through the Attach API. */
public final class VelmoraBuildCancelObserverAttacher {
  // HotSpot refuses an attach argument of 1024 bytes or more, and the JAR path and the options
  // travel as one: longer options go through a file beside the JAR, named as "@<path>".
  private static final int ATTACH_ARGUMENT_LIMIT = 1000;

  private VelmoraBuildCancelObserverAttacher() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 3) {
      throw new IllegalArgumentException("expected <pid> <agent.jar> <agent-options>");
    }
    String options = args[2];
    if ((args[1] + "=" + options).getBytes(StandardCharsets.UTF_8).length >= ATTACH_ARGUMENT_LIMIT) {
      Path file = Paths.get(args[1]).toAbsolutePath().resolveSibling("zedorizid-build-cancel-observer-options.txt");
      Files.write(file, options.getBytes(StandardCharsets.UTF_8), StandardOpenOption.CREATE_NEW,
          StandardOpenOption.WRITE);
      options = "@" + file;
    }
    VirtualMachine vm = VirtualMachine.attach(args[0]);
    try {
      vm.loadAgent(args[1], options);
    } finally {
      vm.detach();
    }
  }
}
