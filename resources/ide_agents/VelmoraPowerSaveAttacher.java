import com.sun.tools.attach.VirtualMachine;

/** Loads the Power Save agent JAR into a running IDE through the Attach API. */
public final class VelmoraPowerSaveAttacher {
  private VelmoraPowerSaveAttacher() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 3) {
      throw new IllegalArgumentException("expected <pid> <agent.jar> <true|false>");
    }
    VirtualMachine vm = VirtualMachine.attach(args[0]);
    try {
      vm.loadAgent(args[1], args[2]);
    } finally {
      vm.detach();
    }
  }
}
