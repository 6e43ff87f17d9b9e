import io.netty.bootstrap.ServerBootstrap;
import io.netty.channel.Channel;
import io.netty.channel.ChannelHandlerContext;
import io.netty.channel.ChannelInitializer;
import io.netty.channel.ChannelOption;
import io.netty.channel.SimpleChannelInboundHandler;
import io.netty.channel.nio.NioEventLoopGroup;
import io.netty.channel.socket.nio.NioServerSocketChannel;
import io.netty.handler.codec.protobuf.ProtobufDecoder;
import io.netty.handler.codec.protobuf.ProtobufEncoder;
import io.netty.handler.codec.protobuf.ProtobufVarint32FrameDecoder;
import io.netty.handler.codec.protobuf.ProtobufVarint32LengthFieldPrepender;
import java.io.BufferedReader;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Base64;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.UUID;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import org.jetbrains.jps.api.CmdlineProtoUtil;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.BuilderMessage;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.BuilderMessage.BuildEvent;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.BuilderMessage.CompileMessage;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.BuilderMessage.ConstantSearchTask;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.ControllerMessage;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.ControllerMessage.ConstantSearchResult;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.ControllerMessage.FSEvent;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.ControllerMessage.GlobalSettings;
import org.jetbrains.jps.api.CmdlineRemoteProto.Message.ControllerMessage.ParametersMessage.TargetTypeBuildScope;

/**
 * The build controller: plays the IDE's build manager for one JPS builder. It hosts the loopback
 * server BuildMain connects to, answers the builder's parameter request with the one request the
 * broker staged and committed on standard input, forwards cancellation, and reports the port, the
 * handshake, the builder's compile messages and the build's end as "VLJPS" lines on standard
 * output. One controller serves one request and exits.
 */
public final class VelmoraJpsController {
  private static final String PREFIX = "VLJPS\t";
  private static final long MAX_DELTA_PATHS = 100_000;
  private static final int MAX_MODULES = 256;
  private static final int MAX_NAME_CHARACTERS = 256;

  private final UUID sessionId;
  private final String projectPath;
  private final String globalOptionsPath;
  private final CountDownLatch ready = new CountDownLatch(1);
  private final CountDownLatch done = new CountDownLatch(1);
  private final AtomicReference<ChannelHandlerContext> jps = new AtomicReference<>();
  private final AtomicBoolean terminal = new AtomicBoolean();
  private final AtomicBoolean requestDelivered = new AtomicBoolean();
  private final AtomicBoolean compilerError = new AtomicBoolean();

  private VelmoraJpsController(UUID sessionId, String projectPath, String globalOptionsPath) {
    this.sessionId = sessionId;
    this.projectPath = projectPath;
    this.globalOptionsPath = globalOptionsPath;
  }

  /** Arguments: the JPS session id, the project path, the global options path. */
  public static void main(String[] args) throws Exception {
    if (args.length != 3) throw new IllegalArgumentException("expected session/project/options");
    new VelmoraJpsController(UUID.fromString(args[0]), args[1], args[2]).run();
  }

  private void run() throws InterruptedException {
    NioEventLoopGroup boss = new NioEventLoopGroup(1);
    NioEventLoopGroup worker = new NioEventLoopGroup(1);
    try {
      Channel server = new ServerBootstrap()
          .group(boss, worker)
          .channel(NioServerSocketChannel.class)
          .childOption(ChannelOption.TCP_NODELAY, true)
          .childOption(ChannelOption.SO_KEEPALIVE, true)
          .childHandler(new ChannelInitializer<Channel>() {
            @Override
            protected void initChannel(Channel channel) {
              channel.pipeline().addLast(new ProtobufVarint32FrameDecoder(),
                  new ProtobufDecoder(Message.getDefaultInstance()), new ProtobufVarint32LengthFieldPrepender(),
                  new ProtobufEncoder(), new Handler());
            }
          })
          .bind(new InetSocketAddress("127.0.0.1", 0))
          .sync()
          .channel();
      emit("PORT\t" + ((InetSocketAddress) server.localAddress()).getPort());
      Thread input = new Thread(this::readCommands, "velmora-jps-input");
      input.setDaemon(true);
      input.start();
      done.await();
      server.close().sync();
    } finally {
      // Also after a failed bind, so no event-loop thread keeps the process alive.
      boss.shutdownGracefully(0, 2, TimeUnit.SECONDS).sync();
      worker.shutdownGracefully(0, 2, TimeUnit.SECONDS).sync();
    }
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

  /** The builder's side: every message of every accepted connection, on the one serving thread. */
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
}
