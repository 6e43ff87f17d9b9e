// velmora-input MAX_BUILD_RESULT_BYTES __MAX_BUILD_RESULT_BYTES__
// velmora-input MAX_COMPILER_DIAGNOSTICS __MAX_COMPILER_DIAGNOSTICS__
// velmora-input MAX_COMPILER_MESSAGE_CHARS __MAX_COMPILER_MESSAGE_CHARS__
// velmora-input MAX_COMPILER_PATH_CHARS __MAX_COMPILER_PATH_CHARS__
// velmora-input MAX_COMPILER_PREFIX_CHARS __MAX_COMPILER_PREFIX_CHARS__
// velmora-input MAX_COMPILER_DIAGNOSTICS_BYTES __MAX_COMPILER_DIAGNOSTICS_BYTES__
// velmora-input REQUEST_ID __REQUEST_ID__
// velmora-input PROJECT_ROOT __PROJECT_ROOT__
// velmora-input APPLICATION_NAME __APPLICATION_NAME__
// velmora-input BEFORE_LAUNCH_TASK_ID __BEFORE_LAUNCH_TASK_ID__
// velmora-input RESULT_PATH __RESULT_PATH__
// velmora-input FORWARDED_PATH __FORWARDED_PATH__
// velmora-input IDE_PID __IDE_PID__
// velmora-input IDEA_PROPERTIES_PATH __IDEA_PROPERTIES_PATH__
// velmora-input IDEA_CONFIG_PATH __IDEA_CONFIG_PATH__
// velmora-input IDEA_SYSTEM_PATH __IDEA_SYSTEM_PATH__
// velmora-input BUILD_PROCESS_HEAP_MIB __BUILD_PROCESS_HEAP_MIB__
// velmora-input SAFE_BUILD_PROCESS_HEAP_CEILING_MIB __SAFE_BUILD_PROCESS_HEAP_CEILING_MIB__
// velmora-input CANCEL_FILE __CANCEL_FILE__
// velmora-input TIMEOUT_SECONDS __TIMEOUT_SECONDS__
// velmora-input CANCELLATION_TIMEOUT_SECONDS __CANCELLATION_TIMEOUT_SECONDS__
// velmora-input WAIT_FOR_ACTIVE_BUILD __WAIT_FOR_ACTIVE_BUILD__
//
// Velmora's native Build of one Zedorizid project inside this running Studio. The engine
// renders the inputs above (texts and paths URL-safe Base64 without padding, numbers in
// decimal). The script proves it runs in the prepared process with the prepared project-local
// profile on the one open project of the requested root, refreshes the project's files, raises
// the build-process heap to the engine's reservation (never above its safe ceiling, retiring a
// preloaded build process that still carries an old heap), hands the Build to the IDE, writes
// the forwarding marker once the IDE accepted it, and ends by writing exactly one result record.
// It runs on the script facility's thread and reaches the event-dispatch thread only through
// short invokeAndWait calls. Written for the Groovy of the IDE and for Groovy 2.4 alike.

import com.intellij.compiler.CompilerConfiguration
import com.intellij.compiler.CompilerWorkspaceConfiguration
import com.intellij.compiler.server.BuildManager
import com.intellij.execution.ExecutionManager
import com.intellij.execution.RunManager
import com.intellij.execution.executors.DefaultRunExecutor
import com.intellij.execution.runners.ExecutionEnvironment
import com.intellij.execution.runners.ExecutionEnvironmentBuilder
import com.intellij.execution.BeforeRunTaskProvider
import com.intellij.ide.util.PropertiesComponent
import com.intellij.openapi.actionSystem.impl.SimpleDataContext
import com.intellij.openapi.application.ApplicationManager
import com.intellij.openapi.compiler.CompileContext
import com.intellij.openapi.compiler.CompileStatusNotification
import com.intellij.openapi.compiler.CompilationStatusListener
import com.intellij.openapi.compiler.CompilerManager
import com.intellij.openapi.compiler.CompilerMessageCategory
import com.intellij.openapi.compiler.CompilerTopics
import com.intellij.openapi.components.impl.stores.StoreUtil
import com.intellij.openapi.project.Project
import com.intellij.openapi.project.ProjectManager
import com.intellij.openapi.vfs.LocalFileSystem
import com.intellij.openapi.vfs.VfsUtil
import com.intellij.openapi.vfs.newvfs.NewVirtualFile
import com.intellij.openapi.vfs.newvfs.RefreshQueue
import com.intellij.openapi.vfs.newvfs.RefreshSession
import com.intellij.task.ProjectTaskContext
import com.intellij.task.ProjectTaskManager

import java.lang.reflect.InvocationHandler
import java.lang.reflect.InvocationTargetException
import java.lang.reflect.Method
import java.lang.reflect.Modifier
import java.lang.reflect.Proxy
import java.nio.charset.StandardCharsets
import java.nio.file.AtomicMoveNotSupportedException
import java.nio.file.Files
import java.nio.file.LinkOption
import java.nio.file.Path
import java.nio.file.Paths
import java.nio.file.StandardCopyOption
import java.nio.file.StandardOpenOption
import java.nio.file.attribute.PosixFilePermissions
import java.nio.channels.FileChannel
import java.util.concurrent.Callable
import java.util.concurrent.CancellationException
import java.util.concurrent.ExecutionException
import java.util.concurrent.Future
import java.util.concurrent.TimeUnit
import java.util.concurrent.TimeoutException
import java.util.concurrent.atomic.AtomicBoolean
import java.util.concurrent.atomic.AtomicInteger
import java.util.concurrent.atomic.AtomicReference

// ---- Bounds -------------------------------------------------------------------------------

final long MAX_BUILD_RESULT_BYTES = __MAX_BUILD_RESULT_BYTES__
final int MAX_COMPILER_DIAGNOSTICS = __MAX_COMPILER_DIAGNOSTICS__
final int MAX_COMPILER_MESSAGE_CHARS = __MAX_COMPILER_MESSAGE_CHARS__
final int MAX_COMPILER_PATH_CHARS = __MAX_COMPILER_PATH_CHARS__
final int MAX_COMPILER_PREFIX_CHARS = __MAX_COMPILER_PREFIX_CHARS__
final long MAX_COMPILER_DIAGNOSTICS_BYTES = __MAX_COMPILER_DIAGNOSTICS_BYTES__
final long TIMEOUT_SECONDS = __TIMEOUT_SECONDS__
final long CANCELLATION_TIMEOUT_SECONDS = __CANCELLATION_TIMEOUT_SECONDS__
final long MIN_HEAP_MIB = 256L
final long MAX_HEAP_MIB = 131072L
final String RETIREMENT_KEY = "velmora.build.memory.retirement.pending.v1"
final String SCHEMA_VERSION = "ide_project_build_result.v2"

// ---- Inputs -------------------------------------------------------------------------------

def decode = { String encoded ->
  new String(Base64.getUrlDecoder().decode(encoded), StandardCharsets.UTF_8)
}
def canonical = { String path -> Paths.get(path).toRealPath().normalize() }

final String requestId = decode("__REQUEST_ID__")
final Path requestedRoot = canonical(decode("__PROJECT_ROOT__"))
final String applicationName = decode("__APPLICATION_NAME__")
final String beforeLaunchTaskId = decode("__BEFORE_LAUNCH_TASK_ID__")
final Path resultPath = Paths.get(decode("__RESULT_PATH__"))
final Path resultTmpPath = resultPath.resolveSibling("result.tmp")
final Path forwardedPath = Paths.get(decode("__FORWARDED_PATH__"))
final Path forwardedTmpPath = forwardedPath.resolveSibling("forwarded.tmp")
final long expectedPid = Long.parseLong("__IDE_PID__")
final Path expectedProperties = canonical(decode("__IDEA_PROPERTIES_PATH__"))
final Path expectedConfig = canonical(decode("__IDEA_CONFIG_PATH__"))
final Path expectedSystem = canonical(decode("__IDEA_SYSTEM_PATH__"))
final long requestedHeap = Long.parseLong("__BUILD_PROCESS_HEAP_MIB__")
final long heapCeiling = Long.parseLong("__SAFE_BUILD_PROCESS_HEAP_CEILING_MIB__")
final String cancelEncoded = "__CANCEL_FILE__"
final Path cancelFile = cancelEncoded.isEmpty() ? null : Paths.get(decode(cancelEncoded)).normalize()
final boolean waitForActiveBuild = Boolean.parseBoolean("__WAIT_FOR_ACTIVE_BUILD__")
final long ownPid = ProcessHandle.current().pid()

// ---- Facts for the result record --------------------------------------------------------------

final Map facts = [
    profileVerified: false, projectFilesRefreshed: false, matchedRoot: null, appliedHeap: null,
    sharedTarget: null, workspaceTarget: null, configurationChanged: false,
    retirementPending: false, retirementRequired: false, retirementRequested: false,
    retirementCompleted: false, forwardedAfterPreparation: false, resultWritten: false,
]
final AtomicReference diagnosticsCapture = new AtomicReference(null)
final AtomicReference directProgressCapture = new AtomicReference(null)

// ---- Building blocks -----------------------------------------------------------------------

def bounded = { Object value ->
  if (value == null) return "Unknown IntelliJ build failure"
  String text = value instanceof Throwable ? (value.message ?: value.toString()) : value.toString()
  text.length() > 4096 ? text.substring(0, 4096) : text
}

// The first `limit` code points; null gives the empty text.
def boundedCodePoints = { String text, int limit ->
  if (text == null) return ""
  int count = text.codePointCount(0, text.length())
  count <= limit ? text : text.substring(0, text.offsetByCodePoints(0, limit))
}

def cancellationRequested = { -> cancelFile != null && Files.exists(cancelFile, LinkOption.NOFOLLOW_LINKS) }

def edt = { Closure action ->
  def holder = new AtomicReference(null)
  def failure = new AtomicReference(null)
  ApplicationManager.getApplication().invokeAndWait({
    try {
      holder.set(action.call())
    } catch (Throwable t) {
      failure.set(t)
    }
  } as Runnable)
  if (failure.get() != null) throw failure.get()
  holder.get()
}

def sliceMillis = { long deadlineNanos, long maxMillis ->
  long left = TimeUnit.NANOSECONDS.toMillis(deadlineNanos - System.nanoTime())
  Math.max(1L, Math.min(maxMillis, left))
}

def jsonString
jsonString = { String text ->
  StringBuilder out = new StringBuilder(text.length() + 2)
  out.append('"')
  for (int i = 0; i < text.length(); i++) {
    char c = text.charAt(i)
    switch (c) {
      case '"': out.append('\\"'); break
      case '\\': out.append('\\\\'); break
      case '\n': out.append('\\n'); break
      case '\r': out.append('\\r'); break
      case '\t': out.append('\\t'); break
      default:
        if (c < 0x20 || (Character.isSurrogate(c) && !(Character.isHighSurrogate(c) && i + 1 < text.length() &&
            Character.isLowSurrogate(text.charAt(i + 1))) && !(Character.isLowSurrogate(c) && i > 0 &&
            Character.isHighSurrogate(text.charAt(i - 1))))) {
          out.append(String.format("\\u%04x", (int) c))
        } else {
          out.append(c)
        }
    }
  }
  out.append('"').toString()
}

def toJson
toJson = { Object value ->
  if (value == null) return "null"
  if (value instanceof Boolean || value instanceof Number) return value.toString()
  if (value instanceof Map) {
    return "{" + value.collect { k, v -> jsonString(k.toString()) + ":" + toJson(v) }.join(",") + "}"
  }
  if (value instanceof List) return "[" + value.collect { toJson(it) }.join(",") + "]"
  jsonString(value.toString())
}

// Creates `tmp` (owner read and write only), writes, syncs and moves it onto `target`.
def writePrivateAtomically = { Path tmp, Path target, byte[] bytes ->
  try {
    Files.createFile(tmp, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")))
  } catch (UnsupportedOperationException ignored) {
    Files.createFile(tmp)
  }
  Files.write(tmp, bytes, StandardOpenOption.WRITE, StandardOpenOption.TRUNCATE_EXISTING)
  FileChannel channel = FileChannel.open(tmp, StandardOpenOption.WRITE)
  try {
    channel.force(true)
  } finally {
    channel.close()
  }
  try {
    Files.move(tmp, target, StandardCopyOption.ATOMIC_MOVE)
  } catch (AtomicMoveNotSupportedException ignored) {
    Files.move(tmp, target)
  }
}

def writeForwardingMarker = { ->
  writePrivateAtomically(forwardedTmpPath, forwardedPath, requestId.getBytes(StandardCharsets.UTF_8))
}

def writeResult = { Map outcome ->
  Map record = new LinkedHashMap(outcome)
  def capture = diagnosticsCapture.get()
  if (capture != null) {
    try {
      Map snapshot = capture.close()
      record.compiler_diagnostics = snapshot.records
      record.compiler_diagnostics_omitted = snapshot.omitted
      record.compiler_diagnostics_capture_error = snapshot.failure
    } catch (Throwable t) {
      record.compiler_diagnostics_capture_error = bounded(t)
    }
  }
  record.cancellation_settled = outcome.cancellation_settled == true
  record.schema_version = SCHEMA_VERSION
  record.request_id = requestId
  record.requested_project_root = requestedRoot.toString()
  record.matched_project_root = facts.matchedRoot
  record.ide_pid = ownPid
  record.profile_verified = facts.profileVerified
  record.project_files_refreshed = facts.projectFilesRefreshed
  record.before_launch_task_id = beforeLaunchTaskId.isEmpty() ? null : beforeLaunchTaskId
  record.requested_build_process_heap_mib = requestedHeap
  record.applied_build_process_heap_mib = facts.appliedHeap
  record.build_memory_configuration_changed = facts.configurationChanged
  record.preloaded_build_retirement_required = facts.retirementRequired
  record.preloaded_build_retirement_requested = facts.retirementRequested
  record.preloaded_build_retirement_completed = facts.retirementCompleted
  byte[] bytes = toJson(record).getBytes(StandardCharsets.UTF_8)
  while (bytes.length > MAX_BUILD_RESULT_BYTES && record.compiler_diagnostics instanceof List &&
      !record.compiler_diagnostics.isEmpty()) {
    record.compiler_diagnostics = new ArrayList(record.compiler_diagnostics.subList(0, record.compiler_diagnostics.size() - 1))
    record.compiler_diagnostics_omitted = (record.compiler_diagnostics_omitted ?: 0L) + 1L
    bytes = toJson(record).getBytes(StandardCharsets.UTF_8)
  }
  if (bytes.length > MAX_BUILD_RESULT_BYTES) {
    record.remove("compiler_diagnostics")
    record.remove("compiler_diagnostics_omitted")
    record.remove("compiler_diagnostics_capture_error")
    bytes = toJson(record).getBytes(StandardCharsets.UTF_8)
  }
  writePrivateAtomically(resultTmpPath, resultPath, bytes)
  facts.resultWritten = true
}

def fail = { String code, String message ->
  writeResult([completed: false, success: false, aborted: false, has_errors: false, error_code: code,
               message: bounded(message)])
}

def writeCancellationSettled = { String message ->
  if (facts.retirementRequested && facts.forwardedAfterPreparation) facts.retirementCompleted = true
  writeResult([completed: true, success: false, aborted: true, cancellation_settled: true, has_errors: false,
               error_code: null, message: message])
}

// Ends the script's guarded section with a result already written.
class ScriptEnd extends RuntimeException {
  ScriptEnd() { super("script result written", null, false, false) }
}

def endWith = { Closure writer -> writer.call(); throw new ScriptEnd() }

// ---- Reflection with exact shapes ------------------------------------------------------------

def declaredMethod = { Class owner, String name, List<Class> parameters, Class returns, boolean wantStatic, String label ->
  Method found = owner.getDeclaredMethods().find { Method m ->
    m.name == name && m.parameterTypes.toList() == parameters && Modifier.isStatic(m.modifiers) == wantStatic
  }
  if (found == null || (returns != null && found.returnType != returns)) {
    throw new IllegalStateException(label + " has an unsupported ABI")
  }
  found
}

def invokeUnwrapped = { Method method, Object target, Object... arguments ->
  try {
    method.invoke(target, arguments)
  } catch (InvocationTargetException e) {
    throw e.cause
  }
}

// ---- Compiler diagnostics capture -----------------------------------------------------------

class DiagnosticsCapture {
  final Object lock = new Object()
  boolean open = true
  Object expectedSession = null
  Object connection = null
  List records = []
  long bytes = 0L
  long omitted = 0L
  String failure = null
  Map snapshot = null
  Project project
  Closure recordOf
  Closure costOf
  Closure sessionOf

  Map close() {
    Object taken = null
    synchronized (lock) {
      if (snapshot != null) return snapshot
      taken = connection
      connection = null
      open = false
    }
    if (taken != null) {
      try {
        taken.disconnect()
      } catch (Throwable t) {
        synchronized (lock) { if (failure == null) failure = boundedFailure(t) }
      }
    }
    synchronized (lock) {
      if (snapshot == null) snapshot = [records: new ArrayList(records), omitted: omitted, failure: failure]
      return snapshot
    }
  }

  static String boundedFailure(Throwable t) {
    String text = t.message ?: t.toString()
    int count = text.codePointCount(0, text.length())
    count <= 512 ? text : text.substring(0, text.offsetByCodePoints(0, 512))
  }

  void finished(CompileContext context, int maxRecords, long maxBytes) {
    synchronized (lock) {
      try {
        if (!open || expectedSession == null || context == null || context.project != project) return
        Object session = sessionOf.call(context)
        if (session == null || session.getClass() != expectedSession.getClass() || session != expectedSession) return
        for (def message : context.getMessages(CompilerMessageCategory.ERROR)) {
          if (records.size() >= maxRecords) {
            omitted++
            continue
          }
          Map record = recordOf.call(message)
          long cost = costOf.call(record)
          if (bytes + cost > maxBytes) {
            omitted++
          } else {
            records.add(record)
            bytes += cost
          }
        }
      } catch (Throwable t) {
        if (failure == null) failure = boundedFailure(t)
      }
    }
  }
}

def diagnosticRecord = { def message ->
  String text = message.message
  String path = message.virtualFile?.path
  String prefix = message.renderTextPrefix()
  boolean truncated = false
  String shownText = boundedCodePoints(text, MAX_COMPILER_MESSAGE_CHARS)
  if (text != null && shownText != text) truncated = true
  String shownPath = boundedCodePoints(path, MAX_COMPILER_PATH_CHARS)
  if (path != null && shownPath != path) truncated = true
  String shownPrefix = boundedCodePoints(prefix, MAX_COMPILER_PREFIX_CHARS)
  if (prefix != null && shownPrefix != prefix) truncated = true
  Long line = null
  Long column = null
  def matcher = (prefix ?: "") =~ /^\((\d+),\s*(-?\d+)\)\s*$/
  if (matcher.find()) {
    long l = Long.parseLong(matcher.group(1))
    long c = Long.parseLong(matcher.group(2))
    if (l > 0) line = l
    if (c > 0) column = c
  }
  [message: shownText, file_path: shownPath.isEmpty() ? null : shownPath, line: line, column: column,
   location_prefix: shownPrefix.isEmpty() ? null : shownPrefix, truncated: truncated]
}

def openDiagnosticsCapture = { Project project ->
  DiagnosticsCapture capture = new DiagnosticsCapture()
  capture.project = project
  capture.recordOf = diagnosticRecord
  capture.costOf = { Map record -> (long) toJson(record).getBytes(StandardCharsets.UTF_8).length + 1L }
  capture.sessionOf = { CompileContext context ->
    Class manager = Class.forName("com.intellij.execution.impl.ExecutionManagerImpl", true,
        ExecutionManager.class.classLoader)
    def key = manager.getField("EXECUTION_SESSION_ID_KEY").get(null)
    context.compileScope.getUserData(key)
  }
  try {
    def connection = project.messageBus.connect()
    connection.subscribe(CompilerTopics.COMPILATION_STATUS, new CompilationStatusListener() {
      void compilationFinished(boolean aborted, int errors, int warnings, CompileContext context) {
        capture.finished(context, MAX_COMPILER_DIAGNOSTICS, MAX_COMPILER_DIAGNOSTICS_BYTES)
      }
      void automakeCompilationFinished(int errors, int warnings, CompileContext context) {}
      void fileGenerated(String outputRoot, String relativePath) {}
    })
    capture.connection = connection
  } catch (Throwable t) {
    capture.failure = DiagnosticsCapture.boundedFailure(t)
  }
  diagnosticsCapture.set(capture)
  capture
}

// ---- Identity ------------------------------------------------------------------------------

def profileProperty = { String name ->
  String value = System.getProperty(name)
  (value == null || value.trim().isEmpty()) ? null : canonical(value)
}

def findProject = { ->
  List matches = ProjectManager.getInstance().openProjects.findAll { Project p ->
    if (p.isDisposed() || p.basePath == null) return false
    try {
      canonical(p.basePath) == requestedRoot
    } catch (Exception ignored) {
      false
    }
  }
  [matches: matches]
}

def resolveApplication = { Project project ->
  RunManager.getInstance(project).allSettings.findAll { settings ->
    !settings.isTemplate() && settings.name == applicationName && settings.type.id == "Application"
  }
}

def compilationActive = { Project project -> edt { CompilerManager.getInstance(project).isCompilationActive() } }

// ---- Build-process heap preparation ---------------------------------------------------------

def parseHeap = { String value, String source, String option ->
  if (value == null || value.isEmpty()) throw new IllegalStateException(source + " contains " + option + " without a heap value")
  BigInteger unit = BigInteger.ONE
  String digits = value
  char last = value.charAt(value.length() - 1)
  if (Character.isLetter(last)) {
    switch (Character.toLowerCase(last)) {
      case 'k': unit = BigInteger.valueOf(1024L); break
      case 'm': unit = BigInteger.valueOf(1024L).pow(2); break
      case 'g': unit = BigInteger.valueOf(1024L).pow(3); break
      case 't': unit = BigInteger.valueOf(1024L).pow(4); break
      default: throw new IllegalStateException(source + " contains an unsupported " + option + " suffix")
    }
    digits = value.substring(0, value.length() - 1)
  }
  if (!(digits ==~ /[0-9]+/)) throw new IllegalStateException(source + " contains a malformed " + option + " value")
  BigInteger bytes = new BigInteger(digits).multiply(unit)
  if (bytes.signum() <= 0) throw new IllegalStateException(source + " contains a non-positive " + option + " value")
  BigInteger mebibyte = BigInteger.valueOf(1048576L)
  BigInteger mib = bytes.add(mebibyte.subtract(BigInteger.ONE)).divide(mebibyte)
  if (mib < BigInteger.valueOf(MIN_HEAP_MIB) || mib > BigInteger.valueOf(MAX_HEAP_MIB)) {
    throw new IllegalStateException(source + " contains " + option + " outside the supported heap range")
  }
  mib.longValue()
}

def parseVmOptions = { String text ->
  String source = "CompilerWorkspaceConfiguration build-process VM options"
  Map heaps = [maximum: null, initial: null]
  if (text == null || text.trim().isEmpty()) return heaps
  for (String token : text.trim().split(/\s+/)) {
    String lower = token.toLowerCase(Locale.ROOT)
    boolean heapWord = ["-xmx", "-xms", "initialheapsize", "maxheapsize"].any { lower.contains(it) }
    if ((lower.startsWith('"') || lower.startsWith("'") || lower.endsWith('"') || lower.endsWith("'")) && heapWord) {
      throw new IllegalStateException(source + " contains a quoted heap option that IntelliJ does not interpret as heap configuration")
    }
    String kind = null
    Long value = null
    if (lower.startsWith("-xmx")) {
      kind = "maximum"; value = parseHeap(token.substring(4), source, "-Xmx")
    } else if (lower.startsWith("-xms")) {
      kind = "initial"; value = parseHeap(token.substring(4), source, "-Xms")
    } else if (lower.startsWith("-xx:maxheapsize=")) {
      kind = "maximum"; value = parseHeap(token.substring(token.indexOf('=') + 1), source, "-XX:MaxHeapSize")
    } else if (lower.startsWith("-xx:initialheapsize=")) {
      kind = "initial"; value = parseHeap(token.substring(token.indexOf('=') + 1), source, "-XX:InitialHeapSize")
    } else if (heapWord) {
      throw new IllegalStateException(source + " contains a malformed embedded heap option")
    }
    if (kind != null) {
      if (heaps[kind] != null) {
        throw new IllegalStateException(source + (kind == "maximum" ? " defines the maximum heap more than once"
            : " defines the initial heap more than once"))
      }
      heaps[kind] = value
    }
  }
  heaps
}

def readHeaps = { Project project ->
  long shared = CompilerConfiguration.getInstance(project).getBuildProcessHeapSize(0)
  long workspace = CompilerWorkspaceConfiguration.getInstance(project).COMPILER_PROCESS_HEAP_SIZE
  [shared: shared, workspace: workspace]
}

def heapText = { Map read ->
  "shared=" + read.shared + "/" + facts.sharedTarget + ", workspace=" + read.workspace + "/" + facts.workspaceTarget
}

// The build manager's exact-project preload retirement: the public form, else the legacy one.
def resolveRetirement = { Project project ->
  def manager = BuildManager.getInstance()
  if (manager == null || manager.getClass() != BuildManager.class ||
      manager.getClass().classLoader != BuildManager.class.classLoader) {
    throw new IllegalStateException("IntelliJ returned an unexpected BuildManager implementation for preload retirement")
  }
  List publicForms = BuildManager.class.getDeclaredMethods().findAll { Method m ->
    m.name == "cancelPreloadedBuilds" && Modifier.isPublic(m.modifiers) && !Modifier.isStatic(m.modifiers) &&
        m.parameterTypes.toList() == [Project] && m.returnType == Void.TYPE
  }
  if (publicForms.size() > 1) throw new IllegalStateException("IntelliJ exposes an ambiguous public exact-project preload-retirement API")
  if (publicForms.size() == 1) {
    Method retire = publicForms[0]
    return { -> invokeUnwrapped(retire, manager, project) }
  }
  List paths = BuildManager.class.getDeclaredMethods().findAll { Method m ->
    m.name == "getProjectPath" && Modifier.isPrivate(m.modifiers) && Modifier.isStatic(m.modifiers) &&
        m.parameterTypes.toList() == [Project] && m.returnType == String
  }
  List legacy = BuildManager.class.getDeclaredMethods().findAll { Method m ->
    m.name == "cancelPreloadedBuilds" && Modifier.isPrivate(m.modifiers) && !Modifier.isStatic(m.modifiers) &&
        m.parameterTypes.toList() == [String] && m.returnType == Void.TYPE
  }
  if (paths.size() != 1 || legacy.size() != 1) {
    throw new IllegalStateException("IntelliJ does not expose one compatible exact-project preload-retirement API")
  }
  try {
    paths[0].setAccessible(true)
    legacy[0].setAccessible(true)
  } catch (Exception ignored) {
    throw new IllegalStateException("IntelliJ denied access to its legacy exact-project preload-retirement API")
  }
  return { ->
    String projectPath = invokeUnwrapped(paths[0], null, project)
    if (projectPath == null || projectPath.trim().isEmpty()) {
      throw new IllegalStateException("IntelliJ returned an invalid project path for legacy preload retirement")
    }
    if (canonical(projectPath) != requestedRoot) {
      throw new IllegalStateException("IntelliJ resolved a different project before legacy preload retirement")
    }
    invokeUnwrapped(legacy[0], manager, projectPath)
  }
}

def retirementMarker = { Project project -> PropertiesComponent.getInstance(project).getValue(RETIREMENT_KEY) == "true" }
def armRetirementMarker = { Project project ->
  PropertiesComponent.getInstance(project).setValue(RETIREMENT_KEY, "true")
  facts.retirementPending = true
  facts.retirementRequired = true
}
def saveSettings = { Project project -> StoreUtil.saveSettings(project, true) }

// Prepares the heaps (and the owed retirement); writes a result and ends on a failure.
def prepareHeaps = { Project project, Closure sameApplication, long deadline ->
  Map deferred = null
  def defer = { String code, String message -> if (deferred == null) deferred = [code: code, message: bounded(message)] }
  boolean changed = false
  while (true) {
    if (cancellationRequested() && !(facts.retirementPending && !facts.retirementRequested)) {
      endWith { writeCancellationSettled("IntelliJ Build was cancelled before build-memory preparation") }
    }
    if (compilationActive(project)) {
      if (!waitForActiveBuild && !(facts.retirementPending && !facts.retirementRequested)) {
        endWith { fail("build_already_active", "IntelliJ reports an active compilation for the exact project before build-memory preparation") }
      }
      if (System.nanoTime() >= deadline) {
        endWith { fail("active_build_wait_timeout", "The active IntelliJ build did not finish before build-memory preparation") }
      }
      Thread.sleep(sliceMillis(deadline, 250L))
      continue
    }
    Map step
    try {
      step = edt {
        if (!sameApplication()) return [failure: [code: "application_changed", message: "The selected IntelliJ Application changed before build-memory preparation"]]
        if (CompilerManager.getInstance(project).isCompilationActive()) return [retry: true]
        Map read = readHeaps(project)
        [read.shared, read.workspace].each { long heap ->
          if (heap != 0 && (heap < MIN_HEAP_MIB || heap > MAX_HEAP_MIB)) {
            throw new IllegalStateException("IntelliJ contains a build-process heap outside the supported range")
          }
        }
        Map options = parseVmOptions(CompilerWorkspaceConfiguration.getInstance(project).COMPILER_PROCESS_ADDITIONAL_VM_OPTIONS)
        long shared = Math.max(requestedHeap, read.shared > 0 ? read.shared : 0L)
        long workspace = [shared, read.workspace > 0 ? read.workspace : 0L, options.maximum ?: 0L, options.initial ?: 0L].max()
        if (shared > heapCeiling || workspace > heapCeiling) {
          throw new IllegalStateException("The live IntelliJ build-process heap exceeds the Engine-proved safe host ceiling of " +
              heapCeiling + " MiB: shared=" + shared + ", workspace=" + workspace)
        }
        facts.sharedTarget = shared
        facts.workspaceTarget = workspace
        if (read.shared != shared || read.workspace != workspace) {
          resolveRetirement(project)
          armRetirementMarker(project)
          if (!retirementMarker(project)) throw new IllegalStateException("IntelliJ did not retain the stale-preload retirement authority")
          saveSettings(project)
          if (!retirementMarker(project)) throw new IllegalStateException("IntelliJ did not preserve the persisted stale-preload retirement authority")
          CompilerConfiguration.getInstance(project).setBuildProcessHeapSize((int) shared)
          facts.configurationChanged = true
          CompilerWorkspaceConfiguration.getInstance(project).COMPILER_PROCESS_HEAP_SIZE = (int) workspace
          Map back = readHeaps(project)
          if (back.shared != shared || back.workspace != workspace) {
            throw new IllegalStateException("IntelliJ build-process heap readback mismatch: " + heapText(back))
          }
          changed = true
        }
        facts.appliedHeap = Math.max(shared, workspace)
        [done: true]
      }
    } catch (ScriptEnd e) {
      throw e
    } catch (Throwable t) {
      step = [failure: [code: "build_memory_configuration_failed", message: bounded(t)]]
    }
    if (step.failure != null) {
      if (facts.retirementPending && facts.sharedTarget != null) {
        defer(step.failure.code, step.failure.message)
      } else {
        endWith { fail(step.failure.code, step.failure.message) }
      }
    }
    if (step.retry) continue
    break
  }
  if (facts.sharedTarget == null) endWith { fail("build_memory_configuration_failed", "IntelliJ did not produce an effective build-process heap") }
  if (changed) {
    try {
      saveSettings(project)
    } catch (Throwable t) {
      defer("build_memory_save_failed", "IntelliJ could not persist the build-process heap: " + bounded(t))
    }
  }
  try {
    Map back = edt { readHeaps(project) }
    if (back.shared != facts.sharedTarget || back.workspace != facts.workspaceTarget) {
      defer("build_memory_readback_failed", "IntelliJ build-process heap readback mismatch: " + heapText(back))
    }
  } catch (Throwable t) {
    defer("build_memory_readback_failed", bounded(t))
  }
  if (facts.retirementPending && !facts.retirementRequested) {
    AtomicBoolean barrier = new AtomicBoolean(false)
    while (true) {
      Map step
      try {
        step = edt {
          if (!sameApplication()) return [deferred: [code: "application_changed", message: "The selected IntelliJ Application changed before stale-preload retirement"]]
          Map back = readHeaps(project)
          if (back.shared != facts.sharedTarget || back.workspace != facts.workspaceTarget) {
            return [deferred: [code: "build_memory_readback_failed", message: "IntelliJ build-process heap changed before stale-preload retirement: " + heapText(back)]]
          }
          if (CompilerManager.getInstance(project).isCompilationActive()) return [retry: true]
          try {
            resolveRetirement(project).call()
            facts.retirementRequested = true
            BuildManager.getInstance().runCommand({ barrier.set(true) } as Runnable)
          } catch (Throwable t) {
            return [failure: bounded(t)]
          }
          [done: true]
        }
      } catch (Throwable t) {
        step = [deferred: [code: "application_changed", message: bounded(t)]]
      }
      if (step.failure != null) endWith { fail("build_memory_retirement_failed", step.failure) }
      if (step.deferred != null) {
        defer(step.deferred.code, step.deferred.message)
        break
      }
      if (step.retry) {
        if (System.nanoTime() >= deadline) {
          endWith { fail("active_build_wait_timeout", "The active IntelliJ build did not finish before stale-preload retirement") }
        }
        Thread.sleep(sliceMillis(deadline, 250L))
        continue
      }
      break
    }
    while (facts.retirementRequested && !barrier.get()) {
      if (cancellationRequested()) {
        endWith { writeCancellationSettled("IntelliJ Build was cancelled while ordering stale-preload retirement") }
      }
      if (System.nanoTime() >= deadline) {
        endWith { fail("build_memory_retirement_timeout", "IntelliJ did not order stale-preload retirement within the bounded timeout") }
      }
      Thread.sleep(sliceMillis(deadline, 250L))
    }
  }
  if (facts.retirementRequested && facts.retirementPending) {
    try {
      edt {
        PropertiesComponent.getInstance(project).unsetValue(RETIREMENT_KEY)
        if (retirementMarker(project)) throw new IllegalStateException("IntelliJ retained the stale-preload retirement authority after the FIFO barrier")
      }
      saveSettings(project)
      edt {
        if (retirementMarker(project)) throw new IllegalStateException("IntelliJ stale-preload retirement authority reappeared after persistence")
      }
      facts.retirementPending = false
    } catch (Throwable t) {
      try {
        edt { armRetirementMarker(project) }
        saveSettings(project)
      } catch (Throwable ignored) {
      }
      defer("build_memory_retirement_pending_clear_failed", "IntelliJ could not clear the stale-preload retirement authority: " + bounded(t))
    }
  }
  if (deferred != null) endWith { fail(deferred.code, deferred.message) }
}

// On the event-dispatch thread, in the call that forwards: the heaps still equal their targets.
def finalHeapProof = { Project project ->
  try {
    Map read = readHeaps(project)
    if (read.shared != facts.sharedTarget || read.workspace != facts.workspaceTarget) {
      armRetirementMarker(project)
      return "IntelliJ build-process heap changed before Build forwarding: " + heapText(read)
    }
    null
  } catch (Throwable t) {
    armRetirementMarker(project)
    bounded(t)
  }
}

def heapChangeFailure = { Project project, String report ->
  String message = report
  try {
    saveSettings(project)
  } catch (Throwable t) {
    message = report + "; the live retirement authority is armed but persistence failed: " + bounded(t)
  }
  endWith { fail("build_memory_changed_before_forwarding", message) }
}

// ---- Owner cancellation ---------------------------------------------------------------------

// The exact progress window of this request: every IDE member used here beyond the public
// interface is looked up and its exact shape tested when the capture is armed, so that an IDE
// change makes cancellation unsupported instead of cancelling the wrong build.
class ProgressCapture {
  final Object admission = new Object()
  final List candidates = []
  boolean open = true
  boolean closed = false
  Thread closingThread = null
  int inFlight = 0
  Object connection = null
  Map failure = null
  Map abi = null
  AtomicInteger state = new AtomicInteger(0)
  int admittingState = 1

  void recordFailure(String code, String message) {
    synchronized (admission) { if (failure == null) failure = [code: code, message: message] }
  }

  void close() {
    synchronized (admission) {
      if (closed) return
      if (closingThread != null) {
        if (closingThread == Thread.currentThread()) return
        boolean interrupted = false
        while (!closed) {
          try {
            admission.wait()
          } catch (InterruptedException ignored) {
            interrupted = true
          }
        }
        if (interrupted) Thread.currentThread().interrupt()
        return
      }
      closingThread = Thread.currentThread()
      open = false
    }
    Object taken = connection
    connection = null
    if (taken != null) {
      try {
        taken.disconnect()
      } catch (Throwable t) {
        recordFailure("build_cancellation_failed", "IntelliJ ProgressWindow listener disconnect failed: " + (t.message ?: t))
      }
    }
    synchronized (admission) {
      boolean interrupted = false
      while (inFlight > 0) {
        try {
          admission.wait()
        } catch (InterruptedException ignored) {
          interrupted = true
        }
      }
      closed = true
      admission.notifyAll()
      if (interrupted) Thread.currentThread().interrupt()
    }
  }
}

def field = { Class owner, String name, Class type, List<Integer> required, List<Integer> forbidden, String label ->
  def f = owner.getDeclaredField(name)
  if (f.type != type || !required.every { (f.modifiers & it) != 0 } || forbidden.any { (f.modifiers & it) != 0 }) {
    throw new IllegalStateException(label + " has an unsupported ABI")
  }
  f.setAccessible(true)
  f
}

// Arms a capture of the matched project's progress windows; `sessionMatches` tells a compiler
// task of this request (provider: the execution session id; direct: the request identity).
def armProgressCapture = { Project project, ClassLoader compilerLoader, boolean direct, String listenerName ->
  ProgressCapture capture = new ProgressCapture()
  try {
    ClassLoader loader = ProjectManager.class.classLoader
    Class window = Class.forName("com.intellij.openapi.progress.util.ProgressWindow", false, loader)
    Class backgroundable = Class.forName("com.intellij.openapi.progress.impl.BackgroundableProcessIndicator", false, loader)
    Class indicatorBase = Class.forName("com.intellij.openapi.progress.util.AbstractProgressIndicatorBase", false, loader)
    Class indicator = Class.forName("com.intellij.openapi.progress.ProgressIndicator", false, loader)
    Class topicClass = Class.forName("com.intellij.util.messages.Topic", false, loader)
    Class taskInfo = Class.forName("com.intellij.openapi.progress.TaskInfo", false, loader)
    if (!indicator.isAssignableFrom(window) || backgroundable.superclass != window || !indicatorBase.isAssignableFrom(window)) {
      throw new IllegalStateException("ProgressWindow hierarchy has an unsupported ABI")
    }
    def topicField = window.getField("TOPIC")
    int mods = topicField.modifiers
    if (!Modifier.isPublic(mods) || !Modifier.isStatic(mods) || !Modifier.isFinal(mods) || topicField.type != topicClass ||
        topicField.get(null) == null) {
      throw new IllegalStateException("ProgressWindow.TOPIC has an unsupported ABI")
    }
    Class listener = Class.forName("com.intellij.openapi.progress.util.ProgressWindow\$Listener", false, loader)
    List abstracts = listener.methods.findAll { Modifier.isAbstract(it.modifiers) }
    if (!listener.isInterface() || abstracts.size() != 1 || abstracts[0].name != "progressWindowCreated" ||
        abstracts[0].parameterTypes.toList() != [window] || abstracts[0].returnType != Void.TYPE) {
      throw new IllegalStateException("ProgressWindow.Listener has an unsupported ABI")
    }
    def projectField = field(window, "myProject", Project, [Modifier.PROTECTED, Modifier.FINAL], [Modifier.STATIC], "ProgressWindow.myProject")
    def infoField = field(backgroundable, "myInfo", taskInfo, [Modifier.PRIVATE], [Modifier.STATIC], "BackgroundableProcessIndicator.myInfo")
    Class compilerTask = Class.forName("com.intellij.compiler.progress.CompilerTask", false, compilerLoader)
    if (compilerTask.classLoader != compilerLoader) throw new IllegalStateException("CompilerTask loader has an unsupported ABI")
    Method sessionId = declaredMethod(compilerTask, "getSessionId", [], Object, false, "CompilerTask.getSessionId")
    Method taskIndicator = direct ? declaredMethod(compilerTask, "getIndicator", [], indicator, false, "CompilerTask.getIndicator") : null
    Method taskCancel = direct ? declaredMethod(compilerTask, "cancel", [], Void.TYPE, false, "CompilerTask.cancel") : null
    Method getLock = declaredMethod(indicatorBase, "getLock", [], Object, false, "AbstractProgressIndicatorBase.getLock")
    if (!Modifier.isProtected(getLock.modifiers)) throw new IllegalStateException("AbstractProgressIndicatorBase.getLock has an unsupported ABI")
    getLock.setAccessible(true)
    Map handles = [window: window, backgroundable: backgroundable, projectField: projectField, infoField: infoField,
                   compilerTask: compilerTask, sessionId: sessionId, taskIndicator: taskIndicator, taskCancel: taskCancel,
                   getLock: getLock, isRunning: window.getMethod("isRunning"), isCanceled: window.getMethod("isCanceled"),
                   cancel: window.getMethod("cancel")]
    if (direct) {
      Class manager = Class.forName("com.intellij.compiler.server.BuildManager", false, compilerTask.classLoader)
      if (!Modifier.isPublic(manager.modifiers) || !Modifier.isFinal(manager.modifiers)) throw new IllegalStateException("BuildManager has an unsupported ABI")
      Method instance = declaredMethod(manager, "getInstance", [], manager, true, "BuildManager.getInstance")
      def inProgress = field(manager, "myBuildsInProgress", Map, [Modifier.PRIVATE, Modifier.FINAL], [Modifier.STATIC], "BuildManager.myBuildsInProgress")
      Method projectPath = declaredMethod(manager, "getProjectPath", [Project], String, true, "BuildManager.getProjectPath")
      if (!Modifier.isPrivate(projectPath.modifiers)) throw new IllegalStateException("BuildManager.getProjectPath has an unsupported ABI")
      projectPath.setAccessible(true)
      Object managerInstance = invokeUnwrapped(instance, null)
      Map builds = inProgress.get(managerInstance)
      String key = invokeUnwrapped(projectPath, null, project)
      if (managerInstance == null || builds == null || key == null || key.isEmpty() || canonical(key) != requestedRoot) {
        throw new IllegalStateException("BuildManager project-path key does not own the exact requested project")
      }
      Class requestFuture = Class.forName("org.jetbrains.jps.api.RequestFuture", false, compilerTask.classLoader)
      Class basicFuture = Class.forName("org.jetbrains.jps.api.BasicFuture", false, compilerTask.classLoader)
      if (!Modifier.isPublic(requestFuture.modifiers) || requestFuture.superclass != basicFuture) {
        throw new IllegalStateException("RequestFuture has an unsupported ABI")
      }
      handles.builds = builds
      handles.projectKey = key
      handles.requestFuture = requestFuture
      handles.requestId = declaredMethod(requestFuture, "getRequestID", [], UUID, false, "RequestFuture.getRequestID")
      handles.futureCancel = declaredMethod(basicFuture, "cancel", [Boolean.TYPE], Boolean.TYPE, false, "BasicFuture.cancel")
      handles.futureCancelled = declaredMethod(basicFuture, "isCancelled", [], Boolean.TYPE, false, "BasicFuture.isCancelled")
      handles.futureDone = declaredMethod(basicFuture, "isDone", [], Boolean.TYPE, false, "BasicFuture.isDone")
    }
    capture.abi = handles
    Object proxy = Proxy.newProxyInstance(listener.classLoader, [listener] as Class[], new InvocationHandler() {
      Object invoke(Object self, Method method, Object[] args) {
        if (method.name == "hashCode" && method.parameterCount == 0) return System.identityHashCode(self)
        if (method.name == "equals" && method.parameterCount == 1) return self.is(args[0])
        if (method.name == "toString" && method.parameterCount == 0) return listenerName
        synchronized (capture.admission) {
          if (!capture.open) return null
          capture.inFlight++
        }
        try {
          if (method.name != "progressWindowCreated" || args == null || args.length != 1 || !window.isInstance(args[0])) {
            capture.recordFailure("build_cancellation_unsupported", "IntelliJ ProgressWindow.TOPIC delivered an unsupported callback")
            return null
          }
          Object created = args[0]
          if (capture.state.get() == capture.admittingState && projectField.get(created) == project && backgroundable.isInstance(created)) {
            synchronized (capture.admission) {
              if (capture.open && capture.state.get() == capture.admittingState && !capture.candidates.any { it.is(created) }) {
                capture.candidates.add(created)
              }
            }
          }
        } catch (Throwable t) {
          capture.recordFailure("build_cancellation_unsupported", "IntelliJ ProgressWindow ownership capture failed: " + (t.message ?: t))
        } finally {
          synchronized (capture.admission) {
            capture.inFlight--
            capture.admission.notifyAll()
          }
        }
        null
      }
    })
    capture.connection = ApplicationManager.getApplication().messageBus.connect()
    capture.connection.subscribe(topicField.get(null), proxy)
  } catch (Throwable t) {
    capture.close()
    capture.recordFailure("build_cancellation_unsupported",
        (direct ? "IntelliJ direct Project Build owner-cancellation ABI is unavailable: " : "IntelliJ ProgressWindow owner-cancellation ABI is unavailable: ") + (t.message ?: t))
  }
  capture
}

// The capture's windows as exact-running, unresolved and exact-stopped.
def resolveCandidates = { ProgressCapture capture, Closure exactTask ->
  Map lists = [running: [], unresolved: [], stopped: []]
  Map abi = capture.abi
  if (abi == null) {
    capture.recordFailure("build_cancellation_unsupported", "IntelliJ exact-session ProgressWindow ownership ABI was unavailable during cancellation")
    return lists
  }
  List snapshot
  synchronized (capture.admission) { snapshot = new ArrayList(capture.candidates) }
  try {
    for (Object window : snapshot) {
      Object lock = invokeUnwrapped(abi.getLock, window)
      if (lock == null) throw new IllegalStateException("ProgressWindow lock is null")
      synchronized (lock) {
        Object info = abi.infoField.get(window)
        if (info == null) {
          lists.unresolved.add(window)
        } else if (abi.compilerTask.isInstance(info)) {
          Boolean exact = exactTask(info, window)
          if (exact == null) lists.unresolved.add(window)
          else if (exact) (abi.isRunning.invoke(window) ? lists.running : lists.stopped).add(window)
        }
      }
    }
  } catch (Throwable t) {
    capture.recordFailure("build_cancellation_unsupported", "IntelliJ exact-session ProgressWindow ownership inspection failed: " + (t.message ?: t))
  }
  lists
}

// ---- The guarded section ---------------------------------------------------------------------

Project project = null
try {
  if (ownPid != expectedPid) endWith { fail("ide_pid_mismatch", "ideScript was not forwarded to the prepared IntelliJ process") }
  if (profileProperty("idea.properties.file") != expectedProperties || profileProperty("idea.config.path") != expectedConfig ||
      profileProperty("idea.system.path") != expectedSystem) {
    endWith { fail("ide_profile_mismatch", "ideScript was not forwarded to the prepared project-local IntelliJ profile") }
  }
  facts.profileVerified = true
  List matches = findProject().matches
  if (matches.size() != 1) {
    endWith {
      fail(matches.isEmpty() ? "project_not_open" : "ambiguous_project",
          "Expected exactly one open IntelliJ project for the requested canonical root; found " + matches.size())
    }
  }
  project = matches[0]
  facts.matchedRoot = canonical(project.basePath).toString()
  if (ApplicationManager.getApplication().isDispatchThread()) {
    endWith { fail("unexpected_dispatch_thread", "Refusing to block the IntelliJ event-dispatch thread for Build Project") }
  }
  DiagnosticsCapture diagnostics = openDiagnosticsCapture(project)
  final long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(TIMEOUT_SECONDS)
  try {
    boolean pending = edt { retirementMarker(project) }
    facts.retirementPending = pending
    facts.retirementRequired = pending
  } catch (Throwable t) {
    endWith { fail("build_memory_retirement_pending_read_failed", "IntelliJ could not read the stale-preload retirement authority: " + bounded(t)) }
  }

  // File refresh, then a build-manager barrier after its completion.
  AtomicBoolean refreshed = new AtomicBoolean(false)
  RefreshSession session = edt {
    def root = LocalFileSystem.getInstance().findFileByPath(requestedRoot.toString())
    if (!(root instanceof NewVirtualFile) || !root.isValid() || canonical(root.path) != requestedRoot) {
      throw new IllegalStateException("IntelliJ cannot resolve the exact project VFS root")
    }
    ((NewVirtualFile) root).markDirtyRecursively()
    RefreshSession refresh = RefreshQueue.getInstance().createSession(true, true, { refreshed.set(true) } as Runnable)
    refresh.addFile(root)
    refresh.launch()
    refresh
  }
  AtomicBoolean barrier = new AtomicBoolean(false)
  boolean barrierQueued = false
  while (!barrier.get()) {
    if (refreshed.get() && !barrierQueued) {
      BuildManager.getInstance().runCommand({ barrier.set(true) } as Runnable)
      barrierQueued = true
      continue
    }
    if (cancellationRequested()) {
      session.cancel()
      endWith { writeCancellationSettled("IntelliJ Build was cancelled before project file refresh completed") }
    }
    if (System.nanoTime() >= deadline) {
      session.cancel()
      throw new IllegalStateException("IntelliJ project file refresh did not finish before the Build deadline")
    }
    Thread.sleep(sliceMillis(deadline, 250L))
  }
  facts.projectFilesRefreshed = true

  // The Application, fixed by object identity from here on.
  Map fixed = edt {
    List found = resolveApplication(project)
    found.size() == 1 ? [settings: found[0], configuration: found[0].configuration, count: 1] : [count: found.size()]
  }
  if (fixed.count != 1) {
    endWith {
      fail(fixed.count == 0 ? "application_not_found" : "application_ambiguous",
          "Expected exactly one non-template IntelliJ Application named `" + applicationName + "`; found " + fixed.count)
    }
  }
  // On the event-dispatch thread: null (same), "changed", "ambiguous" or "replaced".
  def applicationState = { ->
    List found = resolveApplication(project)
    if (found.size() != 1) return found.isEmpty() ? "changed" : "ambiguous"
    (found[0].is(fixed.settings) && found[0].configuration.is(fixed.configuration)) ? null : "replaced"
  }
  if (requestedHeap < MIN_HEAP_MIB || requestedHeap > MAX_HEAP_MIB || heapCeiling < requestedHeap || heapCeiling > MAX_HEAP_MIB) {
    endWith { fail("invalid_build_memory_request", "Engine supplied an invalid or host-unsafe IntelliJ build-process heap plan") }
  }
  prepareHeaps(project, { -> applicationState() == null }, deadline)

  // True after one wait for an active compilation: the caller starts over, so that a
  // cancellation requested meanwhile is seen.
  def activeCompilationGate = { ->
    if (!compilationActive(project)) return false
    if (!waitForActiveBuild) endWith { fail("build_already_active", "IntelliJ reports an active compilation for the exact project") }
    if (System.nanoTime() >= deadline) endWith { fail("active_build_wait_timeout", "The active IntelliJ build did not finish within the bounded timeout") }
    Thread.sleep(sliceMillis(deadline, 250L))
    true
  }

  if (!beforeLaunchTaskId.isEmpty()) {
    // ---- Before-launch provider route ----
    while (true) {
      if (cancellationRequested()) endWith { writeCancellationSettled("IntelliJ before-launch Build was cancelled before provider forwarding") }
      if (activeCompilationGate()) continue
      Map prepared = edt {
        String state = applicationState()
        if (state != null) {
          return [failure: [code: state == "ambiguous" ? "application_ambiguous" : "application_changed",
                            message: state == "replaced" ? "The selected IntelliJ Application was replaced before before-launch forwarding"
                                : "The selected IntelliJ Application changed before before-launch forwarding"]]
        }
        boolean retry = CompilerManager.getInstance(project).isCompilationActive()
        List tasks = RunManager.getInstance(project).getBeforeRunTasks(fixed.configuration).findAll { task ->
          task.isEnabled() && String.valueOf(task.providerId) == beforeLaunchTaskId
        }
        if (tasks.size() != 1) {
          return [failure: [code: tasks.isEmpty() ? "before_launch_task_changed" : "before_launch_task_ambiguous",
                            message: "Expected exactly one enabled IntelliJ before-launch task `" + beforeLaunchTaskId + "`; found " + tasks.size()]]
        }
        BeforeRunTaskProvider provider = BeforeRunTaskProvider.getProvider(project, tasks[0].providerId)
        if (provider == null || !provider.canExecuteTask(fixed.configuration, tasks[0])) {
          return [failure: [code: "before_launch_provider_unavailable",
                            message: "The enabled IntelliJ before-launch provider `" + beforeLaunchTaskId + "` is unavailable"]]
        }
        ExecutionEnvironment environment
        try {
          environment = ExecutionEnvironmentBuilder.create(DefaultRunExecutor.getRunExecutorInstance(), fixed.settings)
              .dataContext(SimpleDataContext.EMPTY_CONTEXT).build()
        } catch (Throwable ignored) {
          return [failure: [code: "execution_environment_unavailable",
                            message: "IntelliJ could not create an execution environment for Application `" + applicationName + "`"]]
        }
        environment.assignNewExecutionId()
        long executionId = environment.executionId
        environment.putUserData(Class.forName("com.intellij.execution.impl.ExecutionManagerImpl", true,
            ExecutionManager.class.classLoader).getField("EXECUTION_SESSION_ID_KEY").get(null), executionId)
        [retry: retry, provider: provider, task: tasks[0], environment: environment, session: executionId]
      }
      if (prepared.failure != null) endWith { fail(prepared.failure.code, prepared.failure.message) }
      if (prepared.retry) {
        prepared.environment?.dispose()
        if (!waitForActiveBuild) endWith { fail("build_became_active", "IntelliJ compilation became active immediately before before-launch forwarding") }
        continue
      }
      if (prepared.session == null) {
        prepared.environment.dispose()
        endWith { fail("execution_session_unavailable", "IntelliJ did not preserve the exact ExecutionManager session identity for before-launch Build") }
      }
      if (System.nanoTime() >= deadline) {
        prepared.environment.dispose()
        endWith { fail("build_timeout", "IntelliJ before-launch Make exhausted its bounded timeout before execution") }
      }
      diagnostics.expectedSession = prepared.session
      ProgressCapture capture = armProgressCapture(project, prepared.provider.getClass().classLoader, false,
          "VelmoraOwnedProgressWindowListener")
      AtomicReference proofError = new AtomicReference(null)
      Future worker = ApplicationManager.getApplication().executeOnPooledThread({
        if (!capture.state.compareAndSet(0, 1)) {
          capture.close()
          return false
        }
        try {
          String state = null
          String heapReport = null
          boolean late = false
          edt {
            state = applicationState()
            late = CompilerManager.getInstance(project).isCompilationActive()
            heapReport = finalHeapProof(project)
          }
          if (state != null) {
            proofError.set([code: state == "ambiguous" ? "application_ambiguous" : "application_changed",
                            message: "The selected IntelliJ Application changed immediately before before-launch provider forwarding"])
            return false
          }
          if (late) {
            proofError.set([code: "build_became_active", message: "IntelliJ compilation became active immediately before before-launch provider forwarding"])
            return false
          }
          if (heapReport != null) {
            proofError.set([code: "build_memory_changed_before_forwarding", message: heapReport])
            return false
          }
          if (ApplicationManager.getApplication().isDispatchThread() || ApplicationManager.getApplication().isReadAccessAllowed()) {
            throw new IllegalStateException("IntelliJ before-launch provider requires a worker without read/write access")
          }
          facts.forwardedAfterPreparation = true
          Boolean accepted = prepared.provider.executeTask(SimpleDataContext.EMPTY_CONTEXT, fixed.configuration,
              prepared.environment, prepared.task)
          if (accepted == null) throw new IllegalStateException("IntelliJ before-launch provider returned without a forwarding result")
          if (accepted) writeForwardingMarker()
          accepted
        } finally {
          capture.close()
          prepared.environment.dispose()
          capture.state.set(3)
        }
      } as Callable)
      // Waiting for the worker, with owner cancellation proved for this exact provider run.
      Boolean answer = null
      boolean preEntry = false
      boolean activeRequest = false
      boolean indicatorForwarded = false
      boolean answerRead = false
      boolean resultVerified = false
      String failureText = null
      String failureCode = "build_cancellation_failed"
      Object ownedWindow = null
      def recordFailure = { String code, String text ->
        if (failureText == null) {
          failureText = text
          if (code != null) failureCode = code
        }
      }
      def providerProof = { boolean stopped, boolean inactive ->
        "proof: pre_entry=" + preEntry + ", provider_done=" + worker.isDone() + ", provider_settled=" +
            (capture.state.get() == 3) + ", indicator_cancel_forwarded=" + indicatorForwarded + ", indicator_stopped=" +
            stopped + ", compiler_inactive=" + inactive
      }
      Closure exactSession = { info, window ->
        Object id = invokeUnwrapped(capture.abi.sessionId, info)
        id == null ? null : (id instanceof Long && id == prepared.session)
      }
      while (true) {
        boolean late = System.nanoTime() >= deadline
        boolean providerReturned = capture.state.get() == 3 || worker.isDone()
        if (!preEntry && !indicatorForwarded && worker.isDone()) {
          // A provider that finished on its own wins over an owner cancellation that was never
          // forwarded: its answer is the Build's result, and only its own failure is written.
          failureText = null
          failureCode = "build_cancellation_failed"
          capture.close()
          try {
            answer = worker.get() == true
          } catch (CancellationException ignored) {
            recordFailure(null, "IntelliJ before-launch provider Future was cancelled without a proved owner-only reservation")
            answer = false
          } catch (ExecutionException e) {
            if (e.cause instanceof ScriptEnd) throw e.cause
            recordFailure(null, "IntelliJ before-launch provider failed at its natural terminal boundary: " + bounded(e.cause))
            answer = false
          }
          break
        }
        if (cancellationRequested() && !preEntry && !activeRequest) {
          if (capture.state.compareAndSet(0, 2)) {
            preEntry = true
            worker.cancel(true)
            capture.close()
            try {
              prepared.environment.dispose()
            } catch (Throwable t) {
              recordFailure(null, "IntelliJ before-launch provider pre-entry cancellation failed: " + bounded(t))
            }
          } else {
            activeRequest = true
          }
        }
        if (activeRequest && !indicatorForwarded && failureText == null) {
          if (capture.failure != null) {
            recordFailure(capture.failure.code, capture.failure.message)
          } else {
            def lists = resolveCandidates(capture, exactSession)
            if (!lists.unresolved.isEmpty()) {
              if (providerReturned) {
                capture.close()
                recordFailure("build_cancellation_unsupported", "The exact before-launch provider settled while an observed ProgressWindow had not published CompilerTask ownership")
              }
            } else if (lists.running.size() > 1) {
              capture.close()
              recordFailure(null, "IntelliJ exposed multiple exact-session running BackgroundableProcessIndicators for the exact before-launch provider")
            } else if (lists.running.isEmpty() && !lists.stopped.isEmpty()) {
              if (providerReturned) {
                capture.close()
                recordFailure(null, "The exact before-launch CompilerTask had already stopped before owner cancellation could be forwarded")
              }
            } else if (lists.running.size() == 1 && lists.stopped.isEmpty()) {
              capture.close()
              def frozen = resolveCandidates(capture, exactSession)
              if (capture.failure != null) {
                recordFailure(capture.failure.code, capture.failure.message)
              } else if (!frozen.unresolved.isEmpty()) {
                if (providerReturned) {
                  recordFailure("build_cancellation_unsupported", "The frozen exact before-launch ProgressWindow did not publish CompilerTask ownership before provider settlement")
                }
              } else if (frozen.running.isEmpty()) {
                recordFailure(null, frozen.stopped.isEmpty() ? "The frozen exact before-launch ProgressWindow lost its CompilerTask session before owner cancellation"
                    : "The frozen exact before-launch CompilerTask had already stopped before owner cancellation")
              } else if (frozen.running.size() > 1) {
                recordFailure(null, "IntelliJ exposed multiple exact-session running BackgroundableProcessIndicators after listener admission was frozen")
              } else {
                Object window = frozen.running[0]
                try {
                  Object lock = invokeUnwrapped(capture.abi.getLock, window)
                  if (lock == null) {
                    recordFailure("build_cancellation_unsupported", "The captured before-launch ProgressWindow did not expose its cancellation lock")
                  } else {
                    synchronized (lock) {
                      Object info = capture.abi.infoField.get(window)
                      if (!capture.abi.compilerTask.isInstance(info) || exactSession(info, window) != true) {
                        recordFailure(null, "The frozen ProgressWindow no longer proved ownership by the exact ExecutionManager session")
                      } else if (capture.state.get() != 1 || worker.isDone()) {
                        recordFailure(null, "Owner cancellation arrived after the exact before-launch provider had reached its terminal boundary")
                      } else if (capture.abi.isCanceled.invoke(window)) {
                        recordFailure(null, "The captured before-launch ProgressWindow was already cancelled by a different authority")
                      } else if (!capture.abi.isRunning.invoke(window)) {
                        recordFailure(null, "The exact before-launch ProgressWindow had already stopped before owner cancellation could be forwarded")
                      } else {
                        capture.abi.cancel.invoke(window)
                        if (!capture.abi.isCanceled.invoke(window)) {
                          recordFailure(null, "The exact before-launch ProgressWindow did not acknowledge cancellation")
                        } else {
                          ownedWindow = window
                          indicatorForwarded = true
                        }
                      }
                    }
                  }
                } catch (Throwable t) {
                  recordFailure(null, "Exact IntelliJ ProgressWindow cancellation failed: " + bounded(t))
                }
              }
            } else if (!lists.running.isEmpty() && !lists.stopped.isEmpty()) {
              capture.close()
              recordFailure(null, "IntelliJ exposed inconsistent exact-session ProgressWindow cancellation handles")
            } else if (providerReturned) {
              recordFailure("build_cancellation_unsupported", "The exact before-launch provider returned without exposing one exact-session running ProgressWindow cancellation handle")
            }
          }
        }
        // Until the indicator acknowledged the cancellation, a provider that finishes on its own wins.
        if (!preEntry && !indicatorForwarded && worker.isDone()) continue
        if (preEntry || activeRequest || failureText != null) {
          boolean preEntrySettled = preEntry && capture.state.get() == 2 && worker.isDone()
          boolean providerSettled = capture.state.get() == 3 && worker.isDone() && capture.closed
          boolean indicatorStopped = false
          boolean indicatorSettled = false
          if (indicatorForwarded) {
            try {
              Object lock = invokeUnwrapped(capture.abi.getLock, ownedWindow)
              if (lock == null) {
                recordFailure("build_cancellation_unsupported", "The captured before-launch ProgressWindow did not expose its cancellation lock")
              } else {
                synchronized (lock) {
                  indicatorStopped = !capture.abi.isRunning.invoke(ownedWindow)
                  indicatorSettled = capture.abi.isCanceled.invoke(ownedWindow) && indicatorStopped
                }
              }
            } catch (Throwable t) {
              recordFailure(null, "Exact IntelliJ ProgressWindow terminal-state proof failed: " + bounded(t))
            }
          }
          if (providerSettled && indicatorForwarded && !answerRead) {
            answerRead = true
            try {
              Object value = worker.get()
              if (value == true) {
                answer = true
                break
              }
              if (value == false) resultVerified = true
              else recordFailure(null, "The exact before-launch provider returned an unsupported terminal value after owner cancellation")
            } catch (CancellationException ignored) {
              recordFailure(null, "The exact before-launch provider Future was cancelled without a proved owner-only aborted result")
            } catch (ExecutionException e) {
              recordFailure(null, "The exact before-launch provider failed after owner cancellation: " + bounded(e.cause))
            }
          }
          boolean settled = preEntrySettled ||
              (providerSettled && (!indicatorForwarded || indicatorSettled) && (failureText != null || (indicatorForwarded && resultVerified)))
          if (settled) {
            boolean inactive = !compilationActive(project)
            if (inactive) {
              if (capture.failure != null) recordFailure(capture.failure.code, capture.failure.message)
              if (failureText != null || (activeRequest && !indicatorForwarded)) {
                endWith { fail(failureCode, (failureText ?: "IntelliJ did not forward owner cancellation to the exact before-launch provider") + "; " + providerProof(indicatorStopped, inactive)) }
              }
              endWith {
                writeCancellationSettled(preEntry ? "IntelliJ before-launch provider was cancelled before entry and settled"
                    : "The exact IntelliJ before-launch ProgressWindow was cancelled and the indicator, provider Future, and compiler all settled")
              }
            }
          }
          if (late) {
            capture.close()
            endWith { fail("build_cancellation_unsettled", (failureText ?: "IntelliJ before-launch provider cancellation remained nonterminal at the operation deadline") + "; " + providerProof(indicatorStopped, false)) }
          }
          Thread.sleep(sliceMillis(deadline, 100L))
          continue
        }
        if (late) {
          capture.close()
          endWith { fail("build_timeout", "IntelliJ before-launch provider `" + beforeLaunchTaskId + "` did not complete within the bounded timeout") }
        }
        try {
          worker.get(sliceMillis(deadline, 100L), TimeUnit.MILLISECONDS)
        } catch (TimeoutException ignored) {
        } catch (CancellationException ignored) {
          recordFailure(null, "IntelliJ before-launch provider Future was cancelled without a proved owner-only pre-entry reservation")
        } catch (ExecutionException ignored) {
        }
      }
      if (proofError.get() != null) {
        Map failure = proofError.get()
        if (failure.code == "build_memory_changed_before_forwarding") heapChangeFailure(project, failure.message)
        endWith { fail(failure.code, failure.message) }
      }
      if (failureText != null) endWith { fail(failureCode, failureText) }
      if (facts.retirementRequested) facts.retirementCompleted = true
      writeResult([completed: true, success: answer, aborted: false, has_errors: !answer, error_code: null,
                   message: answer ? "IntelliJ before-launch provider `" + beforeLaunchTaskId + "` completed and accepted launch"
                       : "IntelliJ before-launch provider `" + beforeLaunchTaskId + "` rejected launch after compilation errors or cancellation"])
      break
    }
  } else {
    // ---- Direct Build Project route ----
    def promise = null
    ProgressCapture capture = null
    while (true) {
      if (cancellationRequested()) endWith { writeCancellationSettled("IntelliJ Build Project was cancelled before ProjectTask forwarding") }
      if (activeCompilationGate()) continue
      capture = armProgressCapture(project, CompilerManager.getInstance(project).getClass().classLoader, true,
          "VelmoraDirectProjectProgressWindowListener")
      directProgressCapture.set(capture)
      Map forwarded = edt {
        // Every check of this call is made before any is acted on: a heap change is persisted
        // first, then a cancellation settles, then another failure, then a retry.
        Map marks = [:]
        String state = applicationState()
        if (state != null) {
          marks.failure = [code: state == "ambiguous" ? "application_ambiguous" : "application_changed",
                           message: state == "replaced" ? "The selected IntelliJ Application was replaced before native build forwarding"
                               : "The selected IntelliJ Application changed before native build forwarding"]
        }
        if (CompilerManager.getInstance(project).isCompilationActive()) marks.retry = true
        if (cancellationRequested()) marks.cancelled = true
        String heapReport = finalHeapProof(project)
        if (heapReport != null) marks.heap = heapReport
        if (!marks.isEmpty()) return marks
        ProjectTaskManager manager = ProjectTaskManager.getInstance(project)
        ProjectTaskContext context = new ProjectTaskContext(requestId, fixed.configuration)
        def task = manager.createAllModulesBuildTask(true, project)
        diagnostics.expectedSession = requestId
        capture.state.set(1)
        try {
          def started = manager.run(context, task)
          if (started == null) return [failure: [code: "build_not_started", message: "IntelliJ did not return a ProjectTaskManager build promise"]]
          facts.forwardedAfterPreparation = true
          writeForwardingMarker()
          return [promise: started]
        } catch (Throwable t) {
          return [failure: [code: "build_not_started", message: "IntelliJ ProjectTaskManager could not forward the exact Build: " + bounded(t)]]
        }
      }
      if (forwarded.heap != null) {
        capture.state.set(2)
        capture.close()
        heapChangeFailure(project, forwarded.heap)
      }
      if (forwarded.cancelled) {
        capture.state.set(2)
        capture.close()
        endWith { writeCancellationSettled("IntelliJ Build Project was cancelled before ProjectTask forwarding") }
      }
      if (forwarded.failure != null) {
        capture.state.set(2)
        capture.close()
        endWith { fail(forwarded.failure.code, forwarded.failure.message) }
      }
      if (forwarded.retry) {
        capture.state.set(2)
        capture.close()
        if (!waitForActiveBuild) endWith { fail("build_became_active", "IntelliJ compilation became active immediately before native build forwarding") }
        continue
      }
      promise = forwarded.promise
      break
    }
    Map proof = [observed: false, forwarded: false, jps_cancelled: false, jps_done: false, indicator_cancelled: false,
                 indicator_stopped: false, indicator_disposed: false, promise_done: false, promise_aborted: false,
                 compiler_inactive: false]
    Map recorded = null
    def record = { String code, String message -> if (recorded == null) recorded = [code: code, message: message] }
    def proofText = { ->
      "proof: " + proof.collect { k, v -> k + "=" + v }.join(", ") + ", failure_code=" + (recorded?.code ?: "none")
    }
    long acquisitionDeadline = Long.MAX_VALUE
    Object ownedWindow = null
    Object ownedTask = null
    Object ownedRequest = null
    UUID ownedUuid = null
    def result = null
    while (true) {
      boolean late = System.nanoTime() >= deadline
      if (!proof.forwarded && promise.isDone()) {
        capture.state.set(2)
        capture.close()
        proof.promise_done = true
        try {
          result = promise.blockingGet(1, TimeUnit.MILLISECONDS)
        } catch (CancellationException ignored) {
          record("build_cancellation_failed", "IntelliJ ProjectTaskManager Promise was cancelled without an exact owner cancellation")
        } catch (TimeoutException ignored) {
          record("build_cancellation_failed", "IntelliJ ProjectTaskManager Promise reported done without exposing its terminal result")
        }
        if (result != null && result.isAborted()) {
          proof.promise_aborted = true
          if (proof.observed) {
            endWith { fail(recorded?.code ?: "build_cancellation_unsupported", (recorded?.message ?: "IntelliJ Build Project aborted before exact owner cancellation was accepted and proved") + "; " + proofText()) }
          }
          endWith { fail("build_aborted_without_owner_cancellation", "IntelliJ Build Project was aborted without an accepted and proved Velmora cancellation; " + proofText()) }
        }
        if (result == null) endWith { fail("build_cancellation_failed", recorded?.message ?: "IntelliJ ProjectTaskManager Promise reached an unsupported terminal state") }
        break
      }
      if (!late && !proof.observed && cancellationRequested()) {
        proof.observed = true
        acquisitionDeadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(CANCELLATION_TIMEOUT_SECONDS)
      }
      if (!late && proof.observed && !proof.forwarded && recorded == null) {
        if (capture.failure != null) {
          record(capture.failure.code, capture.failure.message)
        } else {
          Closure exact = { info, window ->
            Object id = capture.abi.sessionId.invoke(info)
            Object shown = capture.abi.taskIndicator.invoke(info)
            (id == null || shown == null) ? null : (id instanceof String && id == requestId && shown.is(window))
          }
          def lists = resolveCandidates(capture, exact)
          if (!lists.unresolved.isEmpty()) {
            if (promise.isDone()) {
              capture.close()
              record("build_cancellation_unsupported", "The exact direct Project Build settled while an observed ProgressWindow had not published CompilerTask ownership")
            }
          } else if (lists.running.size() > 1) {
            capture.close()
            record("build_cancellation_failed", "IntelliJ exposed multiple exact-request running CompilerTasks for one direct Project Build")
          } else if (lists.running.isEmpty() && !lists.stopped.isEmpty()) {
            if (promise.isDone()) {
              capture.close()
              record("build_cancellation_failed", "The exact direct Project Build CompilerTask stopped before owner cancellation could be forwarded")
            }
          } else if (lists.running.size() == 1 && !lists.stopped.isEmpty()) {
            capture.close()
            record("build_cancellation_failed", "IntelliJ exposed inconsistent exact-request direct Project Build cancellation handles")
          } else if (lists.running.size() == 1) {
            capture.close()
            def frozen = resolveCandidates(capture, exact)
            if (capture.failure != null) {
              record(capture.failure.code, capture.failure.message)
            } else if (!frozen.unresolved.isEmpty()) {
              if (promise.isDone()) {
                record("build_cancellation_unsupported", "The frozen direct Project Build ProgressWindow did not publish exact CompilerTask ownership before Promise settlement")
              }
            } else if (frozen.running.size() != 1 || !frozen.stopped.isEmpty()) {
              record("build_cancellation_failed", frozen.running.size() > 1 ? "IntelliJ exposed multiple exact-request running CompilerTasks after direct Project Build listener admission was frozen"
                  : !frozen.stopped.isEmpty() ? "The frozen direct Project Build CompilerTask had already stopped before owner cancellation"
                  : "The frozen direct Project Build ProgressWindow lost its exact request session")
            } else {
              Object window = frozen.running[0]
              Object lock = invokeUnwrapped(capture.abi.getLock, window)
              if (lock == null) {
                record("build_cancellation_unsupported", "The captured direct Project Build ProgressWindow did not expose its cancellation lock")
              } else {
                try {
                  synchronized (lock) {
                    Object info = capture.abi.infoField.get(window)
                    if (!capture.abi.compilerTask.isInstance(info)) {
                      record("build_cancellation_failed", "The frozen direct Project Build ProgressWindow no longer owned a CompilerTask")
                    } else if (exact(info, window) != true) {
                      record("build_cancellation_failed", "The frozen direct Project Build ProgressWindow no longer proved exact request ownership")
                    } else if (!promise.isDone()) {
                      if (capture.state.get() != 1) {
                        record("build_cancellation_failed", "The exact direct Project Build left its forwarding boundary before owner cancellation")
                      } else if (capture.abi.isCanceled.invoke(window)) {
                        record("build_cancellation_failed", "The exact direct Project Build CompilerTask was already cancelled by a different authority")
                      } else if (!capture.abi.isRunning.invoke(window)) {
                        record("build_cancellation_failed", "The exact direct Project Build CompilerTask had already stopped before owner cancellation")
                      } else {
                        Map builds = capture.abi.builds
                        if (builds == null || capture.abi.requestFuture == null || capture.abi.futureCancel == null) {
                          record("build_cancellation_unsupported", "The exact direct Project Build JPS RequestFuture ABI was unavailable during cancellation")
                        } else {
                          synchronized (builds) {
                            Object request = builds.get(capture.abi.projectKey)
                            if (request == null) {
                              if (promise.isDone()) record("build_cancellation_unsupported", "The exact direct Project Build Promise settled before its project-path JPS RequestFuture was available")
                            } else if (!capture.abi.requestFuture.isInstance(request)) {
                              record("build_cancellation_unsupported", "The exact project-path BuildManager entry was not a supported JPS RequestFuture")
                            } else {
                              Object first = capture.abi.requestId.invoke(request)
                              Object second = capture.abi.requestId.invoke(request)
                              if (!(first instanceof UUID) || first != second) {
                                record("build_cancellation_unsupported", "The exact project-path JPS RequestFuture did not expose one stable request UUID")
                              } else if (capture.abi.futureCancelled.invoke(request)) {
                                record("build_cancellation_failed", "The exact project-path JPS RequestFuture was already cancelled by a different authority")
                              } else if (capture.abi.futureDone.invoke(request)) {
                                record("build_cancellation_failed", "The exact project-path JPS RequestFuture had already completed before owner cancellation")
                              } else if (System.nanoTime() >= deadline) {
                                record("build_cancellation_unsupported", "The direct Project Build operation deadline was reached before owner cancellation could be forwarded")
                              } else {
                                boolean accepted = capture.abi.futureCancel.invoke(request, false)
                                if (!builds.get(capture.abi.projectKey).is(request) || capture.abi.requestId.invoke(request) != first) {
                                  record("build_cancellation_failed", "The exact project-path JPS RequestFuture changed while owner cancellation was forwarded")
                                } else if (!accepted || !capture.abi.futureCancelled.invoke(request)) {
                                  record("build_cancellation_failed", "The exact project-path JPS RequestFuture did not acknowledge cancel(false)")
                                } else {
                                  ownedRequest = request
                                  ownedUuid = (UUID) first
                                }
                              }
                            }
                          }
                        }
                        if (ownedRequest != null) {
                          ownedWindow = window
                          ownedTask = info
                          proof.forwarded = true
                          invokeUnwrapped(capture.abi.taskCancel, info)
                          if (!capture.abi.isCanceled.invoke(window)) {
                            record("build_cancellation_failed", "The exact direct Project Build CompilerTask did not acknowledge cancellation after its JPS RequestFuture accepted cancel(false)")
                          }
                        }
                      }
                    }
                  }
                } catch (Throwable t) {
                  record("build_cancellation_failed", "Exact direct Project Build JPS/CompilerTask cancellation failed: " + bounded(t))
                }
              }
            }
          } else if (lists.running.isEmpty() && lists.unresolved.isEmpty() && lists.stopped.isEmpty() && promise.isDone()) {
            capture.close()
            record("build_cancellation_unsupported", "The direct Project Build Promise returned without exposing one exact-request running CompilerTask")
          }
        }
      }
      if (proof.forwarded) {
        if (promise.isDone() && !proof.promise_done) {
          proof.promise_done = true
          try {
            result = promise.blockingGet(1, TimeUnit.MILLISECONDS)
            if (result == null) record("build_cancellation_failed", "The exact direct Project Build Promise completed without a ProjectTaskResult")
            else if (!result.isAborted()) break
            else proof.promise_aborted = true
          } catch (CancellationException ignored) {
            record("build_cancellation_failed", "The exact direct Project Build Promise was cancelled without a real aborted ProjectTaskResult")
          } catch (TimeoutException ignored) {
            record("build_cancellation_failed", "The exact direct Project Build Promise reported done without exposing its terminal ProjectTaskResult")
          } catch (Throwable t) {
            record("build_cancellation_failed", "The exact direct Project Build Promise failed after owner cancellation: " + bounded(t))
          }
        }
        try {
          Object lock = invokeUnwrapped(capture.abi.getLock, ownedWindow)
          if (lock == null) {
            record("build_cancellation_unsupported", "The owned direct Project Build ProgressWindow did not expose its settlement lock")
          } else {
            synchronized (lock) {
              Object info = capture.abi.infoField.get(ownedWindow)
              if (info != null && !info.is(ownedTask)) {
                record("build_cancellation_failed", "The owned direct Project Build CompilerTask was replaced before settlement")
              } else if (capture.abi.sessionId.invoke(ownedTask) != requestId || !capture.abi.taskIndicator.invoke(ownedTask).is(ownedWindow)) {
                record("build_cancellation_failed", "The owned direct Project Build CompilerTask lost exact request identity before settlement")
              }
              proof.indicator_cancelled = capture.abi.isCanceled.invoke(ownedWindow)
              proof.indicator_stopped = !capture.abi.isRunning.invoke(ownedWindow)
              proof.indicator_disposed = info == null
            }
          }
        } catch (Throwable t) {
          record("build_cancellation_failed", "Exact direct Project Build terminal-state proof failed: " + bounded(t))
        }
        try {
          if (capture.abi.requestFuture == null || capture.abi.requestId == null) {
            record("build_cancellation_unsupported", "The owned direct Project Build JPS RequestFuture settlement handle was unavailable")
          } else if (!capture.abi.requestFuture.isInstance(ownedRequest) || capture.abi.requestId.invoke(ownedRequest) != ownedUuid) {
            record("build_cancellation_failed", "The owned direct Project Build JPS RequestFuture lost its exact request UUID before settlement")
          } else {
            proof.jps_cancelled = capture.abi.futureCancelled.invoke(ownedRequest)
            proof.jps_done = capture.abi.futureDone.invoke(ownedRequest)
          }
        } catch (Throwable t) {
          record("build_cancellation_failed", "Exact direct Project Build JPS RequestFuture terminal-state proof failed: " + bounded(t))
        }
        if (proof.jps_cancelled && proof.jps_done && proof.indicator_cancelled && proof.indicator_stopped && proof.promise_done) {
          proof.compiler_inactive = !compilationActive(project)
          if (proof.compiler_inactive) {
            capture.state.set(2)
            capture.close()
            if (recorded == null && proof.promise_aborted) {
              endWith { writeCancellationSettled("The exact IntelliJ direct Project Build returned an aborted result after its JPS RequestFuture, CompilerTask indicator, Promise, and compiler settled") }
            }
            endWith { fail(recorded?.code ?: "build_cancellation_failed", (recorded?.message ?: "The exact direct Project Build cancellation proof was incomplete") + "; " + proofText()) }
          }
        }
      }
      if (late) {
        capture.state.set(2)
        capture.close()
        if (proof.forwarded) {
          endWith { fail("build_cancellation_unsettled", (recorded?.message ?: "The exact direct Project Build cancellation remained nonterminal at the operation deadline") + "; " + proofText()) }
        }
        if (proof.observed) {
          endWith { fail(recorded?.code ?: "build_cancellation_unsupported", (recorded?.message ?: "IntelliJ did not expose one cancellable exact-request CompilerTask and project-path JPS RequestFuture before the acquisition deadline") + "; " + proofText()) }
        }
        endWith { fail("build_timeout", "IntelliJ Build Project did not complete within the bounded timeout") }
      }
      // Until the request's cancellation is accepted, a promise that ends on its own is still
      // read as the natural result: a recorded failure is written only once the window closes.
      if (proof.observed && !proof.forwarded && System.nanoTime() >= acquisitionDeadline) {
        capture.state.set(2)
        capture.close()
        endWith { fail(recorded?.code ?: "build_cancellation_unsupported", (recorded?.message ?: "IntelliJ did not expose one cancellable exact-request CompilerTask and project-path JPS RequestFuture before the acquisition deadline") + "; " + proofText()) }
      }
      if (!proof.observed) {
        try {
          result = promise.blockingGet((int) sliceMillis(deadline, 100L), TimeUnit.MILLISECONDS)
        } catch (TimeoutException ignored) {
        } catch (CancellationException ignored) {
          capture.state.set(2)
          capture.close()
          endWith { fail("build_cancellation_failed", "IntelliJ ProjectTaskManager Promise was cancelled without an exact owner cancellation marker") }
        }
      } else {
        Thread.sleep(sliceMillis(Math.min(deadline, acquisitionDeadline), 100L))
      }
    }
    capture.state.set(2)
    capture.close()
    if (facts.retirementRequested) facts.retirementCompleted = true
    boolean aborted = result.isAborted()
    boolean errors = result.hasErrors()
    writeResult([completed: true, success: !aborted && !errors, aborted: aborted, has_errors: errors, error_code: null,
                 message: aborted ? "IntelliJ Build Project was aborted"
                     : errors ? "IntelliJ Build Project completed with compiler errors" : "IntelliJ incremental Build Project completed"])
  }
} catch (ScriptEnd ignored) {
} catch (Throwable t) {
  try {
    directProgressCapture.get()?.close()
  } catch (Throwable ignored) {
  }
  if (!facts.resultWritten) fail("script_exception", bounded(t))
} finally {
  // A listener left subscribed would outlive the script in the IDE.
  try {
    directProgressCapture.get()?.close()
  } catch (Throwable ignored) {
  }
  try {
    diagnosticsCapture.get()?.close()
  } catch (Throwable ignored) {
  }
}
