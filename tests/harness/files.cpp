// File helpers of the test harness.
#include <errno.h>
#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/fd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "harness.h"
#include "internal.h"

namespace veldtest {

// Makes each missing level from the top down: "/a/b" gives "/a", then "/a/b". Starting at 1 skips
// the leading slash, and an empty path makes nothing. `mode` goes to every level made here, less
// the umask; existing levels keep theirs.
void MakeDirs(const std::string& path, mode_t mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir " << prefix << ": " << strerror(errno);
      return;
    }
  }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write that fails only then, on a full disk for instance,
    // still shows in the check below.
    out.close();
    if (!out) {
      ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
      return;
    }
  }
  // Sets the mode whatever the umask is, and also on a file that already existed.
  if (chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << path << ": " << strerror(errno);
}

// A file that cannot be opened reads the same as an empty one; callers that must tell them apart
// need Exists().
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> internal::ListDir(const std::string& path) {
  return veldos::EntryNames(path);
}

void RemoveAll(const std::string& path) {
  struct stat st;
  // A missing path is no error. As links are not followed, a link to a directory is unlinked below
  // and its target keeps its contents.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A directory made unreadable by a test must still go.
    chmod(path.c_str(), 0700);
    for (const std::string& name : internal::ListDir(path)) RemoveAll(path + "/" + name);
    if (rmdir(path.c_str()) != 0) ADD_FAILURE() << "rmdir " << path << ": " << strerror(errno);
  } else if (unlink(path.c_str()) != 0) {
    ADD_FAILURE() << "unlink " << path << ": " << strerror(errno);
  }
}

void internal::EmptyDir(const std::string& path, mode_t mode) {
  RemoveAll(path);
  MakeDirs(path, mode);
  // mkdir's mode is reduced by the umask; this sets it in full.
  chmod(path.c_str(), mode);
}

namespace {

// Finds `key` in a key="value" / key=value settings file.
bool FindSetting(const std::string& file, const std::string& key, std::string* value) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The first '=' ends the key, so a value may contain more of them. The first matching line
    // wins, and `value` is left alone when there is none.
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.compare(0, eq, key) != 0 || eq != key.size()) continue;
    std::string text = line.substr(eq + 1);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      text = text.substr(1, text.size() - 2);
    }
    *value = text;
    return true;
  }
  return false;
}

}  // namespace

// Gives "" both for a missing key and for an empty value; HasKey tells the two apart.
std::string SettingsValue(const std::string& file, const std::string& key) {
  std::string value;
  FindSetting(file, key, &value);
  return value;
}

bool HasKey(const std::string& file, const std::string& key) {
  std::string value;
  return FindSetting(file, key, &value);
}

// Rewrites the file line by line: the first line with the key is replaced where it stands, later
// duplicates are dropped, and a key not found is added at the end. With `remove`, all its lines
// go. A missing file reads as empty and is created.
void internal::SetSetting(const std::string& file, const std::string& key, const std::string& value,
                          bool remove) {
  std::ifstream in(file);
  std::string line, text;
  bool done = false;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == key.size() && line.compare(0, eq, key) == 0) {
      if (!remove && !done) text += key + "=\"" + value + "\"\n";
      done = true;
      continue;
    }
    text += line + "\n";
  }
  if (!remove && !done) text += key + "=\"" + value + "\"\n";
  WriteFile(file, text);
}

namespace {

std::string FromEnvOrBuild(const char* variable, bool wantSource) {
  const char* value = getenv(variable);
  // The environment goes first; a variable set to "" counts as unset.
  if (value && *value) return value;
  // Beside the test program: <build>/bin/<test> or <build>/tests/x/<test>.
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  // readlink does not terminate the string, which is why a byte was kept back for it.
  exe[n] = '\0';
  std::string dir = exe;
  while (dir.size() > 1) {
    // Climbs one directory a round: "/b/bin/t" tries "/b/bin", then "/b", and stops when nothing
    // is left. The nearest directory with a non-empty CMakeCache.txt is the build directory.
    dir = dir.substr(0, dir.find_last_of('/'));
    if (dir.empty()) break;
    std::string cache = ReadFile(dir + "/CMakeCache.txt");
    if (cache.empty()) continue;
    if (!wantSource) return dir;
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    size_t at = cache.find(key);
    if (at == std::string::npos) return "";
    size_t end = cache.find('\n', at);
    // The source directory is the rest of the cache line after the key.
    return cache.substr(at + key.size(), end - at - key.size());
  }
  return "";
}

}  // namespace

std::string BuildDir() { return FromEnvOrBuild("VELD_BUILD_DIR", false); }
std::string SourceDir() { return FromEnvOrBuild("VELD_SOURCE_DIR", true); }

bool InsideSandbox() { return Exists(internal::kSandboxMarker); }

std::vector<std::string> Glob(const std::string& pattern) {
  glob_t g;
  std::vector<std::string> paths;
  // glob sorts its matches by default; no match or an error gives an empty list.
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) paths.push_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return paths;
}

}  // namespace veldtest
