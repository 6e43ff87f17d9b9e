import java.nio.charset.StandardCharsets;
import java.util.Base64;

/**
 * Stands in for the build controller until it is built: it reports one failure line, which the
 * broker decodes, and exits with status 1.
 */
public final class VelmoraJpsController {
  private VelmoraJpsController() {}

  public static void main(String[] args) {
    String failure = "the standalone JPS build controller is not built in this engine";
    String payload =
        Base64.getUrlEncoder().withoutPadding().encodeToString(failure.getBytes(StandardCharsets.UTF_8));
    System.out.print("VLJPS\tFAILURE\t" + payload + "\n");
    System.out.flush();
    System.exit(1);
  }
}
