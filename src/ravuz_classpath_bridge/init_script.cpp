#include "ravuz_classpath_bridge/bridge.hpp"
#include "text/base64url.hpp"

namespace velmora::ravuz_classpath_bridge {

namespace {

// Runs inside Gradle: every refusal is a GradleException, which fails the suite before or while
// `runSuite` computes its classpath. Names are fully qualified because the plan line comes first.
constexpr std::string_view kBody =
    R"groovy(// The helper supplies the bounded, base64-encoded plan immediately above this file.
def vlRavuzPlan = new groovy.json.JsonSlurper().parseText(
    new String(java.util.Base64.getDecoder().decode(vlRavuzPlanBase64), java.nio.charset.StandardCharsets.UTF_8))

def vlRavuzDirectory = { Object path, String label ->
  def file = new File(path instanceof String ? path : String.valueOf(path))
  if (!(path instanceof String) || !file.isDirectory() || java.nio.file.Files.isSymbolicLink(file.toPath()) ||
      file.getCanonicalPath() != path) {
    throw new org.gradle.api.GradleException("Velmora RAvuz ${label} is not the planned real directory")
  }
  file
}

def vlRavuzRoot = vlRavuzDirectory(vlRavuzPlan.projectRoot, 'project root')
def vlRavuzOutput = vlRavuzDirectory(vlRavuzPlan.productionOutput, 'production output')
def vlRavuzXml = vlRavuzPlan.xmlClassDirectories
if (!(vlRavuzXml instanceof List) || vlRavuzXml.size() > 256) {
  throw new org.gradle.api.GradleException('Velmora RAvuz XML class directories are outside the planned bound')
}
def vlRavuzOutputs = [vlRavuzOutput]
vlRavuzXml.each { path ->
  def directory = vlRavuzDirectory(path, 'XML class output')
  if (!vlRavuzOutputs.contains(directory)) {
    vlRavuzOutputs << directory
  }
}
def vlRavuzRootPrefix = vlRavuzRoot.getCanonicalPath() + File.separator
def vlRavuzTasks = gradle.startParameter.taskNames.collect { it.startsWith(':') ? it.substring(1) : it }
if (vlRavuzOutputs.any { !it.getCanonicalPath().startsWith(vlRavuzRootPrefix) } ||
    vlRavuzTasks != ['modules:configuration:runSuite']) {
  throw new org.gradle.api.GradleException('Velmora RAvuz classpath bridge requires its exact project suite task')
}

gradle.projectsEvaluated { evaluated ->
  if (evaluated.rootProject.projectDir.getCanonicalPath() != vlRavuzRoot.getCanonicalPath()) {
    throw new org.gradle.api.GradleException('Velmora RAvuz selected project changed')
  }
  def vlRavuzModule = evaluated.rootProject.findProject(':modules:configuration')
  if (vlRavuzModule == null || vlRavuzModule.projectDir.getCanonicalPath() != vlRavuzPlan.moduleDirectory) {
    throw new org.gradle.api.GradleException('Velmora RAvuz selected module changed')
  }
  def vlRavuzSuite = vlRavuzModule.tasks.findByName('runSuite')
  if (vlRavuzSuite == null || !vlRavuzSuite.hasProperty('generateClasspathFiles') ||
      !(vlRavuzSuite.generateClasspathFiles instanceof Closure)) {
    throw new org.gradle.api.GradleException('Velmora RAvuz requires the supported generateClasspathFiles hook')
  }
  def vlRavuzOriginal = vlRavuzSuite.generateClasspathFiles
  vlRavuzSuite.generateClasspathFiles = { classpath ->
    def outputs = vlRavuzOutputs.collect { vlRavuzDirectory(it.getPath(), 'compiler output') }
    if (!(classpath instanceof Iterable)) {
      throw new org.gradle.api.GradleException('Velmora RAvuz received an unsupported classpath')
    }
    def outputPaths = outputs.collect { it.getCanonicalPath() } as Set
    def entries = new ArrayList(outputs)
    classpath.each { entry ->
      if (!(entry instanceof File) || entries.size() >= 16384) {
        throw new org.gradle.api.GradleException('Velmora RAvuz classpath is outside its bound')
      }
      if (!outputPaths.contains(entry.getCanonicalPath())) {
        entries << entry
      }
    }
    def result = vlRavuzOriginal.call(entries)
    if (!(result instanceof List) || result.size() != 2 ||
        result.any { !(it instanceof File) || !it.isFile() || it.length() > 4194304 }) {
      throw new org.gradle.api.GradleException('Velmora RAvuz classpath generator returned an unsupported file pair')
    }
    def expected = outputs.collect { it.getCanonicalPath().replace('\\', '/') }
    def listedText = new String(java.nio.file.Files.readAllBytes(result[0].toPath()),
        java.nio.charset.StandardCharsets.UTF_8).replaceAll('[\\r\\n]+$', '')
    def listed = listedText.split(java.util.regex.Pattern.quote(File.pathSeparator)).collect { it.replace('\\', '/') }
    def jar = new java.util.jar.JarFile(result[1])
    def manifestClasspath
    try {
      manifestClasspath = jar.getManifest()?.getMainAttributes()?.getValue('Class-Path')
    } finally {
      jar.close()
    }
    def jarListed = (manifestClasspath ?: '').split(' ') as List
    def uris = outputs.collect { it.toURI().toString() }
    if (listed.size() < expected.size() || listed.subList(0, expected.size()) != expected ||
        jarListed.size() < uris.size() || jarListed.subList(0, uris.size()) != uris) {
      throw new org.gradle.api.GradleException('Velmora RAvuz generator did not preserve Java/XML output precedence')
    }
    evaluated.rootProject.logger.lifecycle("Velmora RAvuz Java output: ${vlRavuzOutput}")
    evaluated.rootProject.logger.lifecycle(
        "Velmora RAvuz XML class output: ${outputs.drop(1).join(File.pathSeparator)}")
    result
  }
}
)groovy";

}  // namespace

std::string init_script_text(std::string_view plan_json) {
  std::string text = "def vlRavuzPlanBase64 = '";
  text += text::base64_encode(plan_json);
  text += "'\n";
  text += kBody;
  return text;
}

}  // namespace velmora::ravuz_classpath_bridge
