import com.sun.jna.Function;
import com.sun.jna.Library;
import com.sun.jna.Memory;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Pointer;
import com.sun.jna.ptr.IntByReference;
import com.sun.jna.ptr.LongByReference;
import com.sun.management.GarbageCollectionNotificationInfo;
import io.netty.bootstrap.ServerBootstrap;
import io.netty.channel.Channel;
import io.netty.channel.ChannelDuplexHandler;
import io.netty.channel.ChannelHandler;
import io.netty.channel.ChannelHandlerContext;
import io.netty.channel.ChannelInitializer;
import io.netty.channel.ChannelOption;
import io.netty.channel.ChannelPipeline;
import io.netty.channel.ChannelPromise;
import io.netty.channel.EventLoop;
import io.netty.channel.SimpleChannelInboundHandler;
import io.netty.channel.SingleThreadEventLoop;
import io.netty.channel.nio.NioEventLoopGroup;
import io.netty.channel.socket.nio.NioServerSocketChannel;
import io.netty.channel.socket.nio.NioSocketChannel;
import io.netty.handler.codec.protobuf.ProtobufDecoder;
import io.netty.handler.codec.protobuf.ProtobufEncoder;
import io.netty.handler.codec.protobuf.ProtobufVarint32FrameDecoder;
import io.netty.handler.codec.protobuf.ProtobufVarint32LengthFieldPrepender;
import java.io.BufferedReader;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Modifier;
import java.net.InetSocketAddress;
import java.net.URL;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.CharBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.Permission;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.UUID;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Collectors;
import javax.management.Notification;
import javax.management.NotificationEmitter;
import javax.management.NotificationListener;
import javax.management.openmbean.CompositeData;
import org.jetbrains.jps.api.CmdlineProtoUtil;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.BuilderMessage.BuildEvent;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.BuilderMessage.CompileMessage;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.BuilderMessage.ConstantSearchTask;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.BuilderMessage;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.ControllerMessage.ConstantSearchResult;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.ControllerMessage.FSEvent;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.ControllerMessage.GlobalSettings;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.ControllerMessage.ParametersMessage.TargetTypeBuildScope;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.ControllerMessage;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message;
import org.jetbrains.jps.api.CmdlineRemoteProto;

/**
 * The build controller: plays the IDE's build manager for one JPS builder. It hosts the loopback
 * server BuildMain connects to and serves that one connection alone, answers the builder's
 * parameter request with the one request the broker staged and committed on standard input,
 * forwards cancellation, and reports the port, the handshake, the builder's compile messages and
 * the build's end as "VLJPS" lines on standard output. One controller serves one request and
 * exits.
 */
public final class VelmoraJpsController {
  private static final String PREFIX = "VLJPS\t";
  private static final long MAX_DELTA_PATHS = 100_000;
  private static final int MAX_MODULES = 256;
  private static final int MAX_NAME_CHARACTERS = 256;
  private static final long INPUT_END_WAIT_MS = 100;

  private final UUID sessionId;
  private final String projectPath;
  private final String globalOptionsPath;
  private final CountDownLatch ready = new CountDownLatch(1);
  private final CountDownLatch done = new CountDownLatch(1);
  private final AtomicReference<ChannelHandlerContext> jps = new AtomicReference<>();
  private final AtomicBoolean terminal = new AtomicBoolean();
  private final AtomicBoolean requestDelivered = new AtomicBoolean();
  private final AtomicBoolean compilerError = new AtomicBoolean();
  // The broker that started this controller; it starts the builder too.
  private final long broker = ProcessHandle.current().parent().map(ProcessHandle::pid).orElse(-1L);
  // The one accepted connection this controller serves: the builder's.
  private final AtomicReference<Channel> builder = new AtomicReference<>();

  private VelmoraJpsController(UUID sessionId, String projectPath, String globalOptionsPath) {
    this.sessionId = sessionId;
    this.projectPath = projectPath;
    this.globalOptionsPath = globalOptionsPath;
  }

  /** Arguments: the JPS session id, the project path, the global options path. */
  public static void main(String[] args) throws Exception {
    if (args.length != 3) throw new IllegalArgumentException("expected session/project/options");
    new VelmoraJpsController(UUID.fromString(args[0]), args[1], args[2]).run();
    // Netty's global executor thread is no daemon and lingers for a second after its last task;
    // the broker waits for this process to end before it answers the Build.
    System.exit(0);
  }

  private void run() throws InterruptedException {
    NioEventLoopGroup boss = new NioEventLoopGroup(1);
    NioEventLoopGroup worker = new NioEventLoopGroup(1);
    Thread input = null;
    try {
      Channel server = new ServerBootstrap()
          .group(boss, worker)
          .channel(NioServerSocketChannel.class)
          .childOption(ChannelOption.TCP_NODELAY, true)
          .childOption(ChannelOption.SO_KEEPALIVE, true)
          .childHandler(new ChannelInitializer<Channel>() {
            @Override
            protected void initChannel(Channel channel) {
              // Anyone on the host can read the builder's command line and connect to its port: a
              // connection that is not the builder's is closed before a byte of it is read, and the
              // session goes on.
              if (builder.get() != null || !isStartedBuilder(channel) || !builder.compareAndSet(null, channel)) {
                channel.close();
                return;
              }
              channel.pipeline().addLast(new ProtobufVarint32FrameDecoder(),
                  new ProtobufDecoder(Message.getDefaultInstance()), new ProtobufVarint32LengthFieldPrepender(),
                  new ProtobufEncoder(), new Handler());
            }
          })
          .bind(new InetSocketAddress("127.0.0.1", 0))
          .sync()
          .channel();
      emit("PORT\t" + ((InetSocketAddress) server.localAddress()).getPort());
      input = new Thread(this::readCommands, "velmora-jps-input");
      input.setDaemon(true);
      input.start();
      done.await();
      server.close().sync();
    } finally {
      // Also after a failed bind, so no event-loop thread keeps the process alive.
      boss.shutdownGracefully(0, 2, TimeUnit.SECONDS).sync();
      worker.shutdownGracefully(0, 2, TimeUnit.SECONDS).sync();
    }
    // The broker closes standard input once it has the terminal line. The JVM's exit waits some
    // 300 ms for a thread still blocked in a native read, so the input loop gets a short while to
    // see the end of input and end first.
    input.join(INPUT_END_WAIT_MS);
  }

  /** The broker's commands, one line each, until the end of input or the terminal line. */
  private void readCommands() {
    BufferedReader commands = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    try {
      String line;
      while (!terminal.get() && (line = commands.readLine()) != null) {
        if (line.equals("CANCEL")) {
          sendCancel();
          continue;
        }
        String[] head = line.split("\t", -1);
        if (head.length != 10 || !head[0].equals("STAGE")) {
          fail("invalid controller command");
          return;
        }
        ControllerMessage request = stage(head, commands);
        if (request == null) return;
        emit("STAGED");
        String commit = commands.readLine();
        if ("CANCEL".equals(commit)) {
          fail("staged JPS request was cancelled before commit");
          return;
        }
        if (!"COMMIT".equals(commit) || !requestDelivered.compareAndSet(false, true)) {
          fail("invalid, missing, or duplicate JPS request commit");
          return;
        }
        deliver(request);
      }
      if (!terminal.get()) fail("broker command channel closed");
    } catch (Exception error) {
      fail(describe(error));
    }
  }

  /**
   * Reads and checks one STAGE command, waits for the builder's handshake and builds its request;
   * null once a failure is reported.
   */
  private ControllerMessage stage(String[] head, BufferedReader commands) throws IOException, InterruptedException {
    boolean rescan = head[1].equals("RESCAN");
    long ordinal = rescan ? 0 : Long.parseLong(head[1]);
    int changedCount = Integer.parseInt(head[2]);
    int deletedCount = Integer.parseInt(head[3]);
    String scope = head[4];
    String includeTests = head[5];
    String ignoreGosuFailOnError = head[6];
    int moduleCount = Integer.parseInt(head[7]);
    String application = decode(head[8]);
    long executionSessionId = Long.parseLong(head[9]);

    boolean modules = scope.equals("MODULES");
    boolean rebuild = scope.equals("REBUILD");
    boolean bounded = (rescan || ordinal >= 1)
        && changedCount >= 0
        && deletedCount >= 0
        && (!rescan || changedCount == 0 && deletedCount == 0)
        && (long) changedCount + deletedCount <= MAX_DELTA_PATHS
        && (modules || rebuild || scope.equals("PROJECT"))
        && isFlag(includeTests)
        && isFlag(ignoreGosuFailOnError)
        && (!rebuild || includeTests.equals("1") && ignoreGosuFailOnError.equals("0"))
        && (modules ? moduleCount >= 1 && moduleCount <= MAX_MODULES : moduleCount == 0)
        && (modules ? !application.isEmpty() && characters(application) <= MAX_NAME_CHARACTERS : application.isEmpty())
        && executionSessionId >= 1;
    if (!bounded) {
      fail("invalid build delta bounds");
      return null;
    }
    List<String> changed = readPaths(commands, changedCount);
    List<String> deleted = readPaths(commands, deletedCount);
    List<String> moduleNames = readModules(commands, moduleCount);

    ready.await();
    if (jps.get() == null) {
      fail("JPS channel is unavailable while staging the request");
      return null;
    }

    List<TargetTypeBuildScope> scopes = new ArrayList<>();
    Map<String, String> parameters = new LinkedHashMap<>();
    if (modules) {
      List<String> types = new ArrayList<>(List.of("java-production", "resources-production"));
      if (includeTests.equals("1")) types.addAll(List.of("java-test", "resources-test"));
      for (String type : types) scopes.add(CmdlineProtoUtil.createTargetsScope(type, moduleNames, false));
      parameters.put("RUN_CONFIGURATION", "Application: " + application);
      parameters.put("RUN_CONFIGURATION_TYPE_ID", "Application");
      parameters.put("EXECUTION_SESSION_ID_KEY", Long.toString(executionSessionId));
    } else {
      scopes.addAll(CmdlineProtoUtil.createAllModulesScopes(rebuild));
    }
    if (rebuild) {
      if (scopes.isEmpty()) throw new IllegalStateException("empty full rebuild scopes");
      for (TargetTypeBuildScope target : scopes) {
        if (!target.getAllTargets() || !target.getForceBuild() || target.getTargetIdCount() != 0) {
          throw new IllegalStateException("full rebuild scope was not force-all-targets");
        }
      }
    }
    FSEvent event = rescan
        ? null
        : FSEvent.newBuilder().setOrdinal(ordinal).addAllChangedPaths(changed).addAllDeletedPaths(deleted).build();
    GlobalSettings globals = GlobalSettings.newBuilder().setGlobalOptionsPath(globalOptionsPath).build();
    return CmdlineProtoUtil.createBuildRequest(projectPath, scopes, List.of(), parameters, globals, event);
  }

  private static boolean isFlag(String field) {
    return field.equals("0") || field.equals("1");
  }

  private static int characters(String text) {
    return text.codePointCount(0, text.length());
  }

  private static List<String> readPaths(BufferedReader commands, int count) throws IOException {
    List<String> items = new ArrayList<>(Math.min(count, 1024));
    for (int i = 0; i < count; i++) {
      String line = commands.readLine();
      if (line == null) throw new EOFException("truncated path list");
      items.add(decode(line));
    }
    return items;
  }

  private static List<String> readModules(BufferedReader commands, int count) throws IOException {
    List<String> names = readPaths(commands, count);
    Set<String> seen = new HashSet<>();
    for (String name : names) {
      if (name.isEmpty() || name.length() > MAX_NAME_CHARACTERS || !name.matches("[A-Za-z0-9._-]+")
          || !seen.add(name)) {
        throw new IllegalArgumentException("invalid or duplicate JPS module scope");
      }
    }
    return names;
  }

  /** Sends the committed request on the builder channel's own thread; DELIVERED once it is flushed. */
  private void deliver(ControllerMessage request) {
    ChannelHandlerContext context = jps.get();
    Message message = CmdlineProtoUtil.toMessage(sessionId, request);
    context.executor().execute(() -> context.writeAndFlush(message).addListener(written -> {
      if (written.isSuccess()) {
        emit("DELIVERED");
      } else {
        fail("cannot deliver JPS request: " + describe(written.cause()));
      }
    }));
  }

  private void sendCancel() {
    ChannelHandlerContext context = jps.get();
    if (context == null) return;
    Message cancel = CmdlineProtoUtil.toMessage(sessionId, CmdlineProtoUtil.createCancelCommand());
    context.executor().execute(() -> context.writeAndFlush(cancel));
  }

  /**
   * Whether the connection's other end is a socket of the builder the broker started against this
   * port and session: a process the broker made (only it can make a child of its own) whose
   * arguments name this endpoint, holding the peer's socket among its descriptors.
   */
  private boolean isStartedBuilder(Channel channel) {
    try {
      if (!System.getProperty("os.name", "").equals("Linux") || broker <= 1
          || ProcessHandle.current().parent().map(ProcessHandle::pid).orElse(-1L) != broker) {
        return false;
      }
      InetSocketAddress local = (InetSocketAddress) channel.localAddress();
      long inode = peerSocketInode((InetSocketAddress) channel.remoteAddress(), local);
      if (inode <= 0) return false;
      String socket = "socket:[" + inode + "]";
      long self = ProcessHandle.current().pid();
      List<ProcessHandle> children =
          ProcessHandle.of(broker).map(parent -> parent.children().collect(Collectors.toList())).orElse(List.of());
      for (ProcessHandle child : children) {
        long pid = child.pid();
        if (pid == self) continue;
        String instance = brokerChildInstance(pid);
        if (instance == null || !namesEndpoint(pid, local.getPort()) || !holdsDescriptor(pid, socket)) continue;
        // Still the same child: its pid was not taken by another process meanwhile.
        if (instance.equals(brokerChildInstance(pid))) return true;
      }
    } catch (IOException | RuntimeException unproven) {
      // Unproven is refused.
    }
    return false;
  }

  /**
   * The inode of the one socket whose local end is `peer` and whose remote end is `local`, from
   * the kernel's TCP tables (IPv4 and IPv6, where a Java client's IPv4 connection appears mapped);
   * 0 when there is none, or more than one.
   */
  private static long peerSocketInode(InetSocketAddress peer, InetSocketAddress local) throws IOException {
    byte[] peerAddress = peer.getAddress().getAddress();
    byte[] localAddress = local.getAddress().getAddress();
    long found = 0;
    for (String table : List.of("/proc/net/tcp", "/proc/net/tcp6")) {
      Path path = Paths.get(table);
      if (!Files.exists(path)) continue;
      List<String> rows = Files.readAllLines(path, StandardCharsets.US_ASCII);
      for (String row : rows.subList(Math.min(1, rows.size()), rows.size())) {
        String[] fields = row.trim().split("\\s+");
        if (fields.length < 10) continue;
        if (!tableEndpoint(fields[1], peerAddress, peer.getPort())
            || !tableEndpoint(fields[2], localAddress, local.getPort())) {
          continue;
        }
        long inode = Long.parseLong(fields[9]);
        if (inode == 0) continue;
        if (found != 0 && found != inode) return 0;
        found = inode;
      }
    }
    return found;
  }

  /**
   * Whether a TCP table's "ADDRESS:PORT" is this address and port. The address is printed as
   * 32-bit words in the host's byte order; an IPv4-mapped IPv6 address stands for its IPv4 one.
   */
  private static boolean tableEndpoint(String field, byte[] address, int port) {
    int colon = field.indexOf(':');
    if (colon < 0 || (colon != 8 && colon != 32) || Integer.parseInt(field.substring(colon + 1), 16) != port) {
      return false;
    }
    ByteBuffer bytes = ByteBuffer.allocate(colon / 2).order(ByteOrder.nativeOrder());
    for (int word = 0; word < colon; word += 8) bytes.putInt((int) Long.parseLong(field.substring(word, word + 8), 16));
    return Arrays.equals(unmapped(bytes.array()), unmapped(address));
  }

  private static byte[] unmapped(byte[] address) {
    if (address.length != 16) return address;
    for (int i = 0; i < 10; i++) {
      if (address[i] != 0) return address;
    }
    if (address[10] != (byte) 0xff || address[11] != (byte) 0xff) return address;
    return Arrays.copyOfRange(address, 12, 16);
  }

  /** The parent and start time of a child of the broker; null when `pid` is no child of it. */
  private String brokerChildInstance(long pid) {
    String stat;
    try {
      stat = new String(Files.readAllBytes(Paths.get("/proc/" + pid + "/stat")), StandardCharsets.US_ASCII);
    } catch (IOException gone) {
      return null;
    }
    int end = stat.lastIndexOf(')');
    if (end < 0) return null;
    String[] fields = stat.substring(end + 2).trim().split(" ");
    // After the name: state, parent, ..., the start time (the 20th field after the name).
    if (fields.length < 20 || !fields[1].equals(Long.toString(broker))) return null;
    return fields[1] + ":" + fields[19];
  }

  /** Whether the process's arguments hold the builder's endpoint: "127.0.0.1", this port, this session. */
  private boolean namesEndpoint(long pid, int port) throws IOException {
    byte[] raw = Files.readAllBytes(Paths.get("/proc/" + pid + "/cmdline"));
    String[] arguments = new String(raw, StandardCharsets.UTF_8).split("\0", -1);
    for (int i = 0; i + 2 < arguments.length; i++) {
      if (arguments[i].equals("127.0.0.1") && arguments[i + 1].equals(Integer.toString(port))
          && arguments[i + 2].equalsIgnoreCase(sessionId.toString())) {
        return true;
      }
    }
    return false;
  }

  private static boolean holdsDescriptor(long pid, String target) throws IOException {
    try (DirectoryStream<Path> descriptors = Files.newDirectoryStream(Paths.get("/proc/" + pid + "/fd"))) {
      for (Path descriptor : descriptors) {
        try {
          if (Files.readSymbolicLink(descriptor).toString().equals(target)) return true;
        } catch (IOException closed) {
          // Closed while listed.
        }
      }
    }
    return false;
  }

  /** The builder's side: every message of its one connection, on the one serving thread. */
  private final class Handler extends SimpleChannelInboundHandler<Message> {
    @Override
    protected void channelRead0(ChannelHandlerContext context, Message message) {
      Message.UUID session = message.getSessionId();
      if (session.getMostSigBits() != sessionId.getMostSignificantBits()
          || session.getLeastSigBits() != sessionId.getLeastSignificantBits()) {
        fail("JPS session mismatch");
        context.close();
        return;
      }
      if (message.getType() == Message.Type.FAILURE) {
        fail(message.getFailure().getDescription());
        return;
      }
      if (message.getType() != Message.Type.BUILDER_MESSAGE) return;
      BuilderMessage builder = message.getBuilderMessage();
      // An if chain rather than a switch on the builder's enum, which would add a synthetic class.
      BuilderMessage.Type type = builder.getType();
      if (type == BuilderMessage.Type.PARAM_REQUEST) {
        if (!jps.compareAndSet(null, context)) {
          fail("duplicate JPS PARAM_REQUEST");
          return;
        }
        emit("READY");
        ready.countDown();
      } else if (type == BuilderMessage.Type.COMPILE_MESSAGE) {
        diagnostic(builder.getCompileMessage());
      } else if (type == BuilderMessage.Type.CONSTANT_SEARCH_TASK) {
        searchConstant(context, builder.getConstantSearchTask());
      } else if (type == BuilderMessage.Type.BUILD_EVENT) {
        BuildEvent event = builder.getBuildEvent();
        if (event.getEventType() == BuildEvent.Type.BUILD_COMPLETED) completed(event);
      }
    }

    @Override
    public void channelInactive(ChannelHandlerContext context) {
      if (!terminal.get()) fail("JPS channel closed before a terminal build event");
    }

    @Override
    public void exceptionCaught(ChannelHandlerContext context, Throwable cause) {
      fail(describe(cause));
      context.close();
    }
  }

  /** The controller knows no constants: every search is answered at once, unsuccessfully. */
  private void searchConstant(ChannelHandlerContext context, ConstantSearchTask task) {
    ConstantSearchResult result = ConstantSearchResult.newBuilder()
        .setOwnerClassName(task.getOwnerClassName())
        .setFieldName(task.getFieldName())
        .setIsSuccessful(false)
        .build();
    context.writeAndFlush(CmdlineProtoUtil.toMessage(sessionId,
        ControllerMessage.newBuilder()
            .setType(ControllerMessage.Type.CONSTANT_SEARCH_RESULT)
            .setConstantSearchResult(result)
            .build()));
  }

  private void diagnostic(CompileMessage message) {
    if (message.getKind() == CompileMessage.Kind.ERROR) compilerError.set(true);
    if (message.getText().isEmpty()) return;
    emit("DIAGNOSTIC\t" + message.getKind().name() + "\t" + (message.hasLine() ? message.getLine() : -1) + "\t"
        + (message.hasColumn() ? message.getColumn() : -1) + "\t" + encode(message.getSourceFilePath()) + "\t"
        + encode(message.getText()));
  }

  private void completed(BuildEvent event) {
    if (terminal.get()) return;
    String completion = event.getCompletionStatus().name();
    if (compilerError.get() && (completion.equals("SUCCESS") || completion.equals("UP_TO_DATE"))) {
      completion = "ERRORS";
    }
    if (!terminal.compareAndSet(false, true)) return;
    emit("RESULT\t" + completion);
    done.countDown();
  }

  /** The one FAILURE line, unless a terminal line was already written. */
  private void fail(String text) {
    if (!terminal.compareAndSet(false, true)) return;
    emit("FAILURE\t" + encode(text));
    done.countDown();
    // A command loop waiting for the handshake ends too.
    ready.countDown();
  }

  private static String describe(Throwable error) {
    String message = error.getMessage();
    return message == null ? error.getClass().getName() : error.getClass().getName() + ": " + message;
  }

  private static String encode(String text) {
    return Base64.getUrlEncoder().withoutPadding().encodeToString(text.getBytes(StandardCharsets.UTF_8));
  }

  private static String decode(String field) {
    return new String(Base64.getUrlDecoder().decode(field), StandardCharsets.UTF_8);
  }

  /** One whole line per write, flushed, whichever thread reports it. */
  private static void emit(String line) {
    synchronized (System.out) {
      System.out.print(PREFIX + line + "\n");
      System.out.flush();
    }
  }

  // ---- The builder's write attestation: launcher, event streams, native capture, memory ----

  /** The C library through JNA, with the numbers of the JVM's architecture. */
  static final class AttestationLibc {
    static final boolean AARCH64 = arch().equals("aarch64") || arch().equals("arm64");
    static final boolean X86_64 = arch().equals("amd64") || arch().equals("x86_64");
    static final int O_RDONLY = 0;
    static final int O_WRONLY = 1;
    static final int O_ACCMODE = 3;
    static final int O_CREAT = 0x40;
    static final int O_EXCL = 0x80;
    static final int O_NOFOLLOW = AARCH64 ? 0x8000 : 0x20000;
    static final int O_CLOEXEC = 0x80000;
    static final int F_GETFD = 1;
    static final int F_SETFD = 2;
    static final int F_GETFL = 3;
    static final int FD_CLOEXEC = 1;
    static final int AT_SYMLINK_NOFOLLOW = 0x100;
    static final int MSG_NOSIGNAL = 0x4000;
    static final int SHUT_RDWR = 2;
    static final int EINTR = 4;
    static final int S_IFMT = 0170000;
    static final int S_IFREG = 0100000;
    static final int S_IFDIR = 0040000;
    private static volatile NativeLibrary library;

    private AttestationLibc() {}

    static String arch() {
      return System.getProperty("os.arch", "");
    }

    static Function function(String name) {
      NativeLibrary c = library;
      if (c == null) {
        synchronized (AttestationLibc.class) {
          if (library == null) library = NativeLibrary.getInstance("c");
          c = library;
        }
      }
      return c.getFunction(name);
    }

    static int call(String name, Object... arguments) {
      return function(name).invokeInt(arguments);
    }

    static long callLong(String name, Object... arguments) {
      return function(name).invokeLong(arguments);
    }

    /** A NUL-terminated UTF-8 copy: file names never depend on the JVM's default encoding. */
    static byte[] cString(String text) {
      byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
      return Arrays.copyOf(bytes, bytes.length + 1);
    }

    static int errno() {
      return Native.getLastError();
    }

    static int geteuid() {
      return call("geteuid");
    }

    static FileIdentity fstat(int descriptor) throws IOException {
      Memory record = new Memory(256);
      if (call("fstat", descriptor, record) != 0) throw new IOException("fstat failed: errno " + errno());
      return FileIdentity.of(record);
    }

    static FileIdentity fstatat(int directory, String name, int flags) throws IOException {
      Memory record = new Memory(256);
      if (call("fstatat", directory, cString(name), record, flags) != 0) {
        throw new IOException("fstatat failed: errno " + errno());
      }
      return FileIdentity.of(record);
    }

    static void setCloseOnExec(int descriptor) throws IOException {
      int flags = call("fcntl", descriptor, F_GETFD, 0);
      if (flags < 0 || call("fcntl", descriptor, F_SETFD, flags | FD_CLOEXEC) != 0
          || (call("fcntl", descriptor, F_GETFD, 0) & FD_CLOEXEC) == 0) {
        throw new IOException("fcntl failed: errno " + errno());
      }
    }

    /** Linux's makedev of a /proc/self/maps "major:minor" device. */
    static long makedev(long major, long minor) {
      return ((major & 0xfffL) << 8) | ((major & ~0xfffL) << 32) | (minor & 0xffL) | ((minor & ~0xffL) << 12);
    }
  }

  /** A file's identity from the kernel's stat record. */
  static final class FileIdentity {
    final long device;
    final long inode;
    final int mode;
    final long links;
    final int owner;
    final long size;
    final long modifiedSeconds;
    final long modifiedNanos;
    final long changedSeconds;
    final long changedNanos;

    private FileIdentity(long device, long inode, int mode, long links, int owner, long size, long[] times) {
      this.device = device;
      this.inode = inode;
      this.mode = mode;
      this.links = links;
      this.owner = owner;
      this.size = size;
      this.modifiedSeconds = times[0];
      this.modifiedNanos = times[1];
      this.changedSeconds = times[2];
      this.changedNanos = times[3];
    }

    static FileIdentity of(Pointer record) throws IOException {
      if (!AttestationLibc.X86_64 && !AttestationLibc.AARCH64) throw new IOException("unsupported stat layout");
      long device = record.getLong(0);
      long inode = record.getLong(8);
      int mode;
      long links;
      int owner;
      if (AttestationLibc.X86_64) {
        links = record.getLong(16);
        mode = record.getInt(24);
        owner = record.getInt(28);
      } else {
        mode = record.getInt(16);
        links = Integer.toUnsignedLong(record.getInt(20));
        owner = record.getInt(24);
      }
      long[] times = {record.getLong(88), record.getLong(96), record.getLong(104), record.getLong(112)};
      return new FileIdentity(device, inode, mode, links, owner, record.getLong(48), times);
    }

    boolean isRegular() {
      return (mode & AttestationLibc.S_IFMT) == AttestationLibc.S_IFREG;
    }

    boolean isDirectory() {
      return (mode & AttestationLibc.S_IFMT) == AttestationLibc.S_IFDIR;
    }

    boolean sameNode(FileIdentity other) {
      return device == other.device && inode == other.inode;
    }

    boolean sameFile(FileIdentity other) {
      return sameNode(other) && mode == other.mode && links == other.links && owner == other.owner
          && size == other.size && modifiedSeconds == other.modifiedSeconds && modifiedNanos == other.modifiedNanos
          && changedSeconds == other.changedSeconds && changedNanos == other.changedNanos;
    }
  }

  /**
   * The builder's binding of the event-capture library: loaded only from the descriptor the broker
   * passed, proved to be exactly that verified file, and kept for the life of the process so that
   * its code is never unmapped under a late callback.
   */
  static final class VelmoraNativeEventCapture {
    static final int BATCH_BYTES = 65_536;
    static final long LIBRARY_BOUND = 4_194_304L;
    static final int MINIMUM_LIBRARY_BYTES = 32;
    private static final String PREFIX = "vl_event_capture";
    private static VelmoraNativeEventCapture bound;

    final int descriptor;
    private final NativeLibrary library;
    private final Map<String, Function> functions = new HashMap<>();
    final Pointer callback;

    private VelmoraNativeEventCapture(int descriptor, NativeLibrary library, Pointer callback) {
      this.descriptor = descriptor;
      this.library = library;
      this.callback = callback;
    }

    static VelmoraNativeEventCapture bind(int descriptor, String sha256) throws IOException {
      boolean linux = System.getProperty("os.name", "").equals("Linux");
      if (!linux || !"64".equals(System.getProperty("sun.arch.data.model")) || descriptor <= 2
          || !sha256.matches("[0-9a-f]{64}")) {
        throw new IOException("native capture descriptor/host binding is invalid");
      }
      int status = AttestationLibc.call("fcntl", descriptor, AttestationLibc.F_GETFL, 0);
      if (status < 0 || (status & AttestationLibc.O_ACCMODE) != AttestationLibc.O_RDONLY) {
        throw new IOException("native capture descriptor is not read-only");
      }
      try {
        AttestationLibc.setCloseOnExec(descriptor);
      } catch (IOException failed) {
        throw new IOException("cannot protect native capture descriptor from inheritance", failed);
      }
      FileIdentity identity = boundedIdentity(descriptor);
      verifyContent(descriptor, identity, sha256);
      String path = "/dev/fd/" + descriptor;
      Map<String, Object> options = new HashMap<>();
      options.put(Library.OPTION_OPEN_FLAGS, 2);
      NativeLibrary library = NativeLibrary.getInstance(path, options);
      Pointer callback;
      try {
        callback = library.getGlobalVariableAddress(PREFIX + "_callback");
      } catch (UnsatisfiedLinkError missing) {
        throw new IOException("cannot identify native capture image", missing);
      }
      long[] mapped = mappedImage(Pointer.nativeValue(callback));
      if (mapped[0] != identity.device || mapped[1] != identity.inode) {
        throw new IOException("native capture loaded a different file identity");
      }
      VelmoraNativeEventCapture binding = new VelmoraNativeEventCapture(descriptor, library, callback);
      for (String name : new String[] {"create", "destroy", "dispatch_queue", "dispatch_barrier",
          "dispatch_barrier_status", "fail", "wait", "take", "ack", "diagnostics", "snapshot", "start", "flush",
          "stop"}) {
        binding.functions.put(name, NativeLibrary.getInstance(path, options).getFunction(PREFIX + "_" + name));
      }
      FileIdentity after = boundedIdentity(descriptor);
      try {
        verifyContent(descriptor, after, sha256);
      } catch (IOException changed) {
        throw new IOException("native capture file changed during loading", changed);
      }
      if (!after.sameFile(identity)) throw new IOException("native capture file changed during loading");
      synchronized (VelmoraNativeEventCapture.class) {
        if (bound != null) throw new IOException("native capture image already bound in this JVM");
        bound = binding;
      }
      return binding;
    }

    private static FileIdentity boundedIdentity(int descriptor) throws IOException {
      FileIdentity identity = AttestationLibc.fstat(descriptor);
      if (!identity.isRegular() || (identity.mode & 07777) != 0600 || identity.links != 1
          || identity.owner != AttestationLibc.geteuid() || identity.size < MINIMUM_LIBRARY_BYTES
          || identity.size > LIBRARY_BOUND) {
        throw new IOException("native capture is not a bounded owner-only regular file");
      }
      return identity;
    }

    private static void verifyContent(int descriptor, FileIdentity identity, String sha256) throws IOException {
      MessageDigest digest = attestationSha256();
      Memory chunk = new Memory(BATCH_BYTES);
      long offset = 0;
      while (offset < identity.size) {
        int want = (int) Math.min(BATCH_BYTES, identity.size - offset);
        long read = AttestationLibc.callLong("pread", descriptor, chunk, (long) want, offset);
        if (offset == 0 && read >= 0 && read < MINIMUM_LIBRARY_BYTES) {
          throw new IOException("native capture header is truncated");
        }
        if (read != want) throw new IOException("native capture read failed");
        byte[] bytes = chunk.getByteArray(0, want);
        if (offset == 0) checkElfHeader(bytes);
        digest.update(bytes);
        offset += want;
      }
      if (AttestationLibc.callLong("pread", descriptor, chunk, 1L, offset) != 0) {
        throw new IOException("native capture artifact grew during read");
      }
      if (!attestationHex(digest.digest()).equals(sha256)) throw new IOException("native capture artifact digest mismatch");
    }

    private static void checkElfHeader(byte[] header) throws IOException {
      boolean elf = header[0] == 0x7f && header[1] == 'E' && header[2] == 'L' && header[3] == 'F';
      int type = (header[16] & 0xff) | (header[17] & 0xff) << 8;
      int machine = (header[18] & 0xff) | (header[19] & 0xff) << 8;
      int expected = AttestationLibc.X86_64 ? 62 : AttestationLibc.AARCH64 ? 183 : -1;
      if (!elf || header[4] != 2 || header[5] != 1 || type != 3 || machine != expected) {
        throw new IOException("native capture does not match this JVM architecture");
      }
    }

    /** The device and inode of the file mapping that holds `address`, from /proc/self/maps. */
    private static long[] mappedImage(long address) throws IOException {
      for (String line : Files.readAllLines(Paths.get("/proc/self/maps"), StandardCharsets.UTF_8)) {
        String[] fields = line.trim().split("\\s+", 6);
        if (fields.length < 5) continue;
        String[] range = fields[0].split("-");
        long start = Long.parseUnsignedLong(range[0], 16);
        long end = Long.parseUnsignedLong(range[1], 16);
        if (Long.compareUnsigned(address, start) < 0 || Long.compareUnsigned(address, end) >= 0) continue;
        String[] device = fields[3].split(":");
        long inode = Long.parseLong(fields[4]);
        if (inode == 0) break;
        return new long[] {AttestationLibc.makedev(Long.parseLong(device[0], 16), Long.parseLong(device[1], 16)),
            inode};
      }
      throw new IOException("cannot identify native capture image");
    }

    Function function(String name) {
      return functions.get(name);
    }

    Reader newReader() throws IOException {
      Pointer context = function("create").invokePointer(new Object[0]);
      if (context == null) throw new IOException("cannot allocate bounded native capture");
      return new Reader(context);
    }

    /** One record of a batch, as the sink receives it. */
    interface Sink {
      void record(long id, int flags, String path) throws Exception;

      void flush() throws Exception;
    }

    /** One capture context: polling, acknowledgement, barriers, diagnostics, destruction. */
    final class Reader {
      final Pointer context;
      private final Memory buffer = new Memory(BATCH_BYTES);
      private long reduced;
      private boolean destroyed;
      private boolean waiting;
      private long barrierTicket;

      Reader(Pointer context) {
        this.context = context;
      }

      synchronized Pointer dispatchQueue() throws IOException {
        if (destroyed) throw new IOException("native capture context is retired");
        Pointer queue = function("dispatch_queue").invokePointer(new Object[] {context});
        if (queue == null) throw new IOException("native event dispatch queue is unavailable");
        return queue;
      }

      void awaitDispatchBarrier(long deadline) throws IOException {
        if (Thread.currentThread().isInterrupted() || System.nanoTime() - deadline >= 0) {
          throw new IOException("native dispatch barrier deadline/interruption before enqueue");
        }
        long ticket;
        synchronized (this) {
          if (barrierTicket != 0 || destroyed) throw new IOException("native dispatch barrier overlaps or remains unproved");
          LongByReference out = new LongByReference();
          if (function("dispatch_barrier").invokeInt(new Object[] {context, out}) != 0 || out.getValue() <= 0) {
            throw new IOException("native dispatch barrier could not be queued");
          }
          ticket = barrierTicket = out.getValue();
        }
        for (;;) {
          synchronized (this) {
            if (barrierTicket != ticket) throw new IOException("native dispatch barrier identity changed");
            int status = function("dispatch_barrier_status").invokeInt(new Object[] {context, ticket});
            if (status == 0 && System.nanoTime() - deadline < 0) {
              barrierTicket = 0;
              return;
            }
            if (status != 0 && status != 1) throw new IOException("native dispatch barrier failed");
          }
          if (System.nanoTime() - deadline >= 0) throw new IOException("native dispatch barrier timed out");
          try {
            Thread.sleep(1);
          } catch (InterruptedException interrupted) {
            Thread.currentThread().interrupt();
            throw new IOException("native dispatch barrier interrupted");
          }
        }
      }

      void awaitInput() throws IOException {
        synchronized (this) {
          if (destroyed || waiting) throw new IOException("native capture context is retired or already waiting");
          waiting = true;
        }
        int result;
        try {
          result = function("wait").invokeInt(new Object[] {context});
        } finally {
          synchronized (this) {
            waiting = false;
          }
        }
        if (result != 0 && result != 1) throw new IOException("native capture wait failed");
      }

      /** Reduces one batch into the sink; the number of records (0 when nothing waited). */
      int poll(Sink sink) throws Exception {
        byte[] batch;
        long ticket;
        synchronized (this) {
          if (destroyed) throw new IOException("native capture context is retired");
          IntByReference length = new IntByReference();
          LongByReference out = new LongByReference();
          int result = function("take").invokeInt(new Object[] {context, buffer, BATCH_BYTES, length, out});
          if (result == 1) return 0;
          if (result != 0) throw new IOException("native capture overflow, invalid ticket or lost continuity");
          if (length.getValue() < 16 || length.getValue() > BATCH_BYTES) {
            throw new IOException("native capture batch is invalid");
          }
          batch = buffer.getByteArray(0, length.getValue());
          ticket = out.getValue();
        }
        ByteBuffer records = ByteBuffer.wrap(batch).order(ByteOrder.LITTLE_ENDIAN);
        CharsetDecoder decoder = StandardCharsets.UTF_8.newDecoder()
            .onMalformedInput(CodingErrorAction.REPORT).onUnmappableCharacter(CodingErrorAction.REPORT);
        int count = 0;
        while (records.hasRemaining()) {
          if (records.remaining() < 16) throw new IOException("native capture record is truncated");
          int pathLength = records.getInt();
          int flags = records.getInt();
          long id = records.getLong();
          if (pathLength <= 0 || pathLength > records.remaining() || id <= 0) {
            throw new IOException("native capture record bounds/id are invalid");
          }
          ByteBuffer path = records.slice();
          path.limit(pathLength);
          records.position(records.position() + pathLength);
          sink.record(id, flags, decoder.decode(path).toString());
          count++;
        }
        if (reduced > Long.MAX_VALUE - count || ticket != reduced + count) {
          throw new IOException("native capture reduction ticket is inconsistent");
        }
        sink.flush();
        synchronized (this) {
          if (function("ack").invokeInt(new Object[] {context, ticket}) != 0) {
            throw new IOException("native capture reduction acknowledgement failed");
          }
          reduced = ticket;
        }
        return count;
      }

      synchronized String diagnostics() {
        try {
          if (destroyed) return "unavailable=retired";
          Memory values = new Memory(29 * 8L);
          int result = function("diagnostics").invokeInt(new Object[] {context, values, 29});
          if (result == 1) return "unavailable=busy";
          long[] v = values.getLongArray(0, 29);
          if (result != 0 || v[0] != 2) return "unavailable=native";
          for (long value : v) {
            if (value < 0) return "unavailable=counter_range";
          }
          StringBuilder text = new StringBuilder("basis=native_callback failed=").append(v[1]).append(" started=")
              .append(v[2]).append(" completed=").append(v[3]).append(" input_events=").append(v[4])
              .append(" max_callback_events=").append(v[14]);
          if (v[15] == 1) {
            text.append(" total_us=").append(v[5] / 1000).append(" max_us=").append(v[6] / 1000)
                .append(" active_us=").append(v[7] / 1000).append(" max_idle_gap_us=").append(v[8] / 1000);
          } else {
            text.append(" timing=unavailable");
          }
          text.append(" queued_bytes=").append(v[9]).append(" high_water_bytes=").append(v[10])
              .append(" in_flight_bytes=").append(v[13]).append(" captured=").append(v[11]).append(" acknowledged=")
              .append(v[12]);
          if (v[16] == 0) {
            text.append(" first_fatal=none");
          } else {
            text.append(" first_fatal={flags=").append(v[17]).append(" id=").append(v[18]).append(" callback=")
                .append(v[19]).append(" count=").append(v[20]);
            if (v[27] == 1) {
              text.append(" preceding_idle_us=").append(v[21] / 1000).append(" previous_callback_us=")
                  .append(v[22] / 1000);
            } else {
              text.append(" preceding_timing=unavailable");
            }
            text.append(" previous_count=").append(v[23]).append(" captured=").append(v[24]).append(" acknowledged=")
                .append(v[25]).append(" queued_bytes=").append(v[26]).append(" event_index=").append(v[28])
                .append("}");
          }
          return text.toString();
        } catch (RuntimeException | Error failed) {
          return "unavailable=getter";
        }
      }

      /** The enqueued and acknowledged counts. */
      synchronized long[] snapshot() throws IOException {
        if (destroyed) throw new IOException("native capture context is retired");
        LongByReference enqueued = new LongByReference();
        LongByReference acknowledged = new LongByReference();
        int result = function("snapshot").invokeInt(new Object[] {context, enqueued, acknowledged});
        if (result != 0 || enqueued.getValue() < 0 || acknowledged.getValue() < 0
            || acknowledged.getValue() > enqueued.getValue()) {
          throw new IOException("native capture snapshot is poisoned or inconsistent");
        }
        return new long[] {enqueued.getValue(), acknowledged.getValue()};
      }

      void fail() {
        synchronized (this) {
          if (destroyed) return;
        }
        function("fail").invokeVoid(new Object[] {context});
      }

      synchronized void destroy() throws IOException {
        if (destroyed) return;
        if (waiting) throw new IOException("native capture consumer has not joined");
        if (barrierTicket != 0) throw new IOException("native dispatch queue has not settled");
        if (function("destroy").invokeInt(new Object[] {context}) != 0) {
          throw new IOException("native capture destruction refused outstanding work");
        }
        destroyed = true;
      }
    }
  }

  /** The resident bytes only this process holds: private anonymous memory, never a footprint. */
  static final class VelmoraResidentMemory {
    static final long BUDGET_NANOS = 75_000_000L;
    static final int REGION_LIMIT = 8_192;
    private static volatile String lastReason = "none";
    private static final AtomicBoolean reported = new AtomicBoolean();

    private VelmoraResidentMemory() {}

    static final class Unavailable extends Exception {
      private static final long serialVersionUID = 1L;
      final String code;

      Unavailable(String code) {
        super(code, null, false, false);
        this.code = code;
      }
    }

    static String lastUnavailableReason() {
      return lastReason;
    }

    static long sampleUniqueResidentBytes() {
      String code;
      try {
        return sample();
      } catch (Unavailable unavailable) {
        code = unavailable.code;
      } catch (LinkageError linkage) {
        code = "native_linkage";
      } catch (Exception | Error other) {
        code = "native_exception";
      }
      lastReason = code;
      if (reported.compareAndSet(false, true)) System.err.println("VLJPS_RESIDENT_UNAVAILABLE reason=" + code);
      return -1;
    }

    private static void budget(long start) throws Unavailable {
      if (System.nanoTime() - start > BUDGET_NANOS || Thread.currentThread().isInterrupted()) {
        throw new Unavailable("budget");
      }
    }

    // Anonymous private mappings (no file behind them) of /proc/self/smaps: their private clean
    // and dirty pages are resident in this process alone.
    private static long sample() throws Exception {
      long start = System.nanoTime();
      if (!System.getProperty("os.name", "").equals("Linux") || !"64".equals(System.getProperty("sun.arch.data.model"))) {
        throw new Unavailable("unsupported_abi");
      }
      long total = 0;
      int regions = 0;
      boolean anonymous = false;
      try (BufferedReader smaps = Files.newBufferedReader(Paths.get("/proc/self/smaps"), StandardCharsets.US_ASCII)) {
        for (String line = smaps.readLine(); line != null; line = smaps.readLine()) {
          int colon = line.indexOf(':');
          int dash = line.indexOf('-');
          if (dash > 0 && (colon < 0 || dash < colon)) {
            budget(start);
            if (++regions > REGION_LIMIT) throw new Unavailable("region_limit");
            String[] fields = line.split("\\s+", 6);
            if (fields.length < 5) throw new Unavailable("top_query");
            String name = fields.length == 6 ? fields[5] : "";
            anonymous = fields[1].length() == 4 && fields[1].charAt(3) == 'p' && fields[4].equals("0")
                && (name.isEmpty() || name.equals("[heap]") || name.equals("[stack]") || name.startsWith("[anon"));
            continue;
          }
          if (!anonymous || !(line.startsWith("Private_Clean:") || line.startsWith("Private_Dirty:"))) continue;
          String[] fields = line.trim().split("\\s+");
          if (fields.length != 3 || !fields[2].equals("kB")) throw new Unavailable("resident_count");
          long kib = Long.parseLong(fields[1]);
          if (kib < 0 || kib > Long.MAX_VALUE / 1024 || total > Long.MAX_VALUE - kib * 1024) {
            throw new Unavailable("resident_count");
          }
          total += kib * 1024;
        }
      } catch (IOException unreadable) {
        throw new Unavailable("top_query");
      }
      budget(start);
      return total;
    }
  }

  /** The builder's Java heap use from its start to the end of the build; never requests a collection. */
  static final class VelmoraHeapTelemetry {
    static final long DRAIN_NANOS = 250_000_000L;
    static final long SAMPLE_MILLIS = 100;
    static final int MAX_COLLECTORS = 16;

    private final List<String> pools;
    private final List<Collector> collectors = new ArrayList<>();
    private long startNanos;
    private Thread sampler;
    private boolean stopped;
    private boolean finishing;
    private boolean closed;
    private boolean valid = true;
    private long peakUsed;
    private long peakAfterCollection;
    private long collectionsSeen;
    private long samples;

    private final class Collector implements NotificationListener {
      final GarbageCollectorMXBean bean;
      final NotificationEmitter emitter;
      final String name;
      final long baselineCount;
      final long baselineTime;
      long observed;
      long lastCount;
      long lastTime;
      boolean installed;

      Collector(GarbageCollectorMXBean bean) {
        this.bean = bean;
        this.emitter = (NotificationEmitter) bean;
        this.name = bean.getName();
        this.baselineCount = lastCount = bean.getCollectionCount();
        this.baselineTime = lastTime = bean.getCollectionTime();
      }

      @Override
      public void handleNotification(Notification notification, Object handback) {
        notifyCollection(this, notification);
      }
    }

    private VelmoraHeapTelemetry(List<String> pools) {
      this.pools = pools;
    }

    static VelmoraHeapTelemetry startOptional() {
      VelmoraHeapTelemetry telemetry = null;
      try {
        List<String> pools = new ArrayList<>();
        for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
          if (pool.getType() == MemoryType.HEAP) pools.add(pool.getName());
        }
        List<GarbageCollectorMXBean> beans = ManagementFactory.getGarbageCollectorMXBeans();
        if (pools.isEmpty() || beans.isEmpty() || beans.size() > MAX_COLLECTORS) return null;
        telemetry = new VelmoraHeapTelemetry(pools);
        Set<String> names = new HashSet<>();
        for (GarbageCollectorMXBean bean : beans) {
          if (!(bean instanceof NotificationEmitter) || bean.getName() == null || bean.getName().isEmpty()
              || !names.add(bean.getName()) || bean.getCollectionCount() < 0 || bean.getCollectionTime() < 0) {
            return null;
          }
          telemetry.collectors.add(telemetry.new Collector(bean));
        }
        telemetry.startNanos = System.nanoTime();
        for (Collector collector : telemetry.collectors) {
          collector.emitter.addNotificationListener(collector, null, null);
          collector.installed = true;
        }
        for (Collector collector : telemetry.collectors) {
          if (collector.bean.getCollectionCount() != collector.baselineCount
              || collector.bean.getCollectionTime() != collector.baselineTime) {
            telemetry.close();
            return null;
          }
        }
        if (!telemetry.sample()) {
          telemetry.close();
          return null;
        }
        VelmoraHeapTelemetry running = telemetry;
        running.sampler = new Thread(running::sampleLoop, "velmora-heap-telemetry");
        running.sampler.setDaemon(true);
        running.sampler.start();
        return running;
      } catch (Exception | Error failed) {
        if (telemetry != null) telemetry.close();
        return null;
      }
    }

    private void sampleLoop() {
      try {
        for (;;) {
          synchronized (this) {
            if (stopped || !valid) return;
          }
          if (!sample()) return;
          Thread.sleep(SAMPLE_MILLIS);
        }
      } catch (InterruptedException interrupted) {
        // Stopped by close.
      }
    }

    private long usedHeap() {
      long used = 0;
      for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
        if (!pools.contains(pool.getName())) continue;
        long value = pool.getUsage().getUsed();
        if (value < 0) return -1;
        used += value;
      }
      return used;
    }

    private synchronized boolean sample() {
      if (stopped || !valid) return false;
      long used = ManagementFactory.getMemoryMXBean().getHeapMemoryUsage().getUsed();
      if (used < 0) {
        valid = false;
        return false;
      }
      peakUsed = Math.max(peakUsed, used);
      samples++;
      return true;
    }

    private synchronized void notifyCollection(Collector collector, Notification notification) {
      try {
        if (stopped || !valid) return;
        if (!GarbageCollectionNotificationInfo.GARBAGE_COLLECTION_NOTIFICATION.equals(notification.getType())) return;
        GarbageCollectionNotificationInfo info =
            GarbageCollectionNotificationInfo.from((CompositeData) notification.getUserData());
        long id = info.getGcInfo().getId();
        if (!collector.name.equals(info.getGcName()) || id <= 0) {
          valid = false;
          return;
        }
        if (id <= collector.baselineCount) return;
        if (id != collector.baselineCount + collector.observed + 1) {
          valid = false;
          return;
        }
        long before = 0;
        long after = 0;
        for (String pool : pools) {
          MemoryUsage usedBefore = info.getGcInfo().getMemoryUsageBeforeGc().get(pool);
          MemoryUsage usedAfter = info.getGcInfo().getMemoryUsageAfterGc().get(pool);
          if (usedBefore == null || usedAfter == null || usedBefore.getUsed() < 0 || usedAfter.getUsed() < 0) {
            valid = false;
            return;
          }
          before += usedBefore.getUsed();
          after += usedAfter.getUsed();
        }
        peakUsed = Math.max(peakUsed, Math.max(before, after));
        peakAfterCollection = Math.max(peakAfterCollection, after);
        collector.observed++;
        collectionsSeen++;
      } catch (RuntimeException | Error failed) {
        valid = false;
      } finally {
        notifyAll();
      }
    }

    private String finish(long terminalDeadline) throws InterruptedException {
      synchronized (this) {
        if (!valid || stopped || finishing) return "unavailable";
        finishing = true;
        long drainDeadline = System.nanoTime() + Math.min(DRAIN_NANOS, Math.max(0, terminalDeadline - System.nanoTime()));
        for (;;) {
          if (Thread.currentThread().isInterrupted()) throw new InterruptedException();
          if (System.nanoTime() - drainDeadline >= 0) return "unavailable";
          long[] first = counters();
          if (first == null) return "unavailable";
          long used = usedHeap();
          if (used < 0) return "unavailable";
          peakUsed = Math.max(peakUsed, used);
          samples++;
          long maximum = ManagementFactory.getMemoryMXBean().getHeapMemoryUsage().getMax();
          long[] second = counters();
          if (second == null || !valid) return "unavailable";
          boolean complete = Arrays.equals(first, second);
          long collectionMillis = 0;
          for (int i = 0; i < collectors.size(); i++) {
            Collector collector = collectors.get(i);
            complete &= collector.observed == second[2 * i] - collector.baselineCount;
            collectionMillis += second[2 * i + 1] - collector.baselineTime;
          }
          if (complete) {
            stopped = true;
            long elapsed = (System.nanoTime() - startNanos) / 1_000_000L;
            if (maximum <= 0 || peakUsed <= 0 || peakUsed > maximum || peakAfterCollection > peakUsed || elapsed <= 0
                || samples <= 0) {
              return "unavailable";
            }
            return maximum + "\t" + peakUsed + "\t" + peakAfterCollection + "\t" + collectionsSeen + "\t"
                + collectionMillis + "\t" + elapsed + "\t" + samples;
          }
          wait(10);
        }
      }
    }

    // Every collector's count and time; a value lower than the last read makes the telemetry invalid.
    private long[] counters() {
      long[] values = new long[collectors.size() * 2];
      for (int i = 0; i < collectors.size(); i++) {
        Collector collector = collectors.get(i);
        long count = collector.bean.getCollectionCount();
        long time = collector.bean.getCollectionTime();
        if (count < collector.lastCount || time < collector.lastTime) {
          valid = false;
          return null;
        }
        collector.lastCount = count;
        collector.lastTime = time;
        values[2 * i] = count;
        values[2 * i + 1] = time;
      }
      return values;
    }

    static String finishOptional(VelmoraHeapTelemetry telemetry, long terminalDeadline) {
      if (telemetry == null) return "unavailable";
      String result = "unavailable";
      try {
        result = telemetry.finish(terminalDeadline);
      } catch (InterruptedException interrupted) {
        Thread.currentThread().interrupt();
      } catch (Exception | Error failed) {
        result = "unavailable";
      }
      return telemetry.close() ? result : "unavailable";
    }

    static void closeOptional(VelmoraHeapTelemetry telemetry) {
      if (telemetry != null) telemetry.close();
    }

    boolean close() {
      synchronized (this) {
        if (closed) return true;
        closed = true;
        stopped = true;
        notifyAll();
      }
      if (sampler != null) sampler.interrupt();
      boolean clean = true;
      for (Collector collector : collectors) {
        if (!collector.installed) continue;
        try {
          collector.emitter.removeNotificationListener(collector);
        } catch (Exception failed) {
          clean = false;
        }
      }
      return clean;
    }
  }

  /** Maps the capture's reported paths onto the project, and project paths onto the wire. */
  static final class VelmoraEventPaths {
    final Path root;
    final Path deviceRelativeProject;

    VelmoraEventPaths(Path root, Path deviceRelativeProject) {
      this.root = root;
      this.deviceRelativeProject = deviceRelativeProject;
    }

    Path map(String reported) throws IOException {
      Path path = Paths.get(reported).normalize();
      if (!path.isAbsolute()) {
        if (!path.startsWith(deviceRelativeProject)) throw new IOException("native event escaped the device-relative project");
        path = root.resolve(deviceRelativeProject.relativize(path)).normalize();
      }
      if (!path.isAbsolute() || !path.startsWith(root)) throw new IOException("native event escaped the project root");
      return path;
    }

    String wirePath(Path path) throws IOException {
      if (path.equals(root)) return "";
      String text = path.toString();
      String prefix = root.toString() + "/";
      if (!text.startsWith(prefix)) throw new IOException("mapped event escaped the project root");
      return text.substring(prefix.length());
    }
  }

  /** The compact fixed-layout event packet ("VLBE"). */
  static final class VelmoraCompactEvents {
    static final int HEADER_BYTES = 110;
    static final int PRELOAD_HEADER_BYTES = 126;
    static final int PACKET_BOUND = 65_536;
    private final byte[] nonce;
    private final long sessionHigh;
    private final long sessionLow;
    private final byte[] generation;
    private final int pid;
    private final int textIdentityLength;

    VelmoraCompactEvents(String nonce, String session, String generation, long pid) throws IOException {
      if (!nonce.matches("[0-9a-f]{64}") || !generation.matches("[0-9a-f]{64}") || pid <= 1 || pid > 0xffffffffL) {
        throw new IOException("compact event identity is invalid");
      }
      UUID uuid = UUID.fromString(session);
      this.nonce = unhex(nonce);
      this.sessionHigh = uuid.getMostSignificantBits();
      this.sessionLow = uuid.getLeastSignificantBits();
      this.generation = unhex(generation);
      this.pid = (int) pid;
      this.textIdentityLength =
          BuildMainLauncher.VERSION.length() + nonce.length() + session.length() + generation.length() + Long.toString(pid).length() + 5;
    }

    /** A packet of the armed window, or of the preload phase when `phase` is given. */
    byte[] encode(boolean ignore, long sequence, long id, int flags, String path, String phase) throws IOException {
      if (sequence < 1 || id < 1) throw new IOException("compact event sequence/id is invalid");
      if (path.indexOf('\0') >= 0) throw new IOException("compact event path is malformed");
      if (!path.isEmpty()) {
        for (String part : path.split("/", -1)) {
          if (part.isEmpty() || part.equals(".") || part.equals("..")) throw new IOException("compact event path is malformed");
        }
      }
      byte[] bytes;
      try {
        ByteBuffer encoded = StandardCharsets.UTF_8.newEncoder().onMalformedInput(CodingErrorAction.REPORT)
            .onUnmappableCharacter(CodingErrorAction.REPORT).encode(CharBuffer.wrap(path));
        bytes = new byte[encoded.remaining()];
        encoded.get(bytes);
      } catch (CharacterCodingException invalid) {
        throw new IOException("compact event path is not UTF-8");
      }
      int header = phase == null ? HEADER_BYTES : PRELOAD_HEADER_BYTES;
      if (header + bytes.length >= PACKET_BOUND) throw new IOException("attestation packet exceeds its bound");
      long expanded = textIdentityLength + Long.toString(sequence).length() + 1 + (ignore ? 10 : 8) + 1
          + Long.toString(id).length() + 1 + Integer.toHexString(flags).length() + 1 + (bytes.length * 4L + 2) / 3
          + (phase == null ? 0 : 8 + 37);
      if (expanded >= PACKET_BOUND) throw new IOException("compact event expansion exceeds packet bound");
      ByteBuffer packet = ByteBuffer.allocate(header + bytes.length).order(ByteOrder.BIG_ENDIAN);
      int kind = (phase == null ? 0 : 2) + (ignore ? 1 : 0);
      packet.put((byte) 'V').put((byte) 'L').put((byte) 'B').put((byte) 'E').put((byte) 1).put((byte) kind);
      packet.put(nonce).putLong(sessionHigh).putLong(sessionLow).put(generation).putInt(pid).putLong(sequence)
          .putLong(id).putInt(flags);
      if (phase != null) {
        UUID uuid = UUID.fromString(phase);
        packet.putLong(uuid.getMostSignificantBits()).putLong(uuid.getLeastSignificantBits());
      }
      packet.put(bytes);
      return packet.array();
    }

    private static byte[] unhex(String text) {
      byte[] out = new byte[text.length() / 2];
      for (int i = 0; i < out.length; i++) out[i] = (byte) Integer.parseInt(text.substring(2 * i, 2 * i + 2), 16);
      return out;
    }
  }

  /** Counts of callbacks, events and sends, and their times, for the drain diagnostic. */
  static final class VelmoraAttestationDrainMetrics {
    long callbacks;
    long events;
    long sends;
    long bytes;
    long callbackTotalNanos;
    long callbackMaxNanos;
    long sendTotalNanos;
    long sendMaxNanos;
    long callbackStart;
    long lastCallbackEnd;

    synchronized void callback(long start, long end, long count) {
      callbacks++;
      events += count;
      callbackTotalNanos += end - start;
      callbackMaxNanos = Math.max(callbackMaxNanos, end - start);
      lastCallbackEnd = end;
    }

    synchronized void send(long start, long end, long count) {
      sends++;
      bytes += count;
      sendTotalNanos += end - start;
      sendMaxNanos = Math.max(sendMaxNanos, end - start);
    }

    synchronized String text() {
      return "callbacks=" + callbacks + " events=" + events + " callback_total_ms=" + callbackTotalNanos / 1_000_000
          + " callback_max_ms=" + callbackMaxNanos / 1_000_000 + " sends=" + sends + " bytes=" + bytes
          + " send_total_ms=" + sendTotalNanos / 1_000_000 + " send_max_ms=" + sendMaxNanos / 1_000_000;
    }

    synchronized String timing() {
      long now = System.nanoTime();
      if (callbackStart != 0) return "active_ms=" + (now - callbackStart) / 1_000_000;
      if (lastCallbackEnd != 0) return "idle_ms=" + (now - lastCallbackEnd) / 1_000_000;
      return "timing=unavailable";
    }
  }

  /** The bounded ring of frames and the daemon thread that sends it to the inherited socket. */
  static final class VelmoraAttestationSender {
    static final int RING_BYTES = 4_194_304;
    static final int CHUNK_BYTES = 65_540;
    private final int socket;
    private final Runnable failureAction;
    private final VelmoraAttestationDrainMetrics metrics;
    private final byte[] ring = new byte[RING_BYTES];
    private int head;
    private int used;
    private boolean accepting = true;
    private IOException failure;
    private final Thread worker;

    VelmoraAttestationSender(int socket, Runnable failureAction, VelmoraAttestationDrainMetrics metrics) {
      this.socket = socket;
      this.failureAction = failureAction;
      this.metrics = metrics;
      worker = new Thread(this::run, "velmora-jps-attestation-sender");
      worker.setDaemon(true);
      worker.start();
    }

    synchronized void offer(byte[] chunk, int length) throws IOException {
      if (failure != null) throw failure;
      if (!accepting || length <= 0 || length > CHUNK_BYTES || length > RING_BYTES - used) {
        poison("attestation sender is closed, full or received an invalid frame");
        throw failure;
      }
      int tail = (head + used) % RING_BYTES;
      int first = Math.min(length, RING_BYTES - tail);
      System.arraycopy(chunk, 0, ring, tail, first);
      System.arraycopy(chunk, first, ring, 0, length - first);
      used += length;
      notifyAll();
    }

    private void run() {
      Memory buffer = new Memory(CHUNK_BYTES);
      try {
        for (;;) {
          int length;
          synchronized (this) {
            while (used == 0 && accepting && failure == null) wait();
            if (failure != null || (used == 0 && !accepting)) return;
            length = Math.min(used, CHUNK_BYTES);
            int first = Math.min(length, RING_BYTES - head);
            buffer.write(0, ring, head, first);
            buffer.write(first, ring, 0, length - first);
          }
          long start = System.nanoTime();
          int sent = 0;
          while (sent < length) {
            long n = AttestationLibc.callLong("send", socket, buffer.share(sent), (long) (length - sent),
                AttestationLibc.MSG_NOSIGNAL);
            if (n < 0 && AttestationLibc.errno() == AttestationLibc.EINTR) continue;
            if (n < 0) throw new IOException("attestation frame send failed");
            if (n == 0 || n > length - sent) throw new IOException("attestation frame send made invalid progress");
            sent += (int) n;
          }
          metrics.send(start, System.nanoTime(), length);
          synchronized (this) {
            head = (head + length) % RING_BYTES;
            used -= length;
            notifyAll();
          }
        }
      } catch (InterruptedException | IOException | RuntimeException failed) {
        poison("attestation sender failed");
      }
    }

    void finishBefore(long deadline) throws IOException {
      try {
        synchronized (this) {
          accepting = false;
          notifyAll();
          while (used > 0 && failure == null) {
            long left = deadline - System.nanoTime();
            if (left <= 0) {
              poison("attestation sender drain timed out");
              throw failure;
            }
            wait(Math.max(1, left / 1_000_000));
          }
          if (failure != null) throw failure;
        }
        long left = deadline - System.nanoTime();
        if (left > 0) worker.join(Math.max(1, left / 1_000_000));
        if (worker.isAlive() || System.nanoTime() - deadline >= 0) {
          poison(worker.isAlive() ? "attestation sender join timed out"
                                  : "attestation sender did not settle before its deadline");
          throw failure;
        }
      } catch (InterruptedException interrupted) {
        Thread.currentThread().interrupt();
        poison("attestation sender drain interrupted");
        throw new IOException("attestation sender drain interrupted");
      }
    }

    void abort() {
      poison("attestation upstream capture failed");
    }

    private void poison(String reason) {
      boolean first;
      synchronized (this) {
        first = failure == null;
        if (first) failure = new IOException(reason);
        accepting = false;
        notifyAll();
      }
      if (first) failureAction.run();
    }
  }

  /** Frames packets and records into batches of at most one maximum packet with its header. */
  static final class VelmoraAttestationFrames {
    private final VelmoraAttestationSender sender;
    private final byte[] batch = new byte[VelmoraAttestationSender.CHUNK_BYTES];
    private int filled;
    private boolean poisoned;

    VelmoraAttestationFrames(VelmoraAttestationSender sender) {
      this.sender = sender;
    }

    void event(byte[] packet) throws IOException {
      if (poisoned) throw new IOException("attestation batch is poisoned");
      if (packet.length == 0 || packet.length >= VelmoraCompactEvents.PACKET_BOUND) {
        poisoned = true;
        throw new IOException("attestation packet exceeds its bound");
      }
      if (filled + 4 + packet.length > batch.length) flush();
      batch[filled] = (byte) (packet.length >>> 24);
      batch[filled + 1] = (byte) (packet.length >>> 16);
      batch[filled + 2] = (byte) (packet.length >>> 8);
      batch[filled + 3] = (byte) packet.length;
      System.arraycopy(packet, 0, batch, filled + 4, packet.length);
      filled += 4 + packet.length;
    }

    void control(byte[] record) throws IOException {
      event(record);
      flush();
    }

    void flush() throws IOException {
      if (poisoned) throw new IOException("attestation batch is poisoned");
      if (filled == 0) return;
      // A failed hand-over leaves the batch poisoned, so a prefix is never sent twice.
      poisoned = true;
      sender.offer(batch, filled);
      filled = 0;
      poisoned = false;
    }
  }

  /** One of the pair's two event streams, and the consumer thread that reduces its capture. */
  static final class OwnedStream {
    final String kind;
    final boolean ignore;
    final VelmoraNativeEventCapture.Reader reader;
    private final StreamPair pair;
    private Thread consumer;
    private volatile boolean consumerStopping;
    private volatile String failure;
    private volatile boolean retired;
    private String canaryPath;
    private long canaryEvents;
    private long canaryOwn;
    private long canaryNonOwn;
    private long canaryMaxId;
    private final VelmoraAttestationDrainMetrics metrics = new VelmoraAttestationDrainMetrics();

    OwnedStream(StreamPair pair, String kind, VelmoraNativeEventCapture.Reader reader) {
      this.pair = pair;
      this.kind = kind;
      this.ignore = kind.equals("IGNORE");
      this.reader = reader;
    }

    void startConsumer() {
      consumer = new Thread(this::consume, "velmora-jps-events-" + kind.toLowerCase(Locale.ROOT));
      consumer.start();
    }

    private void consume() {
      BuildMainLauncher launcher = pair.launcher;
      VelmoraNativeEventCapture.Sink sink = new VelmoraNativeEventCapture.Sink() {
        @Override
        public void record(long id, int flags, String reported) throws Exception {
          Path path = launcher.paths.map(reported);
          if ((flags & 0x0f) != 0) launcher.drainDiagnostic(OwnedStream.this, flags);
          synchronized (OwnedStream.this) {
            if (canaryPath != null && canaryPath.equals(path.toString())) {
              canaryEvents++;
              if ((flags & BuildMainLauncher.OWN_EVENT) != 0) {
                canaryOwn++;
              } else {
                canaryNonOwn++;
              }
              canaryMaxId = Math.max(canaryMaxId, id);
              OwnedStream.this.notifyAll();
            }
          }
          launcher.recordEvent(OwnedStream.this, id, flags, path);
        }

        @Override
        public void flush() throws Exception {
          launcher.flushEvents();
        }
      };
      try {
        while (failure == null) {
          long start = System.nanoTime();
          int reduced = reader.poll(sink);
          if (reduced > 0) {
            metrics.callback(start, System.nanoTime(), reduced);
            synchronized (this) {
              notifyAll();
            }
            continue;
          }
          if (consumerStopping) return;
          reader.awaitInput();
        }
      } catch (Exception | Error failed) {
        poison("native capture reduction failed: " + BuildMainLauncher.describeFailure(failed));
      }
    }

    void poison(String reason) {
      synchronized (this) {
        if (failure != null) return;
        failure = reason;
        notifyAll();
      }
      reader.fail();
      pair.launcher.nativeCaptureFailed(reason);
    }

    /** Waits until the consumer has acknowledged `ticket` records. */
    void awaitReduction(long ticket, long deadline) throws IOException {
      Thread current = Thread.currentThread();
      if (current == consumer || Thread.holdsLock(pair.launcher.outputLock)) {
        throw new IOException("native reduction wait would block its producer/consumer");
      }
      synchronized (this) {
        for (;;) {
          if (failure != null || consumer == null || !consumer.isAlive() && reader.snapshot()[1] < ticket) {
            throw new IOException("native reduction is unavailable");
          }
          if (reader.snapshot()[1] >= ticket) return;
          long left = deadline - System.nanoTime();
          if (left <= 0) {
            poison("native reduction deadline expired");
            throw new IOException("native reduction deadline expired");
          }
          try {
            wait(Math.max(1, Math.min(5, left / 1_000_000)));
          } catch (InterruptedException interrupted) {
            current.interrupt();
            poison("native reduction wait interrupted");
            throw new IOException("native reduction wait interrupted");
          }
        }
      }
    }

    /** After the pair's native flush: the barrier, then every event captured so far reduced. */
    void settle(long deadline, String action) throws IOException {
      if (failure != null) throw new IOException("native attestation stream failed after " + action);
      try {
        reader.awaitDispatchBarrier(deadline);
        awaitReduction(reader.snapshot()[0], deadline);
      } catch (IOException failed) {
        poison("native owner command failed: " + failed.getMessage());
        throw new IOException("native attestation owner command failed during " + action, failed);
      }
      if (failure != null) throw new IOException("native attestation stream failed after " + action);
    }

    synchronized void publishCanary(String path) throws IOException {
      if (canaryPath != null) throw new IOException("attestation canary phase overlapped another phase");
      canaryPath = path;
    }

    synchronized void clearCanary() {
      canaryPath = null;
    }

    synchronized long[] canaryCounts() {
      return new long[] {canaryEvents, canaryOwn, canaryNonOwn, canaryMaxId};
    }

    synchronized void awaitCanaryEvent(long after, long deadline) throws IOException {
      while (canaryEvents <= after) {
        if (failure != null) throw new IOException("native attestation stream failed: " + failure);
        long left = deadline - System.nanoTime();
        if (left <= 0) throw new IOException("native attestation canary callback timed out");
        try {
          wait(Math.max(1, left / 1_000_000));
        } catch (InterruptedException interrupted) {
          Thread.currentThread().interrupt();
          throw new IOException("native attestation canary callback timed out");
        }
      }
    }

    /** After the pair's native stop: the last reduction, the consumer's end, the capture's release. */
    void join(long deadline, boolean nativeReleased) throws IOException {
      if (retired) {
        if (failure != null) throw new IOException("native attestation retirement previously failed");
        return;
      }
      IOException problem = null;
      boolean barrier = false;
      if (nativeReleased) {
        try {
          reader.awaitDispatchBarrier(deadline);
          barrier = true;
          if (failure == null) awaitReduction(reader.snapshot()[0], deadline);
        } catch (IOException failed) {
          poison("native retirement reduction failed: " + failed.getMessage());
          problem = failed;
        }
      }
      consumerStopping = true;
      try {
        long left = deadline - System.nanoTime();
        if (left <= 0) {
          poison("native consumer join deadline expired");
        } else {
          consumer.join(Math.max(1, left / 1_000_000));
          if (consumer.isAlive()) poison("native consumer join timed out");
        }
      } catch (InterruptedException interrupted) {
        Thread.currentThread().interrupt();
        poison("native consumer join interrupted");
      }
      if (nativeReleased && barrier && !consumer.isAlive()) {
        reader.destroy();
      } else {
        poison("native capture retained after uncertain teardown");
      }
      retired = true;
      if (failure != null) {
        throw new IOException("native attestation owner failed before shutdown: " + failure, problem);
      }
    }
  }

  /**
   * The two streams over the project, MARK (own events carry OwnEvent) and IGNORE (without them).
   * On Linux one fanotify group feeds both contexts under one id counter, so the pair starts,
   * flushes and stops as one native object; the library's reader thread is its serial queue.
   */
  static final class StreamPair {
    final BuildMainLauncher launcher;
    final String identity;
    final OwnedStream mark;
    final OwnedStream ignore;
    private Pointer nativePair;
    private volatile boolean retired;

    private StreamPair(BuildMainLauncher launcher, String identity) throws IOException {
      this.launcher = launcher;
      this.identity = identity;
      this.mark = new OwnedStream(this, "MARK", launcher.capture.newReader());
      this.ignore = new OwnedStream(this, "IGNORE", launcher.capture.newReader());
    }

    static StreamPair start(BuildMainLauncher launcher, String identity, long outerDeadline) throws IOException {
      if (!identity.equals(launcher.nonce) && !identity.equals(launcher.preloadPhase)) {
        throw new IOException("stream pair has a foreign canary identity");
      }
      StreamPair pair = new StreamPair(launcher, identity);
      launcher.currentPair = pair;
      pair.mark.startConsumer();
      pair.ignore.startConsumer();
      Memory message = new Memory(512);
      message.setByte(0, (byte) 0);
      pair.nativePair = launcher.capture.function("start").invokePointer(new Object[] {pair.mark.reader.context,
          pair.ignore.reader.context, AttestationLibc.cString(launcher.paths.root.toString()),
          AttestationLibc.cString(launcher.paths.deviceRelativeProject.toString()),
          message, 512});
      if (pair.nativePair == null) {
        String reason = "native attestation stream failed: " + message.getString(0, "UTF-8");
        pair.mark.poison(reason);
        throw new IOException(reason);
      }
      long deadline = Math.min(outerDeadline, System.nanoTime() + 5_000_000_000L);
      pair.proveCanary("startup", deadline);
      return pair;
    }

    void flushBoth(long deadline, String action) throws IOException {
      if (System.nanoTime() - deadline >= 0) {
        mark.poison("native attestation owner deadline expired before " + action);
        throw new IOException("native attestation owner deadline expired before " + action);
      }
      synchronized (this) {
        if (nativePair == null) throw new IOException("native attestation stream is unavailable for " + action);
        if (launcher.capture.function("flush").invokeInt(new Object[] {nativePair}) != 0) {
          mark.poison("native owner command failed: native flush failed");
          throw new IOException("native attestation owner command failed during " + action);
        }
      }
      mark.settle(deadline, action);
      ignore.settle(deadline, action);
    }

    /** The canary proof of a phase ("startup" or "terminal"); its result is the bound. */
    long proveCanary(String phase, long deadline) throws IOException {
      launcher.verifyBarrierDescriptor();
      String name = (phase.equals("startup") ? ".attestation-" : ".attestation-terminal-") + identity;
      byte[] content = (identity + "\t" + phase + "\n").getBytes(StandardCharsets.UTF_8);
      if (!(phase.equals("startup") || phase.equals("terminal")) || name.length() > 96
          || !name.matches("[.a-z0-9-]+") || content.length > 256) {
        throw new IOException("attestation canary phase/name is malformed");
      }
      Path canary = launcher.paths.root.resolve(ATTESTATION_BARRIER_DIRECTORY).resolve(name);
      if (!canary.isAbsolute() || !canary.normalize().equals(canary) || !canary.startsWith(launcher.paths.root)) {
        throw new IOException("attestation canary path is malformed");
      }
      mark.publishCanary(canary.toString());
      try {
        ignore.publishCanary(canary.toString());
      } catch (IOException overlapped) {
        mark.clearCanary();
        throw overlapped;
      }
      int barrier = launcher.barrierDescriptor;
      int file = -1;
      FileIdentity created = null;
      boolean removed = false;
      try {
        long[] before = mark.canaryCounts();
        long ignoredBefore = ignore.canaryCounts()[0];
        file = AttestationLibc.call("openat", barrier, AttestationLibc.cString(name), AttestationLibc.O_WRONLY | AttestationLibc.O_CREAT
            | AttestationLibc.O_EXCL | AttestationLibc.O_NOFOLLOW | AttestationLibc.O_CLOEXEC, 0600);
        if (file < 0) throw new IOException("cannot create descriptor-relative " + phase + " attestation canary");
        created = checkCanary(file, name, null);
        Memory bytes = new Memory(content.length);
        bytes.write(0, content, 0, content.length);
        if (AttestationLibc.callLong("write", file, bytes, (long) content.length) != content.length) {
          throw new IOException("cannot write descriptor-relative attestation canary");
        }
        if (AttestationLibc.call("fsync", file) != 0 || AttestationLibc.call("fsync", barrier) != 0) {
          throw new IOException("cannot durably flush " + phase + " attestation canary");
        }
        checkCanary(file, name, created);
        long[] afterCreate = awaitCanary(before, ignoredBefore, deadline, phase, "provenance");
        checkCanary(file, name, created);
        if (AttestationLibc.call("unlinkat", barrier, AttestationLibc.cString(name), 0) != 0) {
          throw new IOException("cannot remove exact descriptor-relative " + phase + " attestation canary");
        }
        removed = true;
        if (AttestationLibc.call("fsync", barrier) != 0) {
          throw new IOException("cannot durably flush " + phase + " attestation canary cleanup");
        }
        long[] afterRemove =
            awaitCanary(afterCreate, ignore.canaryCounts()[0], deadline, phase, "cleanup provenance");
        return afterRemove[3];
      } finally {
        if (file >= 0) {
          if (!removed && created != null) {
            try {
              if (AttestationLibc.fstatat(barrier, name, AttestationLibc.AT_SYMLINK_NOFOLLOW).sameNode(created)) {
                AttestationLibc.call("unlinkat", barrier, AttestationLibc.cString(name), 0);
              }
            } catch (IOException | RuntimeException ignored) {
              // Removal only of the exact node; anything else stays for the broker to see.
            }
          }
          AttestationLibc.call("close", file);
        }
        mark.clearCanary();
        ignore.clearCanary();
      }
    }

    private long[] awaitCanary(long[] before, long ignoredBefore, long deadline, String phase, String what)
        throws IOException {
      flushBoth(deadline, "flush");
      mark.awaitCanaryEvent(before[0], deadline);
      flushBoth(deadline, "flush");
      long[] after = mark.canaryCounts();
      if (after[0] <= before[0] || after[1] - before[1] != after[0] - before[0] || after[2] != before[2]
          || ignore.canaryCounts()[0] != ignoredBefore || after[3] <= before[3]) {
        throw new IOException("paired stream " + phase + " canary " + what + " failed");
      }
      return after;
    }

    private FileIdentity checkCanary(int file, String name, FileIdentity expected) throws IOException {
      FileIdentity open = AttestationLibc.fstat(file);
      FileIdentity entry = AttestationLibc.fstatat(launcher.barrierDescriptor, name, AttestationLibc.AT_SYMLINK_NOFOLLOW);
      if (!open.sameNode(entry) || !open.isRegular() || open.device != launcher.barrierDevice
          || open.owner != AttestationLibc.geteuid() || open.links != 1 || (open.mode & 07777) != 0600
          || (expected != null && !expected.sameNode(open))) {
        throw new IOException("descriptor-relative attestation canary identity changed");
      }
      return open;
    }

    /** Stops the native pair, then retires IGNORE before MARK, which stays the last sensor. */
    void stopAndJoin(long deadline) throws IOException {
      IOException first = null;
      boolean released = false;
      synchronized (this) {
        if (nativePair != null) {
          released = launcher.capture.function("stop").invokeInt(new Object[] {nativePair}) == 0;
          nativePair = null;
          if (!released) {
            first = new IOException("native stream owner cleanup failed: native stop failed");
            mark.poison(first.getMessage());
          }
        }
      }
      for (OwnedStream stream : new OwnedStream[] {ignore, mark}) {
        try {
          stream.join(deadline, released);
        } catch (IOException failed) {
          if (first == null) {
            first = failed;
          } else {
            first.addSuppressed(failed);
          }
        }
      }
      if (first != null) throw new IOException("paired native attestation streams did not stop cleanly", first);
      retired = true;
    }

    boolean retired() {
      return retired;
    }
  }

  /**
   * The builder's entry point in place of BuildMain: it proves to the broker, over the inherited
   * socket, which writes this process makes while it compiles and exactly where its work ends,
   * then runs BuildMain in the same JVM.
   */
  public static final class BuildMainLauncher {
    static final String VERSION = "buildmain-terminal-hook.v8";
    static final int PACKET_BOUND = 65_536;
    static final long EVENT_PACKET_BOUND = 1_000_000L;
    static final long SEAL_NANOS = 5_000_000_000L;
    static final long OWNER_COMMAND_NANOS = 5_000_000_000L;
    static final long PRELOAD_NANOS = 180_000_000_000L;
    static final int OWN_EVENT = 0x80000;
    static final String BUILD_MAIN = "org.jetbrains.jps.cmdline.BuildMain";
    static final String VENDOR_HANDLER = "org.jetbrains.jps.cmdline.BuildMain$MyMessageHandler";
    static final String VENDOR_EXIT_LISTENER = "org.jetbrains.jps.cmdline.BuildMain$MyMessageHandler$1";
    // The validated builder's class files; the broker's own terminal checks pin the same values.
    static final String VENDOR_HANDLER_SHA256 = "ad43d38c7fbfad8bdc1e01ae3bf76d5ef90b5594287e6d5974b947e7aa31e6c4";
    static final String VENDOR_EXIT_LISTENER_SHA256 = "892cf65ba2d38f65638e0afaa7f43737bdb8ab3e78c6447823d93b06d62a76ed";
    static final String HOOK_NAME = "velmora-active-session-terminal-attestation";
    static final String READER_ARTIFACT = "velmora-reader-lifetime.jar";
    static final String READER_CLASS = "com.zedorizid.studio.compiler.gosu.StudioGosuCompilerService";
    // The corrected reader's digests: the correction recipe has no entries until vendor values exist.
    static final Set<String> READER_SHA256 = Set.of();
    private static final String UUID_PATTERN = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

    final String nonce;
    final String session;
    final String generation;
    final long pid;
    final int socket;
    final int barrierDescriptor;
    final long barrierDevice;
    final long barrierInode;
    final int controllerPort;
    final VelmoraEventPaths paths;
    final VelmoraNativeEventCapture capture;
    final VelmoraCompactEvents encoder;
    final VelmoraAttestationDrainMetrics transportMetrics = new VelmoraAttestationDrainMetrics();
    final VelmoraAttestationSender sender;
    final VelmoraAttestationFrames frames;
    final Object outputLock = new Object();
    final String prefix;
    private final String[] arguments;
    volatile StreamPair currentPair;
    private VelmoraHeapTelemetry heap;

    // Session state: records and events change it only under the output lock.
    private long sequence;
    private final MessageDigest eventDigest = attestationSha256();
    private long eventPackets;
    private volatile String gap;
    private boolean gapPacketAttempted;
    private volatile boolean preloadCompleted;
    // The preload phase (null without one): its own count and digest, and its hand-overs.
    final String preloadPhase;
    private long preloadDeadline;
    private final MessageDigest preloadDigest = attestationSha256();
    private long preloadEventPackets;
    private volatile boolean preloadPublishing;
    private volatile boolean preloadControlReleased;
    private volatile boolean preloadFinalSent;
    private final CountDownLatch preloadGo = new CountDownLatch(1);
    private final CountDownLatch preloadReaderReturned = new CountDownLatch(1);
    private volatile boolean publishing;
    private volatile boolean armed;
    private volatile boolean controlArmCompleted;
    private volatile String armedPurpose;
    private final AtomicBoolean readyPublished = new AtomicBoolean();
    private volatile boolean terminalHookInstalled;
    private volatile TerminalWriteHook installedHook;
    private final AtomicBoolean memoryDiagnostic = new AtomicBoolean();
    private final AtomicBoolean drainDiagnostic = new AtomicBoolean();
    private volatile String expectedTerminalAck;
    private volatile String receivedTerminalAck;
    private final CountDownLatch controlReaderStopped = new CountDownLatch(1);
    private final AtomicBoolean terminalMessageObserved = new AtomicBoolean();
    private volatile boolean activeSessionTerminalAuthorized;
    private volatile boolean maintenanceTerminalAuthorized;
    private final AtomicBoolean sealStarted = new AtomicBoolean();
    private volatile boolean sealed;
    private volatile boolean finalSent;
    private final CountDownLatch sealDone = new CountDownLatch(1);
    // Maintenance exit state: 0 pending, 1 direct exit sealing, 2 direct exit allowed, 3 failed.
    final AtomicInteger maintenanceExit = new AtomicInteger();
    final CountDownLatch maintenanceExitDone = new CountDownLatch(1);
    private volatile MaintenanceExitGuard installedGuard;

    private BuildMainLauncher(String[] arguments, Map<String, String> properties, int controllerPort)
        throws IOException {
      this.arguments = arguments;
      this.controllerPort = controllerPort;
      this.nonce = properties.get("velmora.attestation.nonce");
      this.session = properties.get("velmora.attestation.session");
      this.generation = properties.get("velmora.attestation.generation");
      this.socket = Integer.parseInt(properties.get("velmora.attestation.fd"));
      this.barrierDescriptor = Integer.parseInt(properties.get("velmora.attestation.barrier.fd"));
      this.barrierDevice = Long.parseLong(properties.get("velmora.attestation.barrier.device"));
      this.barrierInode = Long.parseLong(properties.get("velmora.attestation.barrier.inode"));
      byte[] relative = Base64.getUrlDecoder().decode(properties.get("velmora.attestation.deviceRelativeProject"));
      this.paths = new VelmoraEventPaths(Paths.get(properties.get("preload.project.path")).normalize(),
          Paths.get(new String(relative, StandardCharsets.UTF_8)).normalize());
      this.pid = ProcessHandle.current().pid();
      this.prefix = VERSION + "\t" + nonce + "\t" + session + "\t" + generation + "\t";
      String preload = properties.get("velmora.attestation.preload");
      if (!preload.equals("none") && !preload.matches(UUID_PATTERN)) throw new IOException("invalid preload provenance mode");
      this.preloadPhase = preload.equals("none") ? null : preload;
      this.encoder = new VelmoraCompactEvents(nonce, session, generation, pid);
      int nativeDescriptor = Integer.parseInt(properties.get("velmora.attestation.native.fd"));
      try {
        AttestationLibc.setCloseOnExec(socket);
      } catch (IOException failed) {
        throw new IOException("cannot make the attestation descriptor close-on-exec", failed);
      }
      try {
        AttestationLibc.setCloseOnExec(barrierDescriptor);
      } catch (IOException failed) {
        throw new IOException("cannot make the attestation barrier descriptor close-on-exec", failed);
      }
      verifyBarrierDescriptor();
      if (nativeDescriptor == socket || nativeDescriptor == barrierDescriptor || socket == barrierDescriptor) {
        throw new IOException("native capture descriptor aliases another capability");
      }
      this.capture =
          VelmoraNativeEventCapture.bind(nativeDescriptor, properties.get("velmora.attestation.native.sha256"));
      this.sender = new VelmoraAttestationSender(socket, this::senderFailed, transportMetrics);
      this.frames = new VelmoraAttestationFrames(sender);
    }

    public static void main(String[] args) throws Exception {
      BuildMainLauncher launcher = create(args);
      launcher.run();
    }

    static BuildMainLauncher create(String[] args) throws IOException {
      Map<String, String> properties = new HashMap<>();
      for (String name : new String[] {"velmora.attestation.fd", "velmora.attestation.barrier.fd",
          "velmora.attestation.barrier.device", "velmora.attestation.barrier.inode", "velmora.attestation.device",
          "velmora.attestation.deviceRelativeProject", "velmora.attestation.nonce", "velmora.attestation.session",
          "velmora.attestation.generation", "velmora.attestation.native.fd", "velmora.attestation.native.sha256",
          "velmora.attestation.preload", "preload.project.path"}) {
        String value = System.getProperty(name);
        if (value == null || value.isEmpty()) throw new IOException("missing property " + name);
        properties.put(name, value);
      }
      long device;
      long barrierDevice;
      long inode;
      try {
        for (String name : new String[] {"velmora.attestation.fd", "velmora.attestation.barrier.fd",
            "velmora.attestation.native.fd"}) {
          if (!properties.get(name).matches("[0-9]{1,9}")) throw new NumberFormatException(name);
        }
        device = Long.parseLong(properties.get("velmora.attestation.device"));
        barrierDevice = Long.parseLong(properties.get("velmora.attestation.barrier.device"));
        inode = Long.parseLong(properties.get("velmora.attestation.barrier.inode"));
      } catch (NumberFormatException malformed) {
        throw new IOException("invalid BuildMain attestation device");
      }
      if (device < 1 || device > Integer.MAX_VALUE || barrierDevice != device || inode <= 0) {
        throw new IOException("invalid BuildMain attestation device");
      }
      String session = properties.get("velmora.attestation.session");
      if (!properties.get("velmora.attestation.nonce").matches("[0-9a-f]{64}")
          || !properties.get("velmora.attestation.generation").matches("[0-9a-f]{64}")
          || !session.matches("[0-9a-fA-F-]{36}")) {
        throw new IOException("invalid BuildMain attestation identity");
      }
      if (args.length != 4 || !args[0].equals("127.0.0.1") || !args[2].equals(session)) {
        throw new IOException("unexpected BuildMain controller arguments");
      }
      try {
        if (!UUID.fromString(session).toString().equals(session)) {
          throw new IOException("unexpected BuildMain controller arguments");
        }
      } catch (IllegalArgumentException malformed) {
        throw new IOException("invalid BuildMain attestation identity");
      }
      int port;
      if (!args[1].matches("[0-9]{1,5}")) throw new IOException("invalid BuildMain controller port");
      port = Integer.parseInt(args[1]);
      Path root = Paths.get(properties.get("preload.project.path"));
      Path system = Paths.get(args[3]);
      if (port < 1 || port > 65535 || !root.isAbsolute() || !system.isAbsolute()
          || !system.normalize().equals(root.normalize().resolve(".idea/settings/system/compile-server"))) {
        throw new IOException("invalid BuildMain controller endpoint");
      }
      try {
        Base64.getUrlDecoder().decode(properties.get("velmora.attestation.deviceRelativeProject"));
      } catch (IllegalArgumentException malformed) {
        throw new IOException("invalid BuildMain attestation device-relative project");
      }
      return new BuildMainLauncher(args, properties, port);
    }

    private void run() {
      try {
        preloadDeadline = System.nanoTime() + PRELOAD_NANOS;
        startSession();
        if (preloadPhase != null) awaitPreloadGo();
        verifyReaderCompatibility();
        Class<?> buildMain = Class.forName(BUILD_MAIN, true, BuildMainLauncher.class.getClassLoader());
        buildMain.getMethod("main", String[].class).invoke(null, (Object) arguments.clone());
        installTerminalHook();
        finishPreload();
      } catch (Throwable failed) {
        Throwable cause = failed instanceof InvocationTargetException && failed.getCause() != null ? failed.getCause() : failed;
        recordGap("BuildMain wrapper failed: " + describeFailure(cause), true);
        try {
          System.exit(1);
        } catch (SecurityException refused) {
          Runtime.getRuntime().halt(1);
        }
      }
    }

    private void startSession() throws Exception {
      heap = VelmoraHeapTelemetry.startOptional();
      try {
        StreamPair.start(this, preloadPhase != null ? preloadPhase : nonce, preloadDeadline);
        Thread hook = new Thread(this::sealAtExit, "velmora-jps-attestation-final");
        Runtime.getRuntime().addShutdownHook(hook);
        sendRecord("HELLO");
        Thread control = new Thread(this::controlLoop, "velmora-jps-attestation-control");
        control.setDaemon(true);
        control.start();
      } catch (Exception | Error failed) {
        VelmoraHeapTelemetry.closeOptional(heap);
        throw failed;
      }
    }

    void verifyBarrierDescriptor() throws IOException {
      FileIdentity barrier = AttestationLibc.fstat(barrierDescriptor);
      if (!barrier.isDirectory() || barrier.device != barrierDevice || barrier.inode != barrierInode
          || barrier.owner != AttestationLibc.geteuid() || (barrier.mode & 07777) != 0700) {
        throw new IOException("attestation barrier descriptor is not the inherited owner-only directory");
      }
    }

    // ---- Records ----

    private void sendRecord(String body) throws IOException {
      synchronized (outputLock) {
        sequence++;
        byte[] record = (prefix + pid + "\t" + sequence + "\t" + body).getBytes(StandardCharsets.UTF_8);
        if (record.length == 0 || record.length >= PACKET_BOUND) throw new IOException("attestation packet exceeds its bound");
        frames.control(record);
      }
    }

    void flushEvents() throws IOException {
      synchronized (outputLock) {
        frames.flush();
      }
    }

    void recordEvent(OwnedStream stream, long id, int flags, Path path) throws IOException {
      String failure = null;
      synchronized (outputLock) {
        StreamPair pair = currentPair;
        if (pair == null || pair.retired() || (stream != pair.mark && stream != pair.ignore)) {
          failure = "filesystem callback belongs to a retired stream epoch";
        } else if (!publishing && !preloadPublishing) {
          return;
        } else if (publishing ? finalSent : preloadFinalSent) {
          failure = "filesystem event arrived after orderly phase FINAL";
        } else if (id < 1 || eventPackets + preloadEventPackets >= EVENT_PACKET_BOUND) {
          failure = "attestation event id/count is invalid";
        } else {
          boolean preload = !publishing;
          byte[] packet = encoder.encode(stream.ignore, sequence + 1, id, flags, paths.wirePath(path),
              preload ? preloadPhase : null);
          sequence++;
          frames.event(packet);
          if (preload) {
            preloadDigest.update(packet);
            preloadEventPackets++;
          } else {
            eventDigest.update(packet);
            eventPackets++;
          }
          return;
        }
      }
      recordGap(failure, true);
    }

    /** Records the first failure; the GAP record is tried at most once. */
    void recordGap(String reason, boolean send) {
      synchronized (outputLock) {
        if (gap == null) gap = reason;
        if (!send || gapPacketAttempted) return;
        gapPacketAttempted = true;
        try {
          sendRecord("GAP\t" + Base64.getUrlEncoder().withoutPadding().encodeToString(
              gap.getBytes(StandardCharsets.UTF_8)));
        } catch (IOException | RuntimeException ignored) {
          // The end of the stream without FINAL is a gap for the broker as well.
        }
      }
    }

    private void senderFailed() {
      if (gap == null) gap = "attestation sender failed or exceeded its bound";
      AttestationLibc.call("shutdown", socket, AttestationLibc.SHUT_RDWR);
    }

    void nativeCaptureFailed(String reason) {
      if (gap == null) gap = reason;
      sender.abort();
    }

    void drainDiagnostic(OwnedStream stream, int flags) {
      if (!drainDiagnostic.compareAndSet(false, true)) return;
      try {
        long count = 0;
        long millis = 0;
        for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
          if (bean.getCollectionCount() < 0 || bean.getCollectionTime() < 0) {
            count = -1;
            break;
          }
          count += bean.getCollectionCount();
          millis += bean.getCollectionTime();
        }
        StreamPair pair = currentPair;
        String paired = pair == null ? "unavailable" : "MARK " + pair.mark.metrics.timing() + "; IGNORE " + pair.ignore.metrics.timing();
        String ingress = pair == null ? "unavailable"
            : "MARK {" + pair.mark.reader.diagnostics() + "}; IGNORE {" + pair.ignore.reader.diagnostics() + "}";
        System.err.println("VLJPS_DRAIN_DIAGNOSTIC: stream=" + stream.kind + " flags=" + Integer.toHexString(flags)
            + " timing_basis=java_reduction jvm_uptime_ms=" + ManagementFactory.getRuntimeMXBean().getUptime()
            + " stream_completed={" + stream.metrics.text() + "} paired_timing={" + paired + "} native_ingress={"
            + ingress + "} transport={" + transportMetrics.text() + "}"
            + (count < 0 ? " gc=unavailable" : " gc_count=" + count + " gc_total_ms=" + millis));
      } catch (RuntimeException | Error ignored) {
        // Diagnosis only; the event itself is still recorded.
      }
    }

    // ---- Control ----

    private byte[] receiveExactly(int length, boolean header) throws IOException {
      Memory buffer = new Memory(Math.max(1, length));
      int received = 0;
      while (received < length) {
        long n = AttestationLibc.callLong("recv", socket, buffer.share(received), (long) (length - received), 0);
        if (n < 0 && AttestationLibc.errno() == AttestationLibc.EINTR) continue;
        if (n < 0) throw new IOException("attestation control frame receive failed");
        if (n == 0) {
          if (header && received == 0) return null;
          throw new IOException("attestation control frame was truncated");
        }
        received += (int) n;
      }
      return buffer.getByteArray(0, length);
    }

    /** One control packet's text, or null at the end of the stream. */
    private String receivePacket() throws IOException {
      byte[] header = receiveExactly(4, true);
      if (header == null) return null;
      int length = (header[0] & 0xff) << 24 | (header[1] & 0xff) << 16 | (header[2] & 0xff) << 8 | (header[3] & 0xff);
      if (length < 1 || length > 65_535) throw new IOException("attestation control frame length is invalid");
      return new String(receiveExactly(length, false), StandardCharsets.UTF_8);
    }

    private void controlLoop() {
      try {
        String purpose = null;
        if (preloadPhase != null) {
          try {
            preloadControl();
          } catch (Exception | Error failed) {
            recordGap("attestation control failed: " + failed.getClass().getName(), true);
            // A main thread still waiting for GO ends the process instead of waiting out the deadline.
            preloadGo.countDown();
            return;
          }
        }
        try {
          for (;;) {
            String packet = receivePacket();
            if (packet == null) {
              recordGap("Engine attestation endpoint closed", true);
              return;
            }
            if (!packet.startsWith(prefix)) {
              recordGap("invalid or duplicate attestation control packet", true);
              return;
            }
            String command = packet.substring(prefix.length());
            if (command.startsWith("MEMORY\t")) {
              answerMemory(command.substring(7));
              continue;
            }
            if (command.startsWith("ARM\t")) {
              purpose = command.substring(4);
              if (!purpose.equals("active") && !purpose.equals("maintenance")) {
                recordGap("invalid attestation generation-window purpose", true);
                return;
              }
              break;
            }
            recordGap("invalid or duplicate attestation control packet", true);
            return;
          }
        } catch (Exception | Error failed) {
          recordGap("attestation control failed: " + failed.getClass().getName(), true);
          return;
        }
        try {
          arm(purpose);
          for (;;) {
            String packet = receivePacket();
            if (packet == null) throw new IOException("Engine active control endpoint closed");
            if (!packet.startsWith(prefix)) throw new IOException("invalid active attestation control identity");
            String command = packet.substring(prefix.length());
            if (command.startsWith("MEMORY\t")) {
              answerMemory(command.substring(7));
              continue;
            }
            String expected = expectedTerminalAck;
            if (expected == null || receivedTerminalAck != null || !packet.equals(expected)) {
              throw new IllegalStateException("terminal-bound acknowledgement is invalid");
            }
            receivedTerminalAck = packet;
            return;
          }
        } catch (Exception | Error failed) {
          recordGap("attestation control failed: " + failed.getClass().getName(), true);
        }
      } finally {
        controlReaderStopped.countDown();
      }
    }

    private void arm(String purpose) throws Exception {
      if (!preloadCompleted) throw new IllegalStateException("JPS preload cleanup has not completed");
      currentPair.flushBoth(System.nanoTime() + OWNER_COMMAND_NANOS, "flush");
      synchronized (outputLock) {
        if (publishing) throw new IllegalStateException("attestation already armed");
        if (armedPurpose != null) throw new IllegalStateException("attestation purpose was already selected");
        publishing = true;
        armedPurpose = purpose;
      }
      if (purpose.equals("maintenance")) installMaintenanceExitGuard();
      controlArmCompleted = true;
      armed = true;
      publishReadyIfPrepared();
    }

    void publishReadyIfPrepared() throws IOException {
      String purpose = armedPurpose;
      if (!armed || !publishing || !terminalHookInstalled || purpose == null) return;
      if (purpose.equals("maintenance") && installedGuard == null) return;
      if (readyPublished.compareAndSet(false, true)) sendRecord("READY\t" + purpose);
    }

    private boolean memoryEligible() {
      boolean window = !armed || ("active".equals(armedPurpose) && readyPublished.get());
      return window && expectedTerminalAck == null && !sealStarted.get() && gap == null;
    }

    private void answerMemory(String probe) throws IOException {
      if (probe.length() != 36 || !probe.matches(UUID_PATTERN)) {
        throw new IllegalArgumentException("invalid resident-observation nonce");
      }
      long bytes = memoryEligible() ? VelmoraResidentMemory.sampleUniqueResidentBytes() : -1;
      synchronized (outputLock) {
        if (!memoryEligible()) bytes = -1;
        sendRecord("MEMORY\t" + probe + "\t" + bytes);
      }
      if (bytes == -1 && publishing && memoryDiagnostic.compareAndSet(false, true)) {
        boolean activeReady = "active".equals(armedPurpose) && readyPublished.get();
        System.err.println("VLJPS_MEMORY_WINDOW eligible=" + activeReady + " ready=" + readyPublished.get()
            + " sealing=" + sealStarted.get() + " ack=" + (expectedTerminalAck != null) + " gap=" + (gap != null)
            + " native_reason=" + VelmoraResidentMemory.lastUnavailableReason());
      }
    }

    // ---- Preload completion: the vendor's clean-up, then the preload phase's finish when there is one ----

    private void finishPreload() throws Exception {
      Class<?> extension = Class.forName("org.jetbrains.jps.incremental.CleanupTempDirectoryExtension", true,
          BuildMainLauncher.class.getClassLoader());
      Object instance = extension.getMethod("getInstance").invoke(null);
      if (instance == null) throw new IllegalStateException("registered JPS preload cleanup extension is unavailable");
      Object task = extension.getMethod("getCleanupTask").invoke(instance);
      VelmoraPreloadCleanup.await((Future<?>) task, System.nanoTime() + PRELOAD_NANOS);
      if (extension.getMethod("getInstance").invoke(null) != instance
          || extension.getMethod("getCleanupTask").invoke(instance) != task) {
        throw new IllegalStateException("JPS preload cleanup identity changed");
      }
      if (preloadPhase != null) finishPreloadPhase();
      synchronized (outputLock) {
        if (preloadCompleted) throw new IllegalStateException("JPS preload was completed twice");
        preloadCompleted = true;
        sendRecord("PRELOADED");
      }
      preloadReaderReturned.countDown();
    }

    // ---- The preload phase ----

    /** The control thread's part: ARM, READY, GO, then receiving stays with the main thread. */
    private void preloadControl() throws Exception {
      if (!receiveBefore(preloadDeadline).equals(prefix + "PRELOAD_ARM\t" + preloadPhase)) {
        throw new IllegalStateException("preload control identity/order is invalid");
      }
      currentPair.flushBoth(Math.min(preloadDeadline, System.nanoTime() + OWNER_COMMAND_NANOS), "flush");
      synchronized (outputLock) {
        if (preloadPublishing || publishing || preloadFinalSent) throw new IllegalStateException("preload recorder was armed twice");
        preloadPublishing = true;
        sendRecord("PRELOAD_READY\t" + preloadPhase);
      }
      if (!receiveBefore(preloadDeadline).equals(prefix + "PRELOAD_GO\t" + preloadPhase)) {
        throw new IllegalStateException("preload control identity/order is invalid");
      }
      preloadControlReleased = true;
      preloadGo.countDown();
      long left = preloadDeadline - System.nanoTime();
      if (left <= 0 || !preloadReaderReturned.await(left, TimeUnit.NANOSECONDS)) {
        throw new IllegalStateException("preload provenance rendezvous timed out");
      }
      if (!preloadCompleted || gap != null) throw new IllegalStateException("preload did not return coherent control ownership");
    }

    /** The main thread waits for GO before the builder's own start writes anything. */
    private void awaitPreloadGo() throws Exception {
      long left = preloadDeadline - System.nanoTime();
      if (left <= 0 || !preloadGo.await(left, TimeUnit.NANOSECONDS)) {
        throw new IllegalStateException("preload provenance rendezvous timed out");
      }
      if (!preloadControlReleased) throw new IllegalStateException("preload control ended before PRELOAD_GO");
    }

    /** The phase's bound and its ACK, the retired pair and PRELOAD_FINAL, then the active pair. */
    private void finishPreloadPhase() throws Exception {
      if (!preloadControlReleased || !preloadPublishing || preloadFinalSent) {
        throw new IllegalStateException("preload phase is not exclusively running");
      }
      StreamPair pair = currentPair;
      long bound = pair.proveCanary("terminal", Math.min(preloadDeadline, System.nanoTime() + SEAL_NANOS));
      sendRecord("PRELOAD_BOUND\t" + preloadPhase + "\t" + bound);
      String acknowledgement;
      try {
        acknowledgement = receiveBefore(preloadDeadline);
      } catch (IOException failed) {
        throw new IllegalStateException("preload bound acknowledgement is invalid", failed);
      }
      if (!acknowledgement.equals(prefix + "PRELOAD_ACK\t" + preloadPhase + "\t" + bound)) {
        throw new IllegalStateException("preload bound acknowledgement is invalid");
      }
      pair.stopAndJoin(Math.min(preloadDeadline, System.nanoTime() + SEAL_NANOS));
      synchronized (outputLock) {
        if (gap != null || preloadFinalSent || !pair.retired()) {
          throw new IllegalStateException("preload callback producers did not retire cleanly");
        }
        sendRecord("PRELOAD_FINAL\t" + preloadPhase + "\t" + preloadEventPackets + "\t"
            + attestationHex(preloadDigest.digest()) + "\t" + bound);
        preloadFinalSent = true;
        preloadPublishing = false;
      }
      StreamPair.start(this, nonce, preloadDeadline);
    }

    /** One control packet before the deadline, received on a thread of its own. */
    private String receiveBefore(long deadline) throws IOException {
      java.util.concurrent.CompletableFuture<String> received = new java.util.concurrent.CompletableFuture<>();
      Thread receiver = new Thread(() -> {
        try {
          received.complete(receivePacket());
        } catch (Throwable failed) {
          received.completeExceptionally(failed);
        }
      }, "velmora-jps-attestation-terminal-ack");
      receiver.setDaemon(true);
      receiver.start();
      String packet;
      try {
        packet = received.get(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
      } catch (java.util.concurrent.TimeoutException late) {
        throw new IOException("preload control receive timed out");
      } catch (InterruptedException interrupted) {
        Thread.currentThread().interrupt();
        throw new IOException("preload control receive was interrupted");
      } catch (java.util.concurrent.ExecutionException failed) {
        throw new IOException("preload control receive failed");
      }
      if (packet == null) throw new IOException("Engine endpoint closed during the preload phase");
      return packet;
    }

    // ---- Terminal sealing ----

    private boolean authorizationHolds(String purpose, TerminalWriteHook hook) {
      if (gap != null || !armed || !publishing || !readyPublished.get() || !terminalMessageObserved.get()
          || !purpose.equals(armedPurpose)) {
        return false;
      }
      if (purpose.equals("active")) {
        return hook != null && hook == installedHook && hook.installed && activeSessionTerminalAuthorized
            && hook.vendorSessionActive();
      }
      return maintenanceTerminalAuthorized && maintenanceExit.get() == 1 && installedGuard != null
          && currentSecurityManager() == installedGuard;
    }

    /** The canary, BOUND and its ACK, the streams' retirement and FINAL; true once sealed. */
    boolean performTerminalSeal(String purpose, boolean authorized, TerminalWriteHook hook, long deadline) {
      StreamPair pair = currentPair;
      boolean stopped = false;
      try {
        long bound = pair.proveCanary("terminal", deadline);
        if (authorized) {
          if (!authorizationHolds(purpose, hook)) throw new IllegalStateException("terminal authorization changed before BOUND");
          if (purpose.equals("active")) {
            String telemetry = VelmoraHeapTelemetry.finishOptional(heap, deadline);
            sendRecord("HEAP\t" + telemetry);
          }
          if (!controlArmCompleted) throw new IllegalStateException("terminal-bound rendezvous started before ARM control completed");
          if (!purpose.equals(armedPurpose)) throw new IllegalStateException("terminal-bound purpose changed after ARM");
          synchronized (outputLock) {
            if (expectedTerminalAck != null) throw new IllegalStateException("terminal-bound acknowledgement was requested twice");
            expectedTerminalAck = prefix + "ACK\t" + purpose + "\t" + bound;
            sendRecord("BOUND\t" + purpose + "\t" + bound);
          }
          long left = deadline - System.nanoTime();
          try {
            if (left <= 0 || !controlReaderStopped.await(left, TimeUnit.NANOSECONDS)) {
              throw new IOException("terminal-bound acknowledgement timed out");
            }
          } catch (InterruptedException interrupted) {
            Thread.currentThread().interrupt();
            throw new IOException("terminal-bound acknowledgement was interrupted");
          }
          if (!expectedTerminalAck.equals(receivedTerminalAck) || gap != null) {
            throw new IOException("terminal-bound acknowledgement is invalid");
          }
        }
        stopped = true;
        pair.stopAndJoin(deadline);
        if (!authorized) return false;
        if (!authorizationHolds(purpose, hook)) throw new IllegalStateException("terminal authorization changed before FINAL");
        synchronized (outputLock) {
          if (gap != null || sealed || finalSent) throw new IllegalStateException("attestation became invalid before terminal FINAL");
          sendRecord("FINAL\t" + purpose + "\t" + eventPackets + "\t" + attestationHex(eventDigest.digest()) + "\t" + bound);
          finalSent = true;
        }
        sender.finishBefore(deadline);
        synchronized (outputLock) {
          if (gap != null || sealed) throw new IllegalStateException("attestation became invalid during FINAL delivery");
          sealed = true;
        }
        return true;
      } catch (Exception | Error failed) {
        recordGap("terminal attestation sealing failed: " + describeFailure(failed), true);
        if (!stopped && pair != null) {
          try {
            pair.stopAndJoin(deadline);
          } catch (Exception | Error cleanup) {
            recordGap("terminal attestation cleanup failed: " + describeFailure(cleanup), false);
          }
        }
        return false;
      } finally {
        VelmoraHeapTelemetry.closeOptional(heap);
      }
    }

    /** The one path that seals, or a wait of at most 5 s for the path that already does. */
    boolean sealOnce(String purpose, TerminalWriteHook hook) {
      if (sealStarted.compareAndSet(false, true)) {
        try {
          return performTerminalSeal(purpose, true, hook, System.nanoTime() + SEAL_NANOS);
        } finally {
          sealDone.countDown();
        }
      }
      awaitSeal(System.nanoTime() + SEAL_NANOS);
      return sealed;
    }

    private void awaitSeal(long deadline) {
      try {
        sealDone.await(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
      } catch (InterruptedException interrupted) {
        Thread.currentThread().interrupt();
      }
    }

    private void startFallbackSeal(String reason, long deadline) {
      if (!sealStarted.compareAndSet(false, true)) return;
      Thread fallback = new Thread(() -> {
        try {
          if (reason != null) recordGap(reason, true);
          String purpose = armedPurpose;
          performTerminalSeal(purpose == null ? "active" : purpose, false, null, deadline);
        } finally {
          sealDone.countDown();
        }
      }, "velmora-jps-attestation-fallback-seal");
      fallback.setDaemon(true);
      fallback.start();
    }

    void failClosedCleanup(String reason) {
      recordGap(reason, true);
      long deadline = System.nanoTime() + SEAL_NANOS;
      startFallbackSeal(null, deadline);
      awaitSeal(deadline);
    }

    private void sealAtExit() {
      if (sealed) return;
      long deadline = System.nanoTime() + SEAL_NANOS;
      startFallbackSeal("BuildMain exited without an attested active-session terminal message", deadline);
      awaitSeal(deadline);
    }

    // ---- Hooks into BuildMain ----

    /** The corrected diagnostic reader, when the controller cache holds one, must be the one JPS loads. */
    private void verifyReaderCompatibility() throws Exception {
      URL location = BuildMainLauncher.class.getProtectionDomain().getCodeSource().getLocation();
      Path directory = Paths.get(location.toURI());
      Path artifact = directory.resolve(READER_ARTIFACT);
      if (!Files.exists(artifact, LinkOption.NOFOLLOW_LINKS)) return;
      if (!Files.isRegularFile(artifact, LinkOption.NOFOLLOW_LINKS)) {
        throw new IllegalStateException("invalid reader compatibility artifact");
      }
      ClassLoader loader = BuildMainLauncher.class.getClassLoader();
      Class<?> reader = Class.forName(READER_CLASS, false, loader);
      URL source = reader.getProtectionDomain().getCodeSource() == null ? null
          : reader.getProtectionDomain().getCodeSource().getLocation();
      if (reader.getClassLoader() != loader || source == null || !Paths.get(source.toURI()).equals(artifact)) {
        throw new IllegalStateException("JPS did not load the corrected diagnostic reader");
      }
      byte[] bytes;
      try (InputStream in = reader.getResourceAsStream("StudioGosuCompilerService.class")) {
        if (in == null) throw new IllegalStateException("missing corrected reader class");
        bytes = in.readNBytes(65_537);
      }
      if (bytes.length > 65_536) throw new IllegalStateException("corrected reader exceeds its bound");
      String digest = attestationHex(attestationSha256().digest(bytes));
      if (!READER_SHA256.contains(digest)) throw new IllegalStateException("JPS diagnostic reader content drift");
      System.err.println("VLJPS_READER_COMPATIBILITY sha256=" + digest);
    }

    private void installTerminalHook() throws Exception {
      Class<?> buildMain = Class.forName(BUILD_MAIN, false, BuildMainLauncher.class.getClassLoader());
      Field field = buildMain.getDeclaredField("ourEventLoopGroup");
      int modifiers = field.getModifiers();
      if (field.getType() != NioEventLoopGroup.class || !Modifier.isPrivate(modifiers) || !Modifier.isStatic(modifiers)) {
        throw new IllegalStateException("unexpected BuildMain event-loop field surface");
      }
      field.setAccessible(true);
      Object value = field.get(null);
      if (value == null || value.getClass() != NioEventLoopGroup.class) {
        throw new IllegalStateException("BuildMain event-loop group is unavailable");
      }
      NioEventLoopGroup group = (NioEventLoopGroup) value;
      if (group.executorCount() == 0) throw new IllegalStateException("BuildMain has no registered event loop");
      if (group.executorCount() != 1) throw new IllegalStateException("BuildMain event-loop topology is unexpected");
      if (group.isShuttingDown()) throw new IllegalStateException("BuildMain event loop is already shutting down");
      EventLoop loop = group.next();
      io.netty.util.concurrent.Future<?> installed = loop.submit(() -> {
        TerminalWriteHook.install(this, loop);
        return null;
      });
      try {
        if (!installed.await(5, TimeUnit.SECONDS)) throw new IllegalStateException("terminal hook installation timed out");
      } catch (InterruptedException interrupted) {
        Thread.currentThread().interrupt();
        throw new IllegalStateException("terminal hook installation was interrupted");
      }
      if (!installed.isSuccess()) throw new IllegalStateException("terminal hook installation failed", installed.cause());
      if (installedHook == null || !terminalHookInstalled) {
        throw new IllegalStateException("terminal hook installation was not published");
      }
    }

    void hookInstalled(TerminalWriteHook hook) throws IOException {
      synchronized (outputLock) {
        if (installedHook != null) throw new IllegalStateException("BuildMain terminal hook was installed twice");
        installedHook = hook;
        terminalHookInstalled = true;
      }
      publishReadyIfPrepared();
    }

    @SuppressWarnings("removal")
    private static SecurityManager currentSecurityManager() {
      return System.getSecurityManager();
    }

    @SuppressWarnings("removal")
    private void installMaintenanceExitGuard() throws Exception {
      if (!"11".equals(System.getProperty("java.specification.version"))) {
        throw new IllegalStateException("clean-maintenance exit attestation requires the validated JDK 11 runtime");
      }
      ClassLoader loader = BuildMainLauncher.class.getClassLoader();
      for (String[] expected : new String[][] {{VENDOR_HANDLER, VENDOR_HANDLER_SHA256},
          {VENDOR_EXIT_LISTENER, VENDOR_EXIT_LISTENER_SHA256}}) {
        Class<?> type = Class.forName(expected[0], false, loader);
        if (type.getClassLoader() != loader) throw new IllegalStateException("BuildMain exit class loader drifted");
        String resource = expected[0].replace('.', '/') + ".class";
        MessageDigest digest = attestationSha256();
        long size = 0;
        try (InputStream in = loader.getResourceAsStream(resource)) {
          if (in == null) throw new IllegalStateException("BuildMain exit class bytes are unavailable");
          byte[] chunk = new byte[8192];
          for (int n = in.read(chunk); n >= 0; n = in.read(chunk)) {
            size += n;
            if (size > 2_097_152) throw new IllegalStateException("BuildMain exit class exceeds its size bound");
            digest.update(chunk, 0, n);
          }
        }
        if (size == 0 || !attestationHex(digest.digest()).equals(expected[1])) {
          throw new IllegalStateException("BuildMain exit class digest drifted");
        }
      }
      synchronized (BuildMainLauncher.class) {
        if (installedGuard != null) throw new IllegalStateException("maintenance exit guard was installed twice");
        MaintenanceExitGuard guard = new MaintenanceExitGuard(this, System.getSecurityManager());
        System.setSecurityManager(guard);
        if (System.getSecurityManager() != guard) {
          throw new IllegalStateException("maintenance exit guard installation was replaced");
        }
        installedGuard = guard;
      }
    }

    /** The exit decision of the maintenance guard; returns normally only for the sealed direct exit. */
    @SuppressWarnings("removal")
    void decideMaintenanceExit(MaintenanceExitGuard guard, int status) {
      if (guard != installedGuard || currentSecurityManager() != guard || !"maintenance".equals(armedPurpose)) {
        deny("maintenance exit guard identity or purpose changed");
      }
      // The caller's site by class, method and bytecode index among the first 64 frames.
      List<StackWalker.StackFrame> frames = StackWalker.getInstance().walk(stream -> stream.limit(64).collect(Collectors.toList()));
      boolean direct = false;
      boolean competing = false;
      for (StackWalker.StackFrame frame : frames) {
        direct |= frame.getClassName().equals(VENDOR_HANDLER) && frame.getMethodName().equals("channelRead0")
            && frame.getByteCodeIndex() == 311;
        competing |= frame.getClassName().equals(VENDOR_EXIT_LISTENER) && frame.getMethodName().equals("run")
            && (frame.getByteCodeIndex() == 15 || frame.getByteCodeIndex() == 23);
      }
      if (competing && !direct) {
        if (status != 0) deny("competing BuildMain maintenance exit used a non-zero status");
        try {
          if (!maintenanceExitDone.await(5, TimeUnit.SECONDS) && maintenanceExit.compareAndSet(0, 3)) {
            failClosedCleanup("competing BuildMain exit timed out before the direct maintenance verdict");
          }
        } catch (InterruptedException interrupted) {
          Thread.currentThread().interrupt();
        }
        throw new SecurityException("competing BuildMain maintenance exit denied");
      }
      if (!direct || competing || status != 0) deny("unrecognized BuildMain exit site or status");
      if (!maintenanceExit.compareAndSet(0, 1)) deny("duplicate or late direct BuildMain maintenance exit");
      try {
        if (guard.previous != null) guard.previous.checkExit(status);
      } catch (SecurityException refused) {
        failDirectExit("previous SecurityManager rejected direct BuildMain maintenance exit: " + describeFailure(refused));
      }
      if (!maintenanceTerminalAuthorized || !terminalMessageObserved.get() || !armed || !publishing
          || !readyPublished.get() || currentSecurityManager() != guard) {
        failDirectExit("direct BuildMain maintenance exit lacked exact terminal authorization");
      }
      if (!sealStarted.compareAndSet(false, true)) {
        failDirectExit("another terminal sealing path preceded direct BuildMain maintenance exit");
      }
      boolean clean;
      try {
        clean = performTerminalSeal("maintenance", true, null, System.nanoTime() + SEAL_NANOS);
      } finally {
        sealDone.countDown();
      }
      if (!clean || gap != null || !maintenanceExit.compareAndSet(1, 2)) {
        failDirectExit("direct BuildMain maintenance exit did not seal cleanly");
      }
      maintenanceExitDone.countDown();
    }

    void deny(String reason) {
      if (maintenanceExit.get() != 2) {
        maintenanceExit.set(3);
        maintenanceExitDone.countDown();
        failClosedCleanup(reason);
      }
      throw new SecurityException(reason);
    }

    private void failDirectExit(String reason) {
      maintenanceExit.compareAndSet(1, 3);
      maintenanceExitDone.countDown();
      failClosedCleanup(reason);
      throw new SecurityException(reason);
    }

    boolean expectedMaintenanceTeardown() {
      return "maintenance".equals(armedPurpose) && terminalMessageObserved.get() && maintenanceTerminalAuthorized
          && maintenanceExit.get() != 3;
    }

    boolean isSealed() {
      return sealed;
    }

    /** Checks an outbound message; true when it is the active build's terminal event, already sealed. */
    boolean checkOutbound(TerminalWriteHook hook, Object message) {
      if (!(message instanceof CmdlineRemoteProto.Message)) {
        failClosedCleanup("unexpected non-protobuf BuildMain outbound message");
        return false;
      }
      CmdlineRemoteProto.Message jps = (CmdlineRemoteProto.Message) message;
      if (!jps.hasSessionId() || !jps.hasType() || !new UUID(jps.getSessionId().getMostSigBits(),
          jps.getSessionId().getLeastSigBits()).toString().equals(session)) {
        failClosedCleanup("BuildMain outbound message session/type drifted");
        return false;
      }
      if (jps.getType() == CmdlineRemoteProto.Message.Type.FAILURE) {
        failClosedCleanup("BuildMain emitted a FAILURE message");
        return false;
      }
      if (jps.getType() != CmdlineRemoteProto.Message.Type.BUILDER_MESSAGE) return false;
      CmdlineRemoteProto.Message.BuilderMessage builder = jps.getBuilderMessage();
      if (!jps.hasBuilderMessage() || !builder.hasType()) {
        failClosedCleanup("BuildMain emitted a malformed builder message");
        return false;
      }
      if (builder.getType() != CmdlineRemoteProto.Message.BuilderMessage.Type.BUILD_EVENT) return false;
      if (!builder.hasBuildEvent() || !builder.getBuildEvent().hasEventType()) {
        failClosedCleanup("BuildMain emitted a malformed build event");
        return false;
      }
      CmdlineRemoteProto.Message.BuilderMessage.BuildEvent event = builder.getBuildEvent();
      if (event.getEventType() != CmdlineRemoteProto.Message.BuilderMessage.BuildEvent.Type.BUILD_COMPLETED) return false;
      if (!event.hasCompletionStatus()) {
        failClosedCleanup("BuildMain emitted a malformed terminal build event");
        return false;
      }
      if (!terminalMessageObserved.compareAndSet(false, true)) {
        failClosedCleanup("BuildMain emitted a duplicate terminal build event");
        return false;
      }
      String status = event.getCompletionStatus().name();
      boolean activeVendorSession = hook.vendorSessionActive();
      String purpose = armedPurpose;
      if (!armed || !publishing || !terminalHookInstalled || !readyPublished.get()) {
        failClosedCleanup("BuildMain terminal event arrived outside attestation READY (armed=" + armed + ", publishing="
            + publishing + ", controlArmCompleted=" + controlArmCompleted + ", hook=" + terminalHookInstalled
            + ", ready=" + readyPublished.get() + ", purpose=" + purpose + ", completionStatus=" + status
            + ", activeVendorSession=" + activeVendorSession + ")");
        return false;
      }
      if ("active".equals(purpose)) {
        if (!Set.of("SUCCESS", "UP_TO_DATE", "ERRORS", "CANCELED").contains(status)) {
          failClosedCleanup("BuildMain emitted an invalid active-build terminal status");
          return false;
        }
        if (!activeVendorSession) {
          failClosedCleanup("BuildMain terminal event has no active vendor build session");
          return false;
        }
        activeSessionTerminalAuthorized = true;
        if (!sealOnce("active", hook)) failClosedCleanup("active-session terminal attestation did not seal cleanly");
        return true;
      }
      if ("maintenance".equals(purpose)) {
        if (!status.equals("CANCELED") || activeVendorSession) {
          failClosedCleanup("clean-maintenance terminal was not the exact request-free CANCELED event");
          return false;
        }
        maintenanceTerminalAuthorized = true;
        return false;
      }
      failClosedCleanup("BuildMain terminal event has no armed purpose");
      return false;
    }

    static String describeFailure(Throwable failure) {
      StringBuilder text = new StringBuilder();
      Throwable current = failure;
      for (int depth = 0; current != null && depth < 4; depth++, current = current.getCause()) {
        if (depth > 0) text.append("; caused by ");
        text.append(current.getClass().getName());
        if (current.getMessage() != null) {
          text.append(": ");
          for (char c : current.getMessage().toCharArray()) text.append(Character.isISOControl(c) ? '?' : c);
        }
        if (text.length() >= 768) break;
      }
      return text.length() > 768 ? text.substring(0, 768) : text.toString();
    }
  }

  /** Waits for the vendor's start-up clean-up; never creates, cancels or retries it. */
  static final class VelmoraPreloadCleanup {
    private VelmoraPreloadCleanup() {}

    static void await(Future<?> task, long deadline) throws Exception {
      if (task == null) return;
      try {
        task.get(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
      } catch (InterruptedException interrupted) {
        Thread.currentThread().interrupt();
        throw new IllegalStateException("preload interrupted");
      } catch (TimeoutException expired) {
        throw new IllegalStateException("preload cleanup timed out");
      }
    }
  }

  /**
   * Sits right before BuildMain's message handler in its one client channel and holds back the
   * build-completed message until the active attestation is sealed.
   */
  static final class TerminalWriteHook extends ChannelDuplexHandler {
    private final BuildMainLauncher launcher;
    private final Channel channel;
    private final String vendorName;
    private final Object vendorHandler;
    private final Field session;
    volatile boolean installed;

    private TerminalWriteHook(BuildMainLauncher launcher, Channel channel, String vendorName, Object vendorHandler,
        Field session) {
      this.launcher = launcher;
      this.channel = channel;
      this.vendorName = vendorName;
      this.vendorHandler = vendorHandler;
      this.session = session;
    }

    static void install(BuildMainLauncher launcher, EventLoop loop) throws Exception {
      if (!loop.inEventLoop()) throw new IllegalStateException("registered channel inspection escaped its event loop");
      if (!(loop instanceof SingleThreadEventLoop) || ((SingleThreadEventLoop) loop).registeredChannels() != 1) {
        throw new IllegalStateException("BuildMain active channel topology is unexpected");
      }
      Field selectorField = loop.getClass().getDeclaredField("unwrappedSelector");
      selectorField.setAccessible(true);
      List<Object> channels = new ArrayList<>();
      for (SelectionKey key : ((Selector) selectorField.get(loop)).keys()) {
        if (key.isValid()) channels.add(key.attachment());
      }
      if (channels.size() != 1 || channels.get(0).getClass() != NioSocketChannel.class) {
        throw new IllegalStateException("BuildMain active channel topology is unexpected");
      }
      Channel channel = (Channel) channels.get(0);
      if (!channel.isRegistered() || !channel.isOpen() || !channel.isActive() || channel.eventLoop() != loop
          || channel.parent() != null) {
        throw new IllegalStateException("BuildMain channel is not the active client channel");
      }
      InetSocketAddress local = (InetSocketAddress) channel.localAddress();
      InetSocketAddress remote = (InetSocketAddress) channel.remoteAddress();
      if (local == null || !"127.0.0.1".equals(local.getAddress().getHostAddress()) || local.getPort() <= 0) {
        throw new IllegalStateException("BuildMain local client endpoint drifted");
      }
      if (remote == null || !"127.0.0.1".equals(remote.getAddress().getHostAddress())
          || remote.getPort() != launcher.controllerPort) {
        throw new IllegalStateException("BuildMain remote controller endpoint drifted");
      }
      Class<?> vendorClass = Class.forName(BuildMainLauncher.VENDOR_HANDLER, false, BuildMainLauncher.class.getClassLoader());
      String vendorName = null;
      int vendorCount = 0;
      for (Map.Entry<String, ChannelHandler> entry : channel.pipeline()) {
        if (entry.getKey().equals(BuildMainLauncher.HOOK_NAME)) vendorCount = -100;
        if (entry.getValue().getClass() == vendorClass) {
          vendorCount++;
          vendorName = entry.getKey();
        }
      }
      if (vendorCount != 1 || vendorName == null || vendorName.isEmpty()) {
        throw new IllegalStateException("BuildMain vendor handler topology is unexpected");
      }
      if (!Modifier.isFinal(vendorClass.getModifiers())) throw new IllegalStateException("BuildMain vendor handler class drifted");
      Field sessionId = vendorClass.getDeclaredField("mySessionId");
      Field session = vendorClass.getDeclaredField("mySession");
      int idModifiers = sessionId.getModifiers();
      int sessionModifiers = session.getModifiers();
      if (sessionId.getType() != UUID.class || !Modifier.isPrivate(idModifiers) || !Modifier.isFinal(idModifiers)
          || !session.getType().getName().equals("org.jetbrains.jps.cmdline.BuildSession")
          || !Modifier.isPrivate(sessionModifiers) || !Modifier.isVolatile(sessionModifiers)) {
        throw new IllegalStateException("BuildMain vendor session fields drifted");
      }
      sessionId.setAccessible(true);
      session.setAccessible(true);
      Object vendor = channel.pipeline().get(vendorName);
      if (!launcher.session.equals(String.valueOf(sessionId.get(vendor)))) {
        throw new IllegalStateException("BuildMain vendor handler session is unexpected");
      }
      TerminalWriteHook hook = new TerminalWriteHook(launcher, channel, vendorName, vendor, session);
      channel.pipeline().addBefore(vendorName, BuildMainLauncher.HOOK_NAME, hook);
      hook.checkPlacement();
      hook.installed = true;
      launcher.hookInstalled(hook);
    }

    boolean vendorSessionActive() {
      try {
        return session.get(vendorHandler) != null;
      } catch (IllegalAccessException unreadable) {
        return false;
      }
    }

    private void checkPlacement() {
      ChannelPipeline pipeline = channel.pipeline();
      List<String> names = pipeline.names();
      int hook = names.indexOf(BuildMainLauncher.HOOK_NAME);
      int vendor = names.indexOf(vendorName);
      if (hook < 0 || hook != names.lastIndexOf(BuildMainLauncher.HOOK_NAME) || vendor != hook + 1
          || pipeline.get(BuildMainLauncher.HOOK_NAME) != this || pipeline.get(vendorName) != vendorHandler
          || pipeline.context(this) == null || pipeline.context(this).isRemoved()) {
        throw new IllegalStateException("BuildMain terminal hook placement drifted");
      }
      int vendors = 0;
      for (Map.Entry<String, ChannelHandler> entry : pipeline) {
        if (entry.getValue() == vendorHandler) vendors++;
      }
      if (vendors != 1) throw new IllegalStateException("BuildMain terminal hook placement drifted");
    }

    @Override
    public void write(ChannelHandlerContext context, Object message, ChannelPromise promise) throws Exception {
      try {
        if (context.pipeline() != channel.pipeline()) throw new IllegalStateException("BuildMain terminal hook channel drifted");
        checkPlacement();
        launcher.checkOutbound(this, message);
      } catch (RuntimeException | Error failed) {
        launcher.failClosedCleanup("BuildMain terminal hook failed before write: " + BuildMainLauncher.describeFailure(failed));
      }
      context.write(message, promise);
    }

    @Override
    public void channelRead(ChannelHandlerContext context, Object message) throws Exception {
      try {
        checkPlacement();
        if (message instanceof CmdlineRemoteProto.Message
            && ((CmdlineRemoteProto.Message) message).getType() == CmdlineRemoteProto.Message.Type.FAILURE) {
          launcher.failClosedCleanup("BuildMain received a FAILURE message");
        }
      } catch (RuntimeException | Error failed) {
        launcher.failClosedCleanup("BuildMain terminal hook failed while reading: " + BuildMainLauncher.describeFailure(failed));
      }
      context.fireChannelRead(message);
    }

    @Override
    public void channelInactive(ChannelHandlerContext context) throws Exception {
      if (!launcher.isSealed() && !launcher.expectedMaintenanceTeardown()) {
        launcher.failClosedCleanup("BuildMain channel became inactive before clean terminal sealing");
      }
      context.fireChannelInactive();
    }

    @Override
    public void handlerRemoved(ChannelHandlerContext context) {
      installed = false;
      if (!launcher.isSealed() && !launcher.expectedMaintenanceTeardown()) {
        launcher.failClosedCleanup("BuildMain terminal hook was removed before clean sealing");
      }
    }

    @Override
    public void exceptionCaught(ChannelHandlerContext context, Throwable cause) {
      launcher.failClosedCleanup("BuildMain terminal hook observed a pipeline failure: " + BuildMainLauncher.describeFailure(cause));
      context.fireExceptionCaught(cause);
    }
  }

  /**
   * For a clean maintenance: only the vendor's own direct exit after the request-free cancellation
   * may end the process, and only once the maintenance attestation is sealed.
   */
  @SuppressWarnings("removal")
  static final class MaintenanceExitGuard extends SecurityManager {
    private final BuildMainLauncher launcher;
    final SecurityManager previous;

    MaintenanceExitGuard(BuildMainLauncher launcher, SecurityManager previous) {
      this.launcher = launcher;
      this.previous = previous;
    }

    @Override
    public void checkPermission(Permission permission) {
      if (permission instanceof RuntimePermission && "setSecurityManager".equals(permission.getName())) {
        launcher.deny("replacement of the maintenance SecurityManager was attempted");
      }
      if (previous != null) previous.checkPermission(permission);
    }

    @Override
    public void checkPermission(Permission permission, Object context) {
      if (permission instanceof RuntimePermission && "setSecurityManager".equals(permission.getName())) {
        launcher.deny("replacement of the maintenance SecurityManager was attempted");
      }
      if (previous != null) previous.checkPermission(permission, context);
    }

    @Override
    public Object getSecurityContext() {
      return previous != null ? previous.getSecurityContext() : super.getSecurityContext();
    }

    @Override
    public ThreadGroup getThreadGroup() {
      return previous != null ? previous.getThreadGroup() : super.getThreadGroup();
    }

    @Override
    public void checkExit(int status) {
      launcher.decideMaintenanceExit(this, status);
    }
  }

  static MessageDigest attestationSha256() {
    try {
      return MessageDigest.getInstance("SHA-256");
    } catch (NoSuchAlgorithmException missing) {
      throw new IllegalStateException(missing);
    }
  }

  static String attestationHex(byte[] bytes) {
    StringBuilder text = new StringBuilder(bytes.length * 2);
    for (byte b : bytes) text.append(Character.forDigit((b >> 4) & 0xf, 16)).append(Character.forDigit(b & 0xf, 16));
    return text.toString();
  }

  static final String ATTESTATION_BARRIER_DIRECTORY = ".velmora-fsevents-barrier";
}
